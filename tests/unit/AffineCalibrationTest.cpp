// The calibration matrices: determinant, inverse, products, the solver with its zeroing of
// rounding noise, the corners it places, and the printed and written matrix text.
#include "calibration/AffineCalibration.h"
#include "support/CalibrationState.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// Three points (x, y) as a point set: x row, y row, row of ones.
Matrix3 Points(double x0, double y0, double x1, double y1, double x2, double y2) {
  return {{{x0, x1, x2}, {y0, y1, y2}, {1, 1, 1}}};
}

void ExpectNear(const Matrix3& actual, const Matrix3& expected, double tolerance) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      EXPECT_NEAR(actual[i][j], expected[i][j], tolerance) << "entry " << i << "," << j;
}

class AffineCalibrationTest : public ::testing::Test {
 protected:
  void SetUp() override { RestoreCalibrationGlobals(); }
};

TEST_F(AffineCalibrationTest, DeterminantInverseAndProducts) {
  // det of a diagonal (2, 3, 4) with the shear entry 5 above it is 24; its inverse undoes it.
  const Matrix3 m = {{{2, 5, 0}, {0, 3, 0}, {0, 0, 4}}};
  EXPECT_EQ(Determinant(m), 24.0);
  EXPECT_EQ(Determinant(Points(0, 0.1, 0, 0, 0, -0.1)), 0.0);  // three x of 0: singular
  EXPECT_DOUBLE_EQ(Determinant(Points(1, 0, 0, 1, 0, 0)), 1.0);

  const Matrix3 inverse = InvertMatrix3(m);
  ExpectNear(inverse, {{{0.5, -5.0 / 6.0, 0}, {0, 1.0 / 3.0, 0}, {0, 0, 0.25}}}, 1e-15);
  ExpectNear(MultiplyMatrix3(m, inverse), kIdentity, 1e-15);

  // (1 2 3; 4 5 6; 7 8 10) x (1 0 1; 0 1 1; 1 1 0), worked by hand.
  const Matrix3 left = {{{1, 2, 3}, {4, 5, 6}, {7, 8, 10}}};
  const Matrix3 right = {{{1, 0, 1}, {0, 1, 1}, {1, 1, 0}}};
  const Matrix3 product = MultiplyMatrix3(left, right);
  const Matrix3 expected = {{{4, 5, 3}, {10, 11, 9}, {17, 18, 15}}};
  ExpectNear(product, expected, 0.0);

  // The 3 x 4 product, returned and in place, on the untransformed corners.
  const Matrix3 scaleShift = {{{2, 0, 1}, {0, 3, -1}, {0, 0, 1}}};
  const Matrix3x4 moved = MultiplyMatrix3x4(scaleShift, kUntransformedCorners);
  Matrix3x4 inPlace = kUntransformedCorners;
  MultiplyMatrix3x4(scaleShift, &inPlace);
  const Matrix3x4 expectedCorners = {{{-1, -1, 3, 3}, {-4, 2, 2, -4}, {1, 1, 1, 1}}};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 4; ++j) {
      EXPECT_EQ(moved[i][j], expectedCorners[i][j]) << i << "," << j;
      EXPECT_EQ(inPlace[i][j], expectedCorners[i][j]) << i << "," << j;
    }
}

TEST_F(AffineCalibrationTest, SolverRecoversKnownTransformFromThreePairs) {
  struct Case {
    const char* name;
    Matrix3 truth;     // the transform that carries the measured points onto the targets
    Matrix3 current;   // affineTransform before the solve
    Matrix3 measured;
  };
  const double c = 0.8, s = 0.6;  // a rotation by atan(3/4)
  const Case cases[] = {
      {"translation", {{{1, 0, 0.25}, {0, 1, -0.4}, {0, 0, 1}}}, kIdentity,
       Points(0, 0.1, 0.1, 0, 0, -0.1)},
      {"rotation and scale", {{{1.5 * c, -1.5 * s, 0}, {1.5 * s, 1.5 * c, 0}, {0, 0, 1}}},
       kIdentity, Points(0.3, -0.2, -0.1, 0.4, 0.05, 0.05)},
      {"shear and shift", {{{1, 0.3, -0.1}, {0.2, 0.9, 0.05}, {0, 0, 1}}}, kIdentity,
       Points(-0.5, -0.5, 0.5, -0.5, 0, 0.5)},
      {"composed with a current scale", {{{1, 0, 0.02}, {0, 1, 0.03}, {0, 0, 1}}},
       {{{2, 0, 0}, {0, 0.5, 0}, {0, 0, 1}}}, Points(0, 0.1, 0.1, 0, 0, -0.1)},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    measuredPoints = test.measured;
    targetPoints = MultiplyMatrix3(test.truth, test.measured);
    affineTransform = test.current;
    ConsoleCapture console;
    ASSERT_TRUE(SolveAffineTransform());
    ExpectNear(affineTransform, MultiplyMatrix3(test.truth, test.current), 1e-12);
    EXPECT_EQ(affineTransform[2][0], 0.0);  // the bottom row comes out exactly (0 0 1)
    EXPECT_EQ(affineTransform[2][1], 0.0);
    EXPECT_EQ(console.Lines().front(), "affine transform");
  }
}

