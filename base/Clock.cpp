/*
 * Floors a moment to whole seconds and milliseconds, adds the hour offset and wraps the result
 * into one day.
 */
#include "base/Clock.h"

#include "platform/Settings.h"

#include <cstdio>

std::string AcquisitionTimeText(std::chrono::system_clock::time_point moment) {
  using namespace std::chrono;
  const long long milliseconds = duration_cast<std::chrono::milliseconds>(moment.time_since_epoch()).count();
  long long seconds = milliseconds / 1000;
  long long millisecond = milliseconds % 1000;
  // Division truncates towards zero, so a moment 1 ms before the epoch gives second 0 and -1 ms;
  // this makes it second -1 and 999 ms, which prints as 23:59:59.999 at offset 0.
  if (millisecond < 0) {
    millisecond += 1000;
    --seconds;
  }
  seconds += GetSettingNumber("QUILLON_CLOCK_OFFSET_HOURS") * 3600;
  const long long ofDay = ((seconds % 86400) + 86400) % 86400;
  char text[32];  // room for any values the format can take
  snprintf(text, sizeof text, "%02lld:%02lld:%02lld.%03lld", ofDay / 3600, ofDay / 60 % 60, ofDay % 60, millisecond);
  return text;
}
