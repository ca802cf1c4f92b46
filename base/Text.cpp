/*
 * Stateless helpers that compare and cut std::string byte by byte, leaving their arguments
 * unchanged.
 */
#include "base/Text.h"

#include <cctype>

std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  // Without this return, blank text would make substr throw, as npos lies past the end.
  if (first == std::string::npos) return "";
  const size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool EndsWithIgnoringCase(const std::string& text, const std::string& end) {
  if (text.size() < end.size()) return false;
  // Cannot wrap after the size check: "a.MHA" against ".mha" gives 5 - 4 = 1.
  const size_t from = text.size() - end.size();
  for (size_t i = 0; i < end.size(); ++i)
    if (tolower(static_cast<unsigned char>(text[from + i])) != tolower(static_cast<unsigned char>(end[i]))) return false;
  return true;
}
