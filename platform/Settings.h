// Settings of this installation, read from the environment (the registry's role on Windows).
#pragma once

#include <string>

std::string GetSettingString(const char* name, const std::string& defaultValue);
// defaultValue also when the setting is not a whole number.
int GetSettingInt(const char* name, int defaultValue);
