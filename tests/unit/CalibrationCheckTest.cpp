// The checks on a solved calibration (figures in window pixels, the limits that hold a transform
// for a second Enter, the residual), the hold itself, the check target, the window <-> buffer
// mapping and the caliper under a calibration, each in a scratch folder.
#include "calibration/AffineCalibration.h"
#include "calibration/CalibrationCheck.h"
#include "calibration/CalibrationProcedure.h"
#include "calibration/Caliper.h"
#include "display/Display.h"
#include "input/Input.h"
#include "scanner/Scanner.h"
#include "support/CalibrationState.h"
#include "support/RecordingControls.h"
#include "support/TestSupport.h"

#include <GL/glut.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cmath>

namespace {

enum { kRight = 102 };
const unsigned char kEnter = 13, kEscape = 27;
const int kWidth = 1024, kHeight = 768;
const double kPi = 3.14159265358979323846;

// The transform that acts as the window matrix S = [[s00, s01], [s10, s11]] (pixels, y down)
// about the screen's centre: L = P^-1 S P with P taking display units (x down, y across) to
// window pixels, worked out by hand: L00 = s11, L01 = s10 W / H, L10 = s01 H / W, L11 = s00.
Matrix3 FromWindowMatrix(double s00, double s01, double s10, double s11) {
  return Matrix3{{{s11, s10 * kWidth / kHeight, 0}, {s01 * kHeight / kWidth, s00, 0}, {0, 0, 1}}};
}

TEST(CalibrationFiguresTest, ScaleShearRotationAndTheirLimits) {
  const double c = std::cos(20 * kPi / 180), s = std::sin(20 * kPi / 180);
  const double t12 = std::tan(12 * kPi / 180), t9 = std::tan(9 * kPi / 180);
  struct Case {
    const char* name;
    Matrix3 transform;
    double across, down, shear, rotation;
    const char* concern;
  };
  const Case cases[] = {
      {"identity", FromWindowMatrix(1, 0, 0, 1), 1, 1, 0, 0, ""},
      {"rotated 20 deg clockwise", FromWindowMatrix(c, -s, s, c), 1, 1, 0, 20, ""},
      {"stretched 4.8x across", FromWindowMatrix(4.8, 0, 0, 1), 4.8, 1, 0, 0,
       "it scales the picture 4.8x across (limit 3x)"},
      {"3x down is at the limit", FromWindowMatrix(1, 0, 0, 3), 1, 3, 0, 0, ""},
      {"shrunk to a quarter down", FromWindowMatrix(1, 0, 0, 0.25), 1, 0.25, 0, 0,
       "it shrinks the picture to 0.25x down (limit 1/3x)"},
      {"sheared 12 deg", FromWindowMatrix(1, t12, 0, 1), 1, std::hypot(t12, 1), 12, 0,
       "it shears the picture by 12.0 deg (limit 10 deg)"},
      {"sheared 9 deg", FromWindowMatrix(1, t9, 0, 1), 1, std::hypot(t9, 1), 9, 0, ""},
      {"mirrored", FromWindowMatrix(-1, 0, 0, 1), 1, 1, 0, 180, "it mirrors the picture"},
      {"zeros", Matrix3{}, 0, 0, 90, 0, "it is singular (the picture would collapse to a line or a point)"},
      {"rank one", FromWindowMatrix(1, 1, 1, 1), std::sqrt(2.0), std::sqrt(2.0), 90, 45,
       "it is singular (the picture would collapse to a line or a point)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const TransformFigures f = FiguresOf(k.transform, kWidth, kHeight);
    EXPECT_NEAR(f.scaleAcross, k.across, 1e-9);
    EXPECT_NEAR(f.scaleDown, k.down, 1e-9);
    EXPECT_NEAR(f.shearDegrees, k.shear, 1e-4);  // asin loses digits near 90
    EXPECT_NEAR(f.rotationDegrees, k.rotation, 1e-6);
    EXPECT_EQ(TransformConcern(f), k.concern);
  }
  EXPECT_EQ(FiguresText(FiguresOf(FromWindowMatrix(c, -s, s, c), kWidth, kHeight)),
            "scale across 1.00, down 1.00; shear 0.0 deg; rotation 20.0 deg");
}

TEST(CalibrationFiguresTest, ResidualIsZeroButNearlyCollinearPointsShowTheirRounding) {
  double residuals[3];
  TargetResiduals(kInitialPoints, kInitialPoints, kWidth, kHeight, residuals);  // singular D: nothing solved
  for (double r : residuals) EXPECT_EQ(r, 0.0);
  const Matrix3 targets = {{{0, 0.1, 0}, {0.1, 0, -0.1}, {1, 1, 1}}};
  const Matrix3 measured = {{{-0.02, 0.08, -0.02}, {0.07, -0.03, -0.13}, {1, 1, 1}}};
  TargetResiduals(targets, measured, kWidth, kHeight, residuals);
  for (double r : residuals) EXPECT_LT(r, 1e-9);
}

// Window point (x, y) of buffer point (row, column) under transform A, derived from the
// untransformed picture (column c at x = 2c / 512 - 1 down, row r at y = 1 - 2r / 1024 across).
void WindowOf(const Matrix3& a, double row, double column, double* x, double* y) {
  const double ux = 2 * column / 512 - 1, uy = 1 - 2 * row / 1024;
  const double dx = a[0][0] * ux + a[0][1] * uy + a[0][2], dy = a[1][0] * ux + a[1][1] * uy + a[1][2];
  *x = (dy + 1) * kWidth / 2;
  *y = (dx + 1) * kHeight / 2;
}

const double kAngle = 25 * kPi / 180;
const Matrix3 kCalibrated = {{{0.7 * std::cos(kAngle), -0.6 * std::sin(kAngle), 0.05},
                              {0.7 * std::sin(kAngle), 0.6 * std::cos(kAngle), -0.1},
                              {0, 0, 1}}};

TEST(BufferMappingTest, WindowPointsReachTheBufferThroughTheCalibration) {
  double row = 0, column = 0, x = 0, y = 0;
  // Uncalibrated: window x runs to row 1024 - x, y to column 2y / 3.
  ASSERT_TRUE(BufferPointOfWindow(512, 384, kWidth, kHeight, kUntransformedCorners, &row, &column));
  EXPECT_NEAR(row, 512, 1e-9);
  EXPECT_NEAR(column, 256, 1e-9);
  ASSERT_TRUE(BufferPointOfWindow(100, 600, kWidth, kHeight, kUntransformedCorners, &row, &column));
  EXPECT_NEAR(row, 924, 1e-9);
  EXPECT_NEAR(column, 400, 1e-9);

  const Matrix3x4 corners = MultiplyMatrix3x4(kCalibrated, kUntransformedCorners);
  for (const auto& [r, c] : {std::pair<double, double>{0, 0}, {1024, 512}, {300.5, 77.25}, {900, 10}}) {
    WindowOf(kCalibrated, r, c, &x, &y);
    ASSERT_TRUE(BufferPointOfWindow(x, y, kWidth, kHeight, corners, &row, &column));
    EXPECT_NEAR(row, r, 1e-9);
    EXPECT_NEAR(column, c, 1e-9);
    double backX = 0, backY = 0;
    WindowPointOfBuffer(r, c, kWidth, kHeight, corners, &backX, &backY);
    EXPECT_NEAR(backX, x, 1e-9);
    EXPECT_NEAR(backY, y, 1e-9);
  }
  const Matrix3x4 collapsed = MultiplyMatrix3x4(Matrix3{}, kUntransformedCorners);
  EXPECT_FALSE(BufferPointOfWindow(512, 384, kWidth, kHeight, collapsed, &row, &column));
}

class CalibrationHoldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ReleaseCalibrationLogs();  // a case that starts over opens them again
    mkdir("CalibrationLog", 0755);
    RestoreCalibrationGlobals();
    calibrationHeld = false;
    checkState = -1;
    EndCaliper();
    calibrationWindowWidth = windowWidth = kWidth;
    calibrationWindowHeight = windowHeight = kHeight;
    focusIndex = 1;
    OpenCalibrationLogs();
  }
  void TearDown() override {
    ReleaseCalibrationLogs();
    calibrationHeld = false;
    checkState = -1;
    EndCaliper();
  }
  void Press(unsigned char key) { OnKeyboard(key, 0, 0); }
  void Arrow(int key, int times) {
    for (int i = 0; i < times; ++i) OnSpecialKey(key, 0, 0);
  }
  // Targets (0, 0.1), (0.1, 0), (0, -0.1); the picture shifted down by shift[k] display units
  // while aligning with target k.
  void Calibrate(const int (&rightPresses)[3]) {
    Press('C');
    Press(kEnter);
    Arrow(kRight, 20);
    Press(kEnter);
    Press(kEnter);
    for (int k = 0; k < 3; ++k) {
      Arrow(kRight, rightPresses[k]);
      Press(kEnter);
    }
  }

