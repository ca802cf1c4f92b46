// Real key presses on the running viewer: each key's log line in order, its command, and the
// End key's way out through the exit handler.
#include "support/Viewer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using namespace e2e;

// The keys go in one at a time, each waiting for its console line, so the log order compared at
// the end is fixed.
TEST(KeysTest, KeysAreLoggedAndEndLeavesWithCodeOne) {
  VirtualDisplay display;
  Viewer viewer(display.Name());
  mkdir((viewer.Work() + "/CalibrationLog").c_str(), 0777);
  viewer.Start();
  ASSERT_TRUE(viewer.WaitForPicture()) << viewer.Output();
  viewer.Key("d");
  EXPECT_TRUE(viewer.WaitForOutput("Switching to Color Doppler Mode", 5)) << viewer.Output();
  viewer.Key("p");
  EXPECT_TRUE(viewer.WaitForOutput("Increasing contrast from ", 5));
  viewer.Key("Left");
  EXPECT_TRUE(viewer.WaitForOutput("TGCPositions(1~60) = (60, 59, 60, 60, 60, 60, 60, 60)", 5)) << viewer.Output();
  // Both keys go in one call because End ends the process; its exit code is 1 although the console
  // still closes with "clean exit".
  viewer.Key("b End");
  EXPECT_EQ(viewer.Exit(), 1);

  std::vector<std::string> console = viewer.OutputLines();
  ASSERT_FALSE(console.empty());
  EXPECT_EQ(console.back(), "clean exit");
  auto contrast = std::find_if(console.begin(), console.end(), [](const std::string& line) {
    return line.rfind("Increasing contrast from ", 0) == 0;
  });
  ASSERT_NE(contrast, console.end());
  int from = 0, to = 0;
  ASSERT_EQ(sscanf(contrast->c_str(), "Increasing contrast from %d to %d", &from, &to), 2) << *contrast;
  // The starting contrast is read from the line, not assumed. The product is truncated, then
  // capped: 2005 gives 2205, 4000 gives 4095.
  EXPECT_EQ(to, std::min(4095, static_cast<int>(from * 1.1)));

  std::vector<std::string> log = WithoutWatchdogRecords(Lines(ReadFile(viewer.RunFolder() + "/log.txt")));
  std::vector<std::string> messages;
  // Skips the first ten records and cuts 24 leading characters from the rest. A log of ten lines
  // or fewer leaves the list empty, which the next assertion catches before back() is called.
  for (size_t i = 10; i < log.size(); ++i) messages.push_back(log[i].substr(24));
  // The run's frame accounting is the last record.
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().rfind("Frames: ", 0), 0u) << messages.back();
  messages.pop_back();
  // Whole lists are compared, so an extra, missing or reordered record fails. Left is logged as
  // 100 and End as 107.
  EXPECT_EQ(messages, (std::vector<std::string>{"d pressed", "p pressed", "100 pressed",
                                                 "TGCPositions(1~60) = (60, 59, 60, 60, 60, 60, 60, 60)",
                                                 "b pressed", "107 pressed"}));
  for (const char* name : {"/CalibrationLog/coordinates.log", "/CalibrationLog/transforms.log"}) {
    std::vector<std::string> lines = Lines(ReadFile(viewer.Work() + name));
    ASSERT_FALSE(lines.empty()) << name;
    EXPECT_EQ(lines.back(), "-----") << name;
  }
  // No capture key was pressed, and the exact match also rules out a trailing newline.
  EXPECT_EQ(ReadFile(viewer.RunFolder() + "/outputImageCount.txt"), "0");
}

}  // namespace
