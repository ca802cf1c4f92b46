// The figures of a calibration transform in window pixels, the limits that hold a transform for
// a second Enter, and the window <-> buffer mapping through the quad's corners.
#include "calibration/CalibrationCheck.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

int calibrationWindowWidth = 1024;
int calibrationWindowHeight = 768;

namespace {

const double kDegreesPerRadian = 57.29577951308232;

}  // namespace

// Only the linear part counts; the shift in column 2 is ignored. Display y runs across the window,
// so the across image comes from column 1 and the down image from column 0, each with its row 1
// entry as the across component. With the identity but transform[0][1] = 0.1 at 1024 x 768, ay is
// 0.075, so rotation and shear both come out near 4.3 degrees.
TransformFigures FiguresOf(const Matrix3& transform, int width, int height) {
  TransformFigures f;
  const double w = width > 0 ? width : 1, h = height > 0 ? height : 1;
  // Images of one window pixel across (a) and down (b).
  const double ax = transform[1][1], ay = transform[0][1] * h / w;
  const double bx = transform[1][0] * w / h, by = transform[0][0];
  // The W/H factors cancel in the product, so this area ratio is the same in display units and in
  // window pixels.
  f.determinant = transform[0][0] * transform[1][1] - transform[0][1] * transform[1][0];
  f.scaleAcross = std::hypot(ax, ay);
  f.scaleDown = std::hypot(bx, by);
  f.rotationDegrees = std::atan2(ay, ax) * kDegreesPerRadian;
  const double lengths = f.scaleAcross * f.scaleDown;
  // Rounding can lift the quotient just above 1, where asin gives NaN, hence the min; a zero
  // length has no angle and reads as 90.
  f.shearDegrees = lengths > 0 ? std::asin(std::min(1.0, std::fabs(ax * bx + ay * by) / lengths)) * kDegreesPerRadian : 90;
  f.mirrored = f.determinant < 0;
  // Written as a negated >= so that a NaN determinant also lands on the singular side.
  f.singular = !(std::fabs(f.determinant) >= kSingularDeterminant) || !std::isfinite(lengths);
  return f;
}

// The limits themselves pass: exactly 3x or 10 degrees raises no concern. FinishCalibration stores
// a transform at once when this returns an empty string.
std::string TransformConcern(const TransformFigures& f) {
  char text[160];
  if (f.singular) return "it is singular (the picture would collapse to a line or a point)";
  const double largest = std::max(f.scaleAcross, f.scaleDown), smallest = std::min(f.scaleAcross, f.scaleDown);
  if (largest > kMaxCalibrationScale) {
    snprintf(text, sizeof text, "it scales the picture %.1fx %s (limit %gx)", largest,
             f.scaleAcross >= f.scaleDown ? "across" : "down", kMaxCalibrationScale);
    return text;
  }
  if (smallest < 1 / kMaxCalibrationScale) {
    snprintf(text, sizeof text, "it shrinks the picture to %.2fx %s (limit 1/%gx)", smallest,
             f.scaleAcross <= f.scaleDown ? "across" : "down", kMaxCalibrationScale);
    return text;
  }
  if (f.shearDegrees > kMaxCalibrationShearDegrees) {
    snprintf(text, sizeof text, "it shears the picture by %.1f deg (limit %g deg)", f.shearDegrees,
             kMaxCalibrationShearDegrees);
    return text;
  }
  if (f.mirrored) return "it mirrors the picture";
  return "";
}

std::string FiguresText(const TransformFigures& f) {
  char text[160];
  // snprintf cuts the text to the buffer, which matters because %.2f of a huge scale can run to
  // hundreds of digits.
  snprintf(text, sizeof text, "scale across %.2f, down %.2f; shear %.1f deg; rotation %.1f deg%s", f.scaleAcross,
           f.scaleDown, f.shearDegrees, f.rotationDegrees, f.mirrored ? "; mirrored" : "");
  return text;
}

void TargetResiduals(const Matrix3& targets, const Matrix3& measured, int width, int height, double residuals[3]) {
  for (int k = 0; k < 3; ++k) residuals[k] = 0;
  if (Determinant(measured) == 0.0) return;
  const Matrix3 solve = MultiplyMatrix3(targets, InvertMatrix3(measured));
  const Matrix3 mapped = MultiplyMatrix3(solve, measured);
  for (int k = 0; k < 3; ++k) {
    const double dx = mapped[0][k] - targets[0][k], dy = mapped[1][k] - targets[1][k];
    // Display units span 2 over the window, so one unit is half its size, and dy goes with the
    // width: a dy of 0.01 at width 1024 is 5.12 px.
    residuals[k] = std::hypot(dy * width / 2, dx * height / 2);
  }
}

void WindowPointOfDisplay(double x, double y, int width, int height, double* windowX, double* windowY) {
  *windowX = (y + 1) * 0.5 * width;
  *windowY = (x + 1) * 0.5 * height;
}

// Divides by both sizes, so neither may be 0; BufferPointOfWindow checks that before calling.
void DisplayPointOfWindow(double windowX, double windowY, int width, int height, double* x, double* y) {
  *x = 2 * windowY / height - 1;
  *y = 2 * windowX / width - 1;
}

bool BufferPointOfWindow(double windowX, double windowY, int width, int height, const Matrix3x4& corners, double* row,
                         double* column) {
  if (width <= 0 || height <= 0) return false;
  double x, y;
  DisplayPointOfWindow(windowX, windowY, width, height, &x, &y);
  // P = P1 + row / 1024 (P0 - P1) + column / 512 (P2 - P1), solved for row and column.
  const double rx = (corners[0][0] - corners[0][1]) / 1024, ry = (corners[1][0] - corners[1][1]) / 1024;
  // Corner 3 is not needed, since an affine map keeps the quad a parallelogram.
  const double cx = (corners[0][2] - corners[0][1]) / 512, cy = (corners[1][2] - corners[1][1]) / 512;
  const double determinant = rx * cy - ry * cx;
  if (!(std::fabs(determinant) > 0) || !std::isfinite(determinant)) return false;
  // Cramer's rule on the two edge steps. With the default corners the window's centre gives px =
  // 1, py = -1, hence row 512 and column 256.
  const double px = x - corners[0][1], py = y - corners[1][1];
  *row = (px * cy - py * cx) / determinant;
  *column = (rx * py - ry * px) / determinant;
  return std::isfinite(*row) && std::isfinite(*column);
}

// Nothing is divided by the quad's size, so a collapsed quad still gives a point. With the default
// corners row 0, column 0 shows at the window's top right.
void WindowPointOfBuffer(double row, double column, int width, int height, const Matrix3x4& corners, double* windowX,
                         double* windowY) {
  const double x = corners[0][1] + row / 1024 * (corners[0][0] - corners[0][1]) + column / 512 * (corners[0][2] - corners[0][1]);
  const double y = corners[1][1] + row / 1024 * (corners[1][0] - corners[1][1]) + column / 512 * (corners[1][2] - corners[1][1]);
  WindowPointOfDisplay(x, y, width, height, windowX, windowY);
}
