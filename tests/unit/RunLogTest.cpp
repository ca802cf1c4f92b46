// The run log's dated folder, time stamps and the clock correction.
#include "shell/RunLog.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

SYSTEMTIME Utc(int year, int month, int day, int hour, int minute, int second, int ms) {
  SYSTEMTIME t{};
  t.wYear = year; t.wMonth = month; t.wDay = day; t.wHour = hour;
  t.wMinute = minute; t.wSecond = second; t.wMilliseconds = ms;
  return t;
}

TEST(RunLogTest, CorrectedClockMovesDateWithTheHour) {
  unsetenv("QUILLON_CLOCK_OFFSET_HOURS");
  struct Case { SYSTEMTIME utc; const char* folder; const char* stamp; };
  const Case cases[] = {
      {Utc(2026, 12, 14, 9, 33, 1, 42), "/r/121426-05", "12/14/2026 05:33:01:042"},
      {Utc(2026, 12, 15, 2, 30, 0, 0), "/r/121426-22", "12/14/2026 22:30:00:000"},
      {Utc(2027, 1, 1, 3, 5, 9, 7), "/r/123126-23", "12/31/2026 23:05:09:007"},
      {Utc(2026, 3, 1, 0, 0, 0, 999), "/r/022826-20", "02/28/2026 20:00:00:999"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunLog::FormatFolderName("/r/", c.utc), c.folder);
    EXPECT_EQ(RunLog::FormatTimeStamp(c.utc), c.stamp);
  }
}

TEST(RunLogTest, ClockOffsetIsASetting) {
  setenv("QUILLON_CLOCK_OFFSET_HOURS", "0", 1);
  EXPECT_EQ(RunLog::FormatFolderName("e/", Utc(2026, 12, 15, 2, 30, 0, 0)), "e/121526-02");
  setenv("QUILLON_CLOCK_OFFSET_HOURS", "2", 1);
  EXPECT_EQ(RunLog::FormatTimeStamp(Utc(2026, 12, 31, 23, 0, 0, 5)), "01/01/2027 01:00:00:005");
  unsetenv("QUILLON_CLOCK_OFFSET_HOURS");
}

}  // namespace
