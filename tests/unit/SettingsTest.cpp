// Settings: each number setting takes whole numbers within its documented range; anything else
// is said in one console line and the default is used instead.
#include "platform/Settings.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Puts texts into environment variables and checks what GetSettingNumber and GetSettingString
// return for them. The number test walks a table, reads each setting twice and compares the
// console with at most one expected line. The text test changes one variable step by step. Both
// unset their variables again, so that later tests in the process meet the defaults.
TEST(SettingsTest, ANumberOutsideItsRangeOrNotWhollyANumberGivesTheDefaultAndOneLine) {
  struct Case {
    const char* name;
    const char* value;  // nullptr: unset
    long long used;
    const char* range;  // nullptr: taken without a line
    const char* defaultText;
  };
  // Unset and empty both give the default silently. Limits are accepted and their neighbours
  // refused, as with 4294967295 and 4294967296. A plus sign is allowed, but a leading space or
  // trailing text is not. The twenty-digit value does not fit a long long, so overflow has to end
  // as a rejection too.
  const Case cases[] = {
      {"QUILLON_FRAME_RATE", nullptr, 30, nullptr, ""},
      {"QUILLON_FRAME_RATE", "", 30, nullptr, ""},
      {"QUILLON_FRAME_RATE", "1", 1, nullptr, ""},
      {"QUILLON_FRAME_RATE", "1000", 1000, nullptr, ""},
      {"QUILLON_FRAME_RATE", "abc", 30, "1 to 1000", "30"},
      {"QUILLON_FRAME_RATE", "0", 30, "1 to 1000", "30"},
      {"QUILLON_FRAME_RATE", "999999", 30, "1 to 1000", "30"},
      {"QUILLON_FRAME_RATE", "60fps", 30, "1 to 1000", "30"},
      {"QUILLON_FRAME_RATE", " 60", 30, "1 to 1000", "30"},
      {"QUILLON_FRAME_RATE", "99999999999999999999", 30, "1 to 1000", "30"},
      {"QUILLON_SIM_SEED", "4294967295", 4294967295LL, nullptr, ""},
      {"QUILLON_SIM_SEED", "-1", 1, "0 to 4294967295", "1"},
      {"QUILLON_SIM_SEED", "4294967296", 1, "0 to 4294967295", "1"},
      {"QUILLON_SIM_SEED", "seven", 1, "0 to 4294967295", "1"},
      {"QUILLON_CLOCK_OFFSET_HOURS", "-24", -24, nullptr, ""},
      {"QUILLON_CLOCK_OFFSET_HOURS", "+5", 5, nullptr, ""},
      {"QUILLON_CLOCK_OFFSET_HOURS", "1000000", -4, "-24 to 24", "-4"},
      {"QUILLON_CLOCK_OFFSET_HOURS", "2.5", -4, "-24 to 24", "-4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + (c.value ? c.value : "(unset)"));
    if (c.value) setenv(c.name, c.value, 1); else unsetenv(c.name);
    // The capture is new for each row. Rows with the same name but another bad value expect a line
    // again, so a rejection must not silence the setting for good.
    ConsoleCapture console;
    EXPECT_EQ(GetSettingNumber(c.name), c.used);
    EXPECT_EQ(GetSettingNumber(c.name), c.used);  // read again: said only once
    std::vector<std::string> expected;
    // Rows with a range also have a value, so the null pointer of an unset row never reaches the
    // string.
    if (c.range)
      expected.push_back("Setting " + std::string(c.name) + "=" + c.value + " rejected: it takes a whole number from " +
                         c.range + "; " + c.defaultText + " is used instead");
    EXPECT_EQ(console.Lines(), expected);
    unsetenv(c.name);
  }
}

TEST(SettingsTest, ATextSettingIsItsValueOrItsDefault) {
  unsetenv("QUILLON_SCANNER");
  EXPECT_EQ(GetSettingString("QUILLON_SCANNER"), "simulated");
  setenv("QUILLON_SCANNER", "", 1);
  // An empty text counts as unset, just as it does for numbers.
  EXPECT_EQ(GetSettingString("QUILLON_SCANNER"), "simulated");
  setenv("QUILLON_SCANNER", "elsewhere", 1);
  EXPECT_EQ(GetSettingString("QUILLON_SCANNER"), "elsewhere");
  unsetenv("QUILLON_SCANNER");
}

}  // namespace
