/*
 * Accepts a name only when digits alone precede its first dot and exactly ".tif" follows:
 * "007.tif" gives 7, "7.a.tif" -1.
 */
#include "base/FrameNumber.h"

#include <climits>

long long FrameNumberOf(const std::string& name) {
  const size_t dot = name.find('.');
  if (dot == 0 || dot == std::string::npos || name.compare(dot, std::string::npos, ".tif") != 0) return -1;
  long long number = 0;
  for (size_t i = 0; i < dot; ++i) {
    if (name[i] < '0' || name[i] > '9') return -1;
    number = number * 10 + (name[i] - '0');
    // Tested after each digit, so number cannot overflow however long the name is.
    if (number > INT_MAX) return -1;  // not a number this program gives
  }
  return number;
}