  ScratchFolder folder;
  RunLogToFile log{folder.Path() + "/log.txt"};
  RecordingControls controls;
};

// Six Enters with nothing moved: the fixed y corrections of the measured points still tilt the
// picture's axes by about a degree; the transform is applied and that shear is reported.
TEST_F(CalibrationHoldTest, SixEntersWithoutMovingReportTheShear) {
  targetPoints = {{{0, 0.1, 0}, {0.1, 0, -0.1}, {1, 1, 1}}};  // apart, as an earlier calibration left them
  ConsoleCapture console;
  Press('C');
  for (int i = 0; i < 6; ++i) Press(kEnter);
  EXPECT_FALSE(calibrationHeld);
  EXPECT_EQ(calibrationState, -1);
  const std::string applied =
      "Calibration applied: residual at targets 1, 2, 3: 0.0, 0.0, 0.0 px; scale across 1.00, down 1.00; shear 1.0 deg; "
      "rotation 0.0 deg";
  EXPECT_EQ(console.Lines().back(), applied);
  EXPECT_EQ(log.Messages().back(), applied);
  EXPECT_NE(calibrationNote.text.find("Scale across 1.00, down 1.00; shear 1.0 deg"), std::string::npos) << calibrationNote.text;
  EXPECT_NE(affineTransform[1][0], 0.0);

  // From the start-up targets, all in a row: nothing is solved, and the operator is told why.
  RestoreCalibrationGlobals();
  ConsoleCapture again;
  Press('C');
  for (int i = 0; i < 6; ++i) Press(kEnter);
  const std::vector<std::string> lines = again.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "determinant is 0");
  EXPECT_EQ(lines.back(), "Calibration not solved: the three measured points lie on one line; the transform stays as it was");
  EXPECT_TRUE(calibrationNote.warning);
  EXPECT_EQ(affineTransform[0][0], 1.0);
}

