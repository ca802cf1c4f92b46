#include "platform/Settings.h"

#include <cerrno>
#include <cstdlib>

std::string GetSettingString(const char* name, const std::string& defaultValue) {
  const char* value = std::getenv(name);
  return value && *value ? std::string(value) : defaultValue;
}

int GetSettingInt(const char* name, int defaultValue) {
  const char* value = std::getenv(name);
  if (!value || !*value) return defaultValue;
  char* end = nullptr;
  errno = 0;
  long parsed = std::strtol(value, &end, 10);
  if (errno != 0 || *end != '\0' || parsed < -1000000 || parsed > 1000000) return defaultValue;
  return static_cast<int>(parsed);
}
