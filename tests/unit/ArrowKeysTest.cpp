// The arrow and End keys: gain and focus steps against a scanner that keeps its settings, the
// hand-over to the calibration, and the End key's exit status.
#include "calibration/CalibrationProcedure.h"
#include "input/Input.h"
#include "scanner/Scanner.h"
#include "support/CalibrationState.h"
#include "support/HeldSettings.h"
#include "support/RecordingControls.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace {

using Strings = std::vector<std::string>;

// GLUT's codes for its special keys, the values that OnSpecialKey receives.
enum { kLeft = 100, kUp = 101, kRight = 102, kDown = 103, kEnd = 107 };

// Takes left by value, so a table row can append the record's reads to its own calls while
// kTGCRecordReads stays unchanged.
Strings operator+(Strings left, const Strings& right) {
  left.insert(left.end(), right.begin(), right.end());
  return left;
}

// The readings of the TGC record, slider 7 first.
const Strings kTGCRecordReads = {"automate 16(7)", "automate 16(6)", "automate 16(5)", "automate 16(4)",
                                 "automate 16(3)", "automate 16(2)", "automate 16(1)", "automate 16(0)"};

class ArrowKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reads are answered from the scanner member, so a step written by a key press shows up in the
    // record read back after it.
    HoldSettings(*controls.automate, scanner);
    focusIndex = 1;
    RestoreCalibrationGlobals();
  }

  // The console text of one key press.
  std::string Press(int key) {
    ConsoleCapture console;
    OnSpecialKey(key, 0, 0);
    return console.Text();
  }

  ScratchFolder folder;
  // Declared after folder because its path is built from it; members are destroyed in reverse, so
  // the log goes before the folder does.
  RunLogToFile log{folder.Path() + "/log.txt"};
  RecordingControls controls;
  HeldSettings scanner;  // the TGC sliders and the focus depth
};

TEST_F(ArrowKeysTest, ArrowsStepGainAndFocusWithinLimits) {
  struct Case { int key; short zone; short position; Strings calls; short zoneAfter; const char* record; };
  // Right at 58 writes 59, and at 59 or 60 writes 60; left at 2 or 1 writes 1. Up raises the
  // zone's gain by one and then moves the focus to the next lower zone: zone 3 at 40 gives 41,
  // zone 2 and 20 mm. Down changes the focus only. The zone stops at 0 and 5, where the depth is
  // still sent.
  const Case cases[] = {
      {kRight, 1, 58, Strings{"automate 16(1)", "automate 16(1)", "automate 17(1,59)"} + kTGCRecordReads, 1,
       "TGCPositions(1~60) = (31, 59, 33, 34, 35, 36, 37, 38)"},
      {kRight, 1, 59, Strings{"automate 16(1)", "automate 17(1,60)"} + kTGCRecordReads, 1,
       "TGCPositions(1~60) = (31, 60, 33, 34, 35, 36, 37, 38)"},
      {kRight, 1, 60, Strings{"automate 16(1)", "automate 17(1,60)"} + kTGCRecordReads, 1,
       "TGCPositions(1~60) = (31, 60, 33, 34, 35, 36, 37, 38)"},
      {kRight, 4, 20, Strings{"automate 16(4)", "automate 16(4)", "automate 17(4,21)"} + kTGCRecordReads, 4,
       "TGCPositions(1~60) = (31, 32, 33, 34, 21, 36, 37, 38)"},
      {kLeft, 1, 1, Strings{"automate 16(1)", "automate 17(1,1)"} + kTGCRecordReads, 1,
       "TGCPositions(1~60) = (31, 1, 33, 34, 35, 36, 37, 38)"},
      {kLeft, 2, 2, Strings{"automate 16(2)", "automate 17(2,1)"} + kTGCRecordReads, 2,
       "TGCPositions(1~60) = (31, 32, 1, 34, 35, 36, 37, 38)"},
      {kUp, 3, 40, {"automate 16(3)", "automate 16(3)", "automate 17(3,41)", "automate 10(20)", "automate 44()"}, 2,
       "Focus Depth = 20 mm"},
      {kUp, 0, 60, {"automate 16(0)", "automate 17(0,60)", "automate 10(6)", "automate 44()"}, 0,
       "Focus Depth = 6 mm"},
      {kDown, 5, 36, {"automate 10(45)", "automate 44()"}, 5, "Focus Depth = 45 mm"},
      {kDown, 1, 32, {"automate 10(20)", "automate 44()"}, 2, "Focus Depth = 20 mm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.key) + " in zone " + std::to_string(c.zone));
    // Back to the default positions, 31 to 38 for sliders 0 to 7; otherwise the step of one case
    // would appear in the record of the next.
    scanner = HeldSettings();
    scanner.tgc[c.zone] = c.position;
    focusIndex = c.zone;
    controls.calls.clear();
    const std::string keyLine = std::to_string(c.key) + " pressed";
    EXPECT_EQ(Press(c.key), keyLine + "\n" + c.record + "\n");
    EXPECT_EQ(controls.CallStrings(), c.calls);
    EXPECT_EQ(focusIndex, c.zoneAfter);
    const Strings records = log.Messages();
    // With fewer than two records, size() - 2 below would wrap round to a huge index.
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records[records.size() - 2], keyLine);
    EXPECT_EQ(records.back(), c.record);
  }
}

TEST_F(ArrowKeysTest, FocusDepthRecordShowsTheScannersAnswer) {
  // Answers 19 to the depth query although zone 2 asks for 20, so a record that merely repeated
  // the request would fail.
  controls.automate->m_Handler = [](DISPID dispid, const std::vector<VARIANT>&) {
    return VARIANT::Short(dispid == DISPID_GetFocusDepth ? 19 : 1);
  };
  EXPECT_EQ(Press(kDown), "103 pressed\nFocus Depth = 19 mm\n");
}

TEST_F(ArrowKeysTest, OtherKeysOnlyLog) {
  // 107 is left out because End exits the process.
  for (int key : {1, 12, 104, 105, 106, 108}) {
    EXPECT_EQ(Press(key), std::to_string(key) + " pressed\n");
    EXPECT_EQ(log.Messages().back(), std::to_string(key) + " pressed");
  }
  EXPECT_TRUE(controls.calls.empty());
  EXPECT_EQ(focusIndex, 1);
}

TEST_F(ArrowKeysTest, ArrowsMoveThePictureWhileMeasuring) {
  struct Case { int key; double x; double y; };
  const Case cases[] = {{kLeft, -0.01, 0}, {kUp, 0, -0.01}, {kRight, 0.01, 0}, {kDown, 0, 0.01}};
  measurementMode = 1;
  calibrationState = 1;  // measuring takes the arrows whatever the calibration state
  adjustStep = 0.01;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // The offsets add up from press to press; starting at zero shows a single step.
    imageOffsetX = imageOffsetY = 0.0;
    EXPECT_EQ(Press(c.key), std::to_string(c.key) + " pressed\n");
    EXPECT_EQ(imageOffsetX, c.x);
    EXPECT_EQ(imageOffsetY, c.y);
  }
  EXPECT_TRUE(controls.calls.empty());
  EXPECT_EQ(focusIndex, 1);
}

TEST_F(ArrowKeysTest, EndExitsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style runs this statement in a freshly started child process. exit() does not
  // destroy the fixture, so the child arranges the removal of its own folder before it presses the
  // key.
  EXPECT_EXIT((folder.RemoveAtExit(), OnSpecialKey(kEnd, 0, 0)), ::testing::ExitedWithCode(1), "");
}

}  // namespace