// Target 2 aligned 0.08 down: the picture would be stretched 5x down. It is shown, not kept,
// until a second Enter; Esc (or C, m, R) discards it and the picture returns.
TEST_F(CalibrationHoldTest, ASuspectTransformWaitsForASecondEnter) {
  struct Case {
    const char* name;
    unsigned char decision;
    bool kept;
  };
  for (const Case& c : {Case{"Enter keeps", kEnter, true}, Case{"Esc discards", kEscape, false},
                        Case{"C discards", 'C', false}, Case{"R discards", 'R', false}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    const std::string logged = FileText("CalibrationLog/transforms.log");  // by the cases before
    ConsoleCapture console;
    Calibrate({0, 16, 0});
    ASSERT_TRUE(calibrationHeld);
    EXPECT_EQ(calibrationState, -1);
    EXPECT_EQ(affineTransform[0][0], 1.0);  // the kept transform is still the identity
    EXPECT_NEAR(displayCorners[0][2], 5.0 + heldTransform[0][2], 1e-9);  // the picture shows the held one
    EXPECT_NEAR(heldTransform[0][0], 5.0, 1e-9);
    const std::vector<std::string> held = console.Lines();
    ASSERT_GE(held.size(), 2u);
    EXPECT_EQ(held[held.size() - 2].rfind("Calibration held: it scales the picture 5.0x down (limit 3x); residual", 0), 0u)
        << held[held.size() - 2];
    EXPECT_EQ(held.back(), "Calibration held: Enter keeps it, Esc discards it (the previous transform stays)");
    EXPECT_EQ(log.Messages().back(), held.back());
    EXPECT_EQ(std::count(held.begin(), held.end(), "affine transform"), 0);
    EXPECT_EQ(FileText("CalibrationLog/transforms.log"), logged);
    // Arrows are taken and do nothing; w keeps the file as it was.
    Arrow(kRight, 2);
    EXPECT_TRUE(controls.calls.empty());
    Press('w');
    EXPECT_EQ(console.Lines().back(),
              "Calibration file QLAffineTransform.txt not written: the new transform waits for Enter (keep) or Esc (discard)");

    Press(c.decision);
    EXPECT_FALSE(calibrationHeld);
    const std::vector<std::string> after = console.Lines();
    if (c.kept) {
      EXPECT_NEAR(affineTransform[0][0], 5.0, 1e-9);
      EXPECT_EQ(after[after.size() - 5], "affine transform");
      EXPECT_EQ(after.back(), "Calibration kept after a second Enter, although it scales the picture 5.0x down (limit 3x)");
      EXPECT_EQ(FileText("CalibrationLog/transforms.log"), logged + "5 0 0 \n0.0635209 0.998185 -0.00939201 \n0 0 1 \n\n\n");
    } else {
      EXPECT_EQ(affineTransform[0][0], 1.0);
      EXPECT_TRUE(std::find(after.begin(), after.end(), "Calibration discarded: the transform stays as it was") !=
                  after.end());
      EXPECT_EQ(FileText("CalibrationLog/transforms.log"), logged);
    }
    EXPECT_NEAR(displayCorners[0][2], affineTransform[0][0] + affineTransform[0][2], 1e-9);
    TearDown();
  }
}

// K: the check target placed, the second cross moved 3 steps down onto the point seen; the
// error in window pixels (0.015 display units of 768 / 2) and, at 0.1 mm per column, in mm.
TEST_F(CalibrationHoldTest, CheckTargetGivesTheErrorInPixelsAndMillimetres) {
  adjustStep = 0.005;
  for (const bool spacingKnown : {true, false}) {
    SCOPED_TRACE(spacingKnown);
    SetLastFrameSpacing(spacingKnown ? FrameSpacing{0.1, 0.2} : FrameSpacing{});
    ConsoleCapture console;
    Press('K');
    EXPECT_EQ(checkState, 0);
    Arrow(kRight, 4);  // the target moves, not the scanner
    EXPECT_TRUE(controls.calls.empty());
    Press(kEnter);
    Arrow(kRight, 3);
    Press(kEnter);
    EXPECT_EQ(checkState, -1);
    EXPECT_EQ(console.Lines().back(),
              spacingKnown ? "Calibration check: the point shows 5.8 px from its target on the screen, 0.38 mm (0.38 across, "
                             "0.00 in depth)"
                           : "Calibration check: the point shows 5.8 px from its target on the screen (no mm: the frames "
                             "carry no spacing)");
  }
  // Not while a calibration runs.
  Press('C');
  ConsoleCapture console;
  Press('K');
  EXPECT_EQ(checkState, -1);
  EXPECT_EQ(console.Lines().back(), "Check not started: finish the calibration or measurement first (Enter, or Esc)");
}

// Two presses on a picture shown rotated 25 degrees and scaled 0.7 x 0.6: the distance of the
// buffer points at 0.1 mm per column and 0.2 mm per row, whatever the calibration.
TEST_F(CalibrationHoldTest, CaliperMeasuresInMillimetresThroughTheCalibration) {
  affineTransform = kCalibrated;
  ApplyAffineTransform();
  SetLastFrameSpacing(FrameSpacing{0.1, 0.2});
  double x0, y0, x1, y1;
  WindowOf(kCalibrated, 100, 50, &x0, &y0);
  WindowOf(kCalibrated, 300, 200, &x1, &y1);
  ConsoleCapture console;
  Press('L');
  EXPECT_TRUE(caliperActive);
  CaliperPress(x0, y0, kWidth, kHeight);
  CaliperPress(x1, y1, kWidth, kHeight);
  // 200 rows x 0.2 and 150 columns x 0.1: hypot(40, 15) mm over hypot(200, 150) pixels.
  EXPECT_EQ(console.Lines().back(), "Caliper: 42.72 mm (250.0 pixels) from row 100.0, column 50.0 to row 300.0, column 200.0");
  EXPECT_EQ(log.Messages().back(), console.Lines().back());

  // Through the mouse: whole window pixels, so a little off; the vessel mark stays where it is.
  vesselMarkVisible = false;
  OnMouse(GLUT_LEFT_BUTTON, GLUT_DOWN, static_cast<int>(x0), static_cast<int>(y0));
  OnMouse(GLUT_LEFT_BUTTON, GLUT_DOWN, static_cast<int>(x1), static_cast<int>(y1));
  EXPECT_FALSE(vesselMarkVisible);
  EXPECT_NEAR(CaliperDistance().mm, std::hypot(40.0, 15.0), 0.2);
  EXPECT_EQ(caliperPoints, 2);

  SetLastFrameSpacing(FrameSpacing{});
  EXPECT_EQ(CaliperText(CaliperDistance()).substr(CaliperText(CaliperDistance()).find(" pixels")),
            " pixels (no mm: the frames carry no spacing)");
  Press('L');
  EXPECT_FALSE(caliperActive);
  EXPECT_EQ(console.Lines().back(), "Caliper off");
  Press('m');
  Press('L');
  EXPECT_FALSE(caliperActive);
  EXPECT_EQ(console.Lines().back(), "Caliper not started: finish the calibration, measurement or check first (Enter, or Esc)");
}

}  // namespace