TEST_F(AffineCalibrationTest, WorkedExampleShiftsThePictureAndItsCorners) {
  targetPoints = Points(0, 0.1, 0.1, 0, 0, -0.1);
  // The targets moved by (-0.02, -0.03).
  measuredPoints = Points(-0.02, 0.07, 0.08, -0.03, -0.02, -0.13);
  ConsoleCapture console;
  ASSERT_TRUE(SolveAffineTransform());
  EXPECT_EQ(console.Text(), "affine transform\n[ 1 0 0.02 ]\n[ 0 1 0.03 ]\n[ 0 0 1 ]\n");
  ExpectNear(affineTransform, {{{1, 0, 0.02}, {0, 1, 0.03}, {0, 0, 1}}}, 1e-15);

  ApplyAffineTransform();
  ApplyAffineTransform();  // always from the untransformed corners: applying twice changes nothing
  const double x[4] = {-0.98, -0.98, 1.02, 1.02};
  const double y[4] = {-0.97, 1.03, 1.03, -0.97};
  for (int k = 0; k < 4; ++k) {
    EXPECT_NEAR(displayCorners[0][k], x[k], 1e-15) << "corner " << k;
    EXPECT_NEAR(displayCorners[1][k], y[k], 1e-15) << "corner " << k;
    EXPECT_DOUBLE_EQ(displayCorners[2][k], 1.0);
  }
}

TEST_F(AffineCalibrationTest, EntriesWithinOneE13OfZeroBecomeZero) {
  // Measured points equal to the targets, with an exactly invertible set, leave the current
  // transform as it is, so its entries reach the zeroing unchanged.
  measuredPoints = targetPoints = Points(1, 0, 0, 1, 0, 0);
  affineTransform = {{{1, 1e-13, -1e-13}, {1.1e-13, 1, -1.1e-13}, {5e-14, -0.0, 1}}};
  ConsoleCapture console;
  ASSERT_TRUE(SolveAffineTransform());
  const Matrix3 expected = {{{1, 0, 0}, {1.1e-13, 1, -1.1e-13}, {0, 0, 1}}};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(affineTransform[i][j], expected[i][j]) << i << "," << j;
  EXPECT_EQ(console.Text(), "affine transform\n[ 1 0 0 ]\n[ 1.1e-13 1 -1.1e-13 ]\n[ 0 0 1 ]\n");
}

TEST_F(AffineCalibrationTest, SingularMeasuredPointsLeaveTheTransform) {
  const Matrix3 current = {{{1, 0, 0.5}, {0, 2, 0}, {0, 0, 1}}};
  affineTransform = current;
  targetPoints = Points(0, 0.1, 0.1, 0, 0, -0.1);
  measuredPoints = Points(0.1, 0.1, 0.2, 0.2, 0.3, 0.3);  // on one line
  ConsoleCapture console;
  EXPECT_FALSE(SolveAffineTransform());
  EXPECT_EQ(console.Text(), "determinant is 0\n");
  ExpectNear(affineTransform, current, 0.0);
}

TEST_F(AffineCalibrationTest, PrintedAndWrittenText) {
  const Matrix3 mixed = {{{1, -0.5, 0.123456789}, {1e-5, 123456789, 1234567}, {0, 0, 1}}};
  {
    ConsoleCapture console;
    PrintMatrix(kIdentity, 3, 3);
    PrintMatrix(mixed, 2, 3);
    PrintMatrix(kUntransformedCorners, 1, 4);
    EXPECT_EQ(console.Text(),
              "[ 1 0 0 ]\n[ 0 1 0 ]\n[ 0 0 1 ]\n"
              "[ 1 -0.5 0.123457 ]\n[ 1e-05 1.23457e+08 1.23457e+06 ]\n"
              "[ -1 -1 1 1 ]\n");
  }
  std::ostringstream written;
  WriteMatrix(kIdentity, 3, 3, written);
  WriteMatrix(mixed, 1, 3, written);
  WriteMatrix(kUntransformedCorners, 2, 4, written);
  EXPECT_EQ(written.str(),
            "1 0 0 \n0 1 0 \n0 0 1 \n\n"
            "1 -0.5 0.123457 \n\n"
            "-1 -1 1 1 \n-1 1 1 -1 \n\n");
}

}  // namespace
