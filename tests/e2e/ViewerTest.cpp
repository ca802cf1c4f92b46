// The viewer end to end on the simulated scanner under a virtual display: start-up, the run
// log, and the ways out.
#include "base/RunLog.h"
#include "support/Viewer.h"

#include <gtest/gtest.h>


namespace {

using e2e::Viewer;

const std::vector<std::string> kStatusLines = {
    "TTAutomate open successful", "Frame Receiver open",
    "Frame stream transmitter open and transmitting", "Frame Receiver open"};
const std::vector<std::string> kRecordLabels = {
    "TGCPositions (1~60)= (", "Brightness (-80~80)= ", "Contrast (100~4095)= ", "Depth (mm)         = ",
    "Focus Depth (mm)   = ", "image intensity map= ", "GetPersistence(0~7)= ", "Smoothing Algorithm= ",
    "Imaging oper state = ", "Exam Name          = "};

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

TEST(ViewerTest, StartsOnTheSimulatedScannerAndEndsCleanlyOnSigterm) {
  e2e::VirtualDisplay display;
  Viewer viewer(display.Name());
  viewer.Start();
  ASSERT_TRUE(viewer.WaitForPicture()) << viewer.Output() << viewer.Errors();
  // No reference-pixel files in a fresh folder: the loader says so and start-up goes on.
  ASSERT_TRUE(viewer.WaitForOutput("Unable to open file for loading colored pixels"));

  std::vector<std::string> lines = viewer.OutputLines();
  auto status = std::find(lines.begin(), lines.end(), kStatusLines[0]);
  ASSERT_NE(status, lines.end()) << viewer.Output();
  ASSERT_GE(lines.end() - status, 14);
  EXPECT_EQ(std::vector<std::string>(status, status + 4), kStatusLines);
  for (size_t i = 0; i < kRecordLabels.size(); ++i) EXPECT_TRUE(StartsWith(status[4 + i], kRecordLabels[i])) << status[4 + i];
  EXPECT_EQ(status[4], "TGCPositions (1~60)= (60, 60, 60, 60, 60, 60, 60, 60)");
  EXPECT_EQ(status[13], "Exam Name          = venous");

  // log.txt holds the same ten records, each after a time stamp.
  std::vector<std::string> records = e2e::WithoutWatchdogRecords(e2e::Lines(e2e::ReadFile(viewer.RunFolder() + "/log.txt")));
  ASSERT_EQ(records.size(), 10u);
  for (size_t i = 0; i < records.size(); ++i) {
    ASSERT_GT(records[i].size(), 24u);
    EXPECT_EQ(records[i].substr(24), status[4 + i]);
    EXPECT_EQ(records[i][2], '/');
    EXPECT_EQ(records[i][19], ':');
  }

  viewer.Signal(SIGTERM);
  EXPECT_EQ(viewer.Exit(), 0);
  lines = viewer.OutputLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "clean exit");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "clean exit"), 1);
  // The counter went back to the run folder at exit.
  EXPECT_EQ(e2e::ReadFile(viewer.RunFolder() + "/outputImageCount.txt"), "0");
  EXPECT_EQ(viewer.Errors(), "");
}

TEST(ViewerTest, SigintEndsItTheSameWay) {
  e2e::VirtualDisplay display;
  Viewer viewer(display.Name());
  viewer.Start();
  ASSERT_TRUE(viewer.WaitForPicture()) << viewer.Output();
  viewer.Signal(SIGINT);
  EXPECT_EQ(viewer.Exit(), 0);
  EXPECT_EQ(viewer.OutputLines().back(), "clean exit");
}

TEST(ViewerTest, UnknownScannerEndsThroughTheStartupFailureWithoutAWindow) {
  // No display at all: had it tried to open its window, it would have ended with GLUT's 1.
  Viewer viewer("", {{"QUILLON_SCANNER", "ultra9000"}, {"DISPLAY", ""}});
  // Lay an earlier run's counter where this run's folder will be: a failed start keeps it.
  SYSTEMTIME now;
  GetSystemTime(&now);
  std::string folder = RunLog::FormatFolderName(viewer.Work() + "/runs/", now);
  mkdir(folder.c_str(), 0777);
  std::ofstream(folder + "/outputImageCount.txt") << 42;
  viewer.Start();
  EXPECT_EQ(viewer.Exit(), 3) << "a failed start, as --help says";
  std::vector<std::string> lines = viewer.OutputLines();
  ASSERT_EQ(lines.size(), 3u) << viewer.Output();
  EXPECT_NE(lines[0].find("ultra9000"), std::string::npos);
  EXPECT_EQ(lines[1], "m_TTAutomate.OpenTT2000() failed");
  EXPECT_EQ(lines[2], "clean exit");
  if (e2e::Exists(folder + "/log.txt")) {  // unless the hour turned just now
    EXPECT_EQ(e2e::ReadFile(folder + "/outputImageCount.txt"), "42");
  }
}

}  // namespace

namespace {

TEST(ViewerTest, ClosingTheWindowEndsThroughTheExitHandler) {
  e2e::VirtualDisplay display;
  Viewer viewer(display.Name());
  viewer.Start();
  ASSERT_TRUE(viewer.WaitForPicture()) << viewer.Output();
  ASSERT_TRUE(e2e::CloseWindow(display.Name(), "Quillon(TM)"));
  EXPECT_EQ(viewer.Exit(), 0);
  EXPECT_EQ(viewer.OutputLines().back(), "clean exit");
  EXPECT_EQ(e2e::ReadFile(viewer.RunFolder() + "/outputImageCount.txt"), "0");
}

}  // namespace
