// A whole calibration and a measurement driven through the key handlers, as the operator does
// it, with the calibration file and both calibration logs in a scratch folder.
#include "calibration/AffineCalibration.h"
#include "calibration/CalibrationProcedure.h"
#include "input/Input.h"
#include "scanner/Scanner.h"
#include "support/CalibrationState.h"
#include "support/RecordingControls.h"
#include "support/TestSupport.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using Strings = std::vector<std::string>;

enum { kUp = 101, kRight = 102, kDown = 103 };
const unsigned char kEnter = 13;

class CalibrationWalkthroughTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir("CalibrationLog", 0755);
    RestoreCalibrationGlobals();
    focusIndex = 1;
    OpenCalibrationLogs();
  }
  void TearDown() override { ReleaseCalibrationLogs(); }

  void Press(unsigned char key) { OnKeyboard(key, 0, 0); }
  void Arrow(int key, int times) {
    for (int i = 0; i < times; ++i) OnSpecialKey(key, 0, 0);
  }

  ScratchFolder folder;
  RunLogToFile log{folder.Path() + "/log.txt"};
  RecordingControls controls;
};

TEST_F(CalibrationWalkthroughTest, ThreeAlignmentsSolveLogSaveAndReload) {
  ConsoleCapture console;
  Press('C');
  Press(kEnter);        // target 0 stays at (0, 0.1)
  Arrow(kRight, 20);    // target 1 to (0.1, 0)
  Press(kEnter);
  Press(kEnter);        // target 2 stays at (0, -0.1)
  for (int target = 0; target < 3; ++target) {
    Arrow(kRight, 4);   // the picture shifted by (0.02, 0.03)
    Arrow(kDown, 6);
    Press(kEnter);
  }
  EXPECT_EQ(calibrationState, -1);
  EXPECT_TRUE(controls.calls.empty());  // no arrow reached the scanner

  const Strings lines = console.Lines();
  const auto solved = std::find(lines.begin(), lines.end(), "affine transform");
  ASSERT_GE(std::distance(solved, lines.end()), 4);
  EXPECT_EQ(Strings(solved + 1, solved + 4),
            (Strings{"[ 1 0 0.02 ]", "[ 0.0127042 0.998185 0.0208076 ]", "[ 0 0 1 ]"}));

  // Measured point k is target k less the shift, with the fixed y correction of point k.
  EXPECT_EQ(FileText("CalibrationLog/coordinates.log"),
            "\n-0.02 0.0795909 0.08 -0.0218636 -0.02 -0.120773 \n0 0.1 0.1 0 0 -0.1 \n");
  EXPECT_EQ(FileText("CalibrationLog/transforms.log"),
            "1 0 0.02 \n0.0127042 0.998185 0.0208076 \n0 0 1 \n\n\n");

  Press('w');
  EXPECT_EQ(console.Lines().back(), "calibration file written");
  EXPECT_EQ(FileText("QLAffineTransform.txt"), "1 0 0.02 \n0.0127042 0.998185 0.0208076 \n0 0 1 \n\n");

  const Matrix3x4 calibrated = displayCorners;
  affineTransform = kIdentity;
  displayCorners = kUntransformedCorners;
  LoadCalibration();
  for (int row = 0; row < 3; ++row)
    for (int corner = 0; corner < 4; ++corner)
      EXPECT_NEAR(displayCorners[row][corner], calibrated[row][corner], 1e-5) << row << "," << corner;
}

TEST_F(CalibrationWalkthroughTest, MeasurementReportsScaledOffsets) {
  ConsoleCapture console;
  Press('m');
  Press('z');          // 0.01 per press
  Arrow(kRight, 10);   // offsets (0.1, -0.05)
  Arrow(kUp, 5);
  Press(kEnter);
  EXPECT_EQ(console.Lines().back(), "measurement offsets (x,y):\t1.6615, \t-1.0824");
  EXPECT_EQ(measurementMode, 0);
  EXPECT_EQ(imageOffsetX, 0.0);
  EXPECT_EQ(imageOffsetY, 0.0);
  EXPECT_TRUE(controls.calls.empty());
}

TEST_F(CalibrationWalkthroughTest, CalibrationThatMovesNothingIsSingular) {
  ConsoleCapture console;
  Press('C');
  for (int step = 0; step < 6; ++step) Press(kEnter);
  EXPECT_EQ(calibrationState, -1);
  const Strings lines = console.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "determinant is 0"), lines.end());
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "affine transform"), lines.end());
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(affineTransform[i][j], kIdentity[i][j]);
  // The failed calibration is logged with the transform it kept.
  EXPECT_EQ(FileText("CalibrationLog/transforms.log"), "1 0 0 \n0 1 0 \n0 0 1 \n\n\n");
}

}  // namespace
