// Settings of this installation, read from the environment (the registry's role on Windows).
// Every setting is listed once in the table of Settings.cpp with its default and the values it
// accepts; --help and the README's table follow that list.
#pragma once

#include <cstddef>
#include <string>

struct SettingDescription {
  const char* name;
  const char* defaultText;  // the default as the user would write it; "" for unset
  bool number;              // a whole number within lowest..highest; else any text
  long long lowest;
  long long highest;
  const char* accepted;     // for text settings: what it takes, in words
  const char* meaning;
};

// The listed settings, in the order --help shows them.
struct SettingList {
  const SettingDescription* first;
  size_t count;
  const SettingDescription* begin() const { return first; }
  const SettingDescription* end() const { return first + count; }
};
SettingList AllSettings();
// The listed setting of that name; a name that is not listed is a programming error: it is
// said on standard error and the process aborts.
const SettingDescription& FindSetting(const char* name);

// The value of a text setting; its default when unset or empty.
std::string GetSettingString(const char* name);
// The value of a number setting. A value that is not wholly a whole number, or lies outside the
// accepted range, gives the default and, once per value, the console line
// "Setting <name>=<value> rejected: it takes a whole number from <lowest> to <highest>; <default> is used instead".
long long GetSettingNumber(const char* name);

