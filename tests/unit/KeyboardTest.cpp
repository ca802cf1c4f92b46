// The character keys: the key's log line first, then its scanner calls, console lines and flags.
#include "calibration/CalibrationProcedure.h"
#include "display/Display.h"
#include "input/Input.h"
#include "processing/FrameProcessor.h"
#include "scanner/Scanner.h"
#include "support/CalibrationState.h"
#include "support/HeldSettings.h"
#include "support/RecordingControls.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using Strings = std::vector<std::string>;

// Fixture for tests that press keys through OnKeyboard and then compare four traces: the text the
// press printed, the calls recorded by the controls, the log's records and the global flags. The
// scanner member stands behind the recorded automate object, so a test sets the value a key will
// read and finds there the value the key sent.
class KeyboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HoldSettings(*controls.automate, scanner);
    // The flags are globals that outlive a test, so each one is put back here.
    // TogglesAlternateFromTheirStartValues and UnlistedKeysOnlyLog count on exactly these values.
    command5Active = false;
    valuePair31State = false;
    option28Enabled = true;
    borderVisible = true;
    coloredPixelsVisible = true;
    frameProcessor->m_SaveFrames = false;
    frameProcessor->m_DetectVessels = false;
    RestoreCalibrationGlobals();
  }

  // The console text of one key press.
  std::string Press(unsigned char key) {
    // A new capture for each press keeps the returned text to that one key. The text has to be
    // taken before the capture goes out of scope.
    ConsoleCapture console;
    OnKeyboard(key, 0, 0);
    return console.Text();
  }

  // Declared before log, whose path is built from it: members are constructed in this order and
  // destroyed in reverse, so the log goes before its folder.
  ScratchFolder folder;
  RunLogToFile log{folder.Path() + "/log.txt"};
  RecordingControls controls;
  HeldSettings scanner;  // contrast and imaging mode
};

TEST_F(KeyboardTest, ContrastStepsTruncateAndStayInRange) {
  // The calls field is the complete, ordered list for one press, so an extra read of the scanner
  // fails the case as surely as a wrong value.
  struct Case { unsigned char key; short before; short sent; Strings calls; const char* line; };
  // Steps are a tenth up or down, cut to a whole number and held within 100 to 4095. Raising 3723
  // gives 4095.3, sent as 4095; 3724 gives 4096.4, over the limit and sent as 4095 too, but with
  // one read fewer before the set. Lowering 113 gives 101.7, sent as 101, and 100 would give 90,
  // so 100 is sent again.
  const Case cases[] = {
      {'p', 3723, 4095, {"automate 42()", "automate 42()", "automate 42()", "automate 21(4095)", "automate 42()"},
       "Increasing contrast from 3723 to 4095"},
      {'p', 3724, 4095, {"automate 42()", "automate 42()", "automate 21(4095)", "automate 42()"},
       "Increasing contrast from 3724 to 4095"},
      {'p', 4095, 4095, {"automate 42()", "automate 42()", "automate 21(4095)", "automate 42()"},
       "Increasing contrast from 4095 to 4095"},
      {'p', 100, 110, {"automate 42()", "automate 42()", "automate 42()", "automate 21(110)", "automate 42()"},
       "Increasing contrast from 100 to 110"},
      {'p', 1000, 1100, {"automate 42()", "automate 42()", "automate 42()", "automate 21(1100)", "automate 42()"},
       "Increasing contrast from 1000 to 1100"},
      {'q', 1000, 900, {"automate 42()", "automate 42()", "automate 21(900)", "automate 42()"},
       "Decreasing contrast from 1000 to 900"},
      {'q', 113, 101, {"automate 42()", "automate 42()", "automate 21(101)", "automate 42()"},
       "Decreasing contrast from 113 to 101"},
      {'q', 112, 100, {"automate 42()", "automate 42()", "automate 21(100)", "automate 42()"},
       "Decreasing contrast from 112 to 100"},
      {'q', 100, 100, {"automate 42()", "automate 42()", "automate 21(100)", "automate 42()"},
       "Decreasing contrast from 100 to 100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, static_cast<char>(c.key)) + " at " + std::to_string(c.before));
    scanner.contrast = c.before;
    // Recorded calls pile up across presses, so they are emptied before each case.
    controls.calls.clear();
    const std::string key(1, static_cast<char>(c.key));
    EXPECT_EQ(Press(c.key), key + " pressed\n" + c.line + "\n");
    EXPECT_EQ(controls.CallStrings(), c.calls);
    EXPECT_EQ(scanner.contrast, c.sent);
    EXPECT_EQ(log.Messages().back(), key + " pressed");  // the contrast goes to the console only
  }
  // The log is not emptied between cases: one record per press means the nine cases leave nine
  // records.
  EXPECT_EQ(log.Messages().size(), std::size(cases));
}

TEST_F(KeyboardTest, ContrastLineReportsTheScannersAnswer) {
  // A scanner that settles one step below the value sent.
  controls.automate->m_Handler = [this](DISPID dispid, const std::vector<VARIANT>& args) {
    // From 1000 the key sends 1100 and this keeps 1099. The console line must then say 1099, which
    // shows that its second number is read back after the set and is not the computed one.
    if (dispid == DISPID_SetContrast) scanner.contrast = static_cast<short>(args[0].lVal - 1);
    return VARIANT::Short(scanner.contrast);
  };
  scanner.contrast = 1000;
  EXPECT_EQ(Press('p'), "p pressed\nIncreasing contrast from 1000 to 1099\n");
}

TEST_F(KeyboardTest, ImagingModeSwitchesOnlyBetweenBModeAndColorDoppler) {
  struct Case { short mode; Strings calls; const char* console; short after; };
  // The number of reads shows the order of the checks: mode 3 is recognised after one read, mode 0
  // after a second, and mode 1 fails both and sends nothing.
  const Case cases[] = {
      {3, {"automate 59()", "automate 58(0)"}, "d pressed\n\nSwitching to B-Mode Scan\n", 0},
      {0, {"automate 59()", "automate 59()", "automate 58(3)"}, "d pressed\n\nSwitching to Color Doppler Mode\n", 3},
      {1, {"automate 59()", "automate 59()"}, "d pressed\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    scanner.mode = c.mode;
    controls.calls.clear();
    EXPECT_EQ(Press('d'), c.console);
    EXPECT_EQ(controls.CallStrings(), c.calls);
    EXPECT_EQ(scanner.mode, c.after);
    EXPECT_FALSE(frameProcessor->m_DetectVessels);  // the switch never starts a search
  }
}

TEST_F(KeyboardTest, VesselSearchStartsOnlyInColorDoppler) {
  struct Case { short mode; const char* console; bool detect; int frameCount; };
  const Case cases[] = {
      {3, "D pressed\n\nFinding centers of blood vessels\n", true, 0},
      {0, "D pressed\nYou must be in Color Doppler mode for automatic initialization\n", false, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    scanner.mode = c.mode;
    // A nonzero start makes the reset visible: a started search sets the count to 0, a refused one
    // leaves the 7.
    frameProcessor->m_DopplerFrameCount = 7;
    // The first case leaves this true, which would make the refused case fail.
    frameProcessor->m_DetectVessels = false;
    controls.calls.clear();
    EXPECT_EQ(Press('D'), c.console);
    EXPECT_EQ(controls.CallStrings(), Strings{"automate 59()"});
    EXPECT_EQ(frameProcessor->m_DetectVessels, c.detect);
    EXPECT_EQ(frameProcessor->m_DopplerFrameCount, c.frameCount);
  }
}

TEST_F(KeyboardTest, TogglesAlternateFromTheirStartValues) {
  // The state is a function so that it is read anew after each press; first is the value expected
  // after the first press, and the second press must give its opposite.
  struct Case { unsigned char key; std::function<bool()> state; Strings calls; bool first; };
  const Case cases[] = {
      {' ', [] { return command5Active; }, {"automate 5()", "automate 7()"}, true},
      {'u', [] { return valuePair31State; }, {"automate 31(0,1)", "automate 31(1,0)"}, true},
      {'a', [] { return option28Enabled; }, {"automate 28(0)", "automate 28(1)"}, false},
      {'b', [] { return borderVisible; }, {}, false},
      {'c', [] { return coloredPixelsVisible; }, {}, false},
      {'o', [] { return frameProcessor->m_SaveFrames; }, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, static_cast<char>(c.key)));
    controls.calls.clear();
    Press(c.key);
    EXPECT_EQ(c.state(), c.first);
    Press(c.key);
    EXPECT_EQ(c.state(), !c.first);
    // The list covers both presses together: 'a' starts enabled, so it sends 0 and then 1, while
    // 'b', 'c' and 'o' change only their flag.
    EXPECT_EQ(controls.CallStrings(), c.calls);
  }
}

TEST_F(KeyboardTest, FSendsCommand18) {
  EXPECT_EQ(Press('f'), "f pressed\n");
  EXPECT_EQ(controls.CallStrings(), Strings{"automate 18()"});
}

TEST_F(KeyboardTest, ZAlternatesCoarseAndFineSteps) {
  // Exact comparison works because the steps are set to these constants, not reached by
  // arithmetic. The first press must give the coarse step, so the test needs a starting step other
  // than 0.01.
  const double expected[] = {0.01, 0.001, 0.01};
  for (double step : expected) {
    Press('z');
    EXPECT_EQ(adjustStep, step);
  }
  adjustStep = 0.02;  // any step other than the coarse one becomes coarse
  Press('z');
  EXPECT_EQ(adjustStep, 0.01);
  EXPECT_TRUE(controls.calls.empty());
}

TEST_F(KeyboardTest, UnlistedKeysOnlyLog) {
  affineTransform = {{{2, 0, 0.5}, {0, 2, 0}, {0, 0, 1}}};  // r must not reset it as R does
  // 'r' and 'A' are the other case of keys that do act, so they show that letter case matters.
  const unsigned char keys[] = {'r', '7', 'A', 'x'};
  for (unsigned char key : keys) {
    const std::string name(1, static_cast<char>(key));
    EXPECT_EQ(Press(key), name + " pressed\n");
    EXPECT_EQ(log.Messages().back(), name + " pressed");
  }
  EXPECT_TRUE(controls.calls.empty());
  EXPECT_EQ(affineTransform[0][0], 2.0);
  EXPECT_EQ(affineTransform[0][2], 0.5);
  // These two are the idle values, the same ones that Escape restores in
  // CalibrationKeysDriveTheProcedure.
  EXPECT_EQ(calibrationState, -1);
  EXPECT_EQ(measurementMode, 0);
  EXPECT_FALSE(command5Active || valuePair31State || frameProcessor->m_SaveFrames);
  EXPECT_TRUE(option28Enabled && borderVisible && coloredPixelsVisible);
}

TEST_F(KeyboardTest, ControlCharactersAreLoggedUnchanged) {
  EXPECT_EQ(Press(13), "\r pressed\n");
  Press(27);
  const Strings records = log.Messages();
  EXPECT_EQ(records, (Strings{"\r pressed", "\x1b pressed"}));
  // The time stamp fills positions 0 to 22, so the cut at 23 starts with the blank. Reading the
  // raw line shows that the carriage return reaches the file as it is.
  EXPECT_EQ(log.Lines()[0].substr(23), " \r pressed");  // right after the time stamp's blank
}

TEST_F(KeyboardTest, CalibrationKeysDriveTheProcedure) {
  Press('C');
  EXPECT_EQ(calibrationState, 0);
  Press(27);
  EXPECT_EQ(calibrationState, -1);
  Press('m');
  EXPECT_EQ(measurementMode, 1);
  // Moved off zero so that the reset by Escape can be seen; leaving measurement mode also discards
  // the offset.
  imageOffsetX = 0.3;
  Press(27);
  EXPECT_EQ(measurementMode, 0);
  EXPECT_EQ(imageOffsetX, 0.0);

  // Every diagonal entry but the last, and one offset, differ from the identity, so R has
  // something to undo.
  affineTransform = {{{2, 0, 0.5}, {0, 2, 0}, {0, 0, 1}}};
  Press('R');
  const double identity[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(affineTransform[i][j], identity[i][j]);
  // Two entries stand for the full-window quad, whose corners lie at -1 and 1.
  EXPECT_EQ(displayCorners[0][0], -1.0);
  EXPECT_EQ(displayCorners[1][1], 1.0);
  // Covers the whole test: neither calibration, measurement, Escape nor the reset calls the
  // scanner.
  EXPECT_TRUE(controls.calls.empty());
}

}  // namespace
