// How a calibration transform looks on the screen before the operator keeps it: its scale,
// shear and rotation as seen in window pixels, its residual at the three targets, and what makes
// it suspect enough to need a second Enter. Also the mapping between window pixels and the
// display buffer through the quad's corners, which the caliper and the check target use.
#pragma once

#include "calibration/AffineCalibration.h"

#include <string>

// Limits beyond which a solved transform is held for a second confirmation.
constexpr double kMaxCalibrationScale = 3.0;      // across or down, either way (3x or 1/3x)
constexpr double kMaxCalibrationShearDegrees = 10.0;
// |determinant| of the linear part below this (the picture's area shrunk a millionth-fold, less
// than a pixel of a full screen) counts as singular: the picture collapses to a line or a point.
constexpr double kSingularDeterminant = 1e-6;

// The window in pixels for which the figures are given; the display sets it whenever it draws
// (1024 x 768 until then, the size the end-to-end screen has).
extern int calibrationWindowWidth;
extern int calibrationWindowHeight;

// A transform as the operator sees it in a window of width x height pixels (x right, y down).
// Display units run across the window along y and down it along x (the display's 270 degree
// rotation), so the window's linear map is [[L11, L10 W/H], [L01 H/W, L00]] of the transform's L.
struct TransformFigures {
  double determinant = 1;      // of the linear part (the area ratio)
  double scaleAcross = 1;      // length, after the transform, of one window pixel across
  double scaleDown = 1;        // ... and of one down
  double shearDegrees = 0;     // 90 less the angle between those two images, 0..90
  double rotationDegrees = 0;  // of the across axis, clockwise on the screen, -180..180
  bool mirrored = false;       // the determinant is negative
  bool singular = false;       // |determinant| below kSingularDeterminant, or not a number
};
TransformFigures FiguresOf(const Matrix3& transform, int width, int height);

// Why the transform needs a second confirmation ("it scales the picture 4.8x across (limit
// 3x)"), or "" when it needs none; the first reason of: singular, scale, shear, mirror.
std::string TransformConcern(const TransformFigures& figures);

// "scale across 1.00, down 1.00; shear 0.7 deg; rotation 0.0 deg"
std::string FiguresText(const TransformFigures& figures);

// Window pixels between where target k lies and where the solve maps its measured point:
// |(T D^-1) d_k - t_k|, in a window of width x height pixels. Zero but for rounding, unless the
// measured points are nearly on one line. 0 for all when D is singular.
void TargetResiduals(const Matrix3& targets, const Matrix3& measured, int width, int height, double residuals[3]);

// A display-units point (x down the window, y across) in window pixels, and back.
void WindowPointOfDisplay(double x, double y, int width, int height, double* windowX, double* windowY);
void DisplayPointOfWindow(double windowX, double windowY, int width, int height, double* x, double* y);

// The display-buffer point (row 0..1024, column 0..512, continuous: pixel r covers r..r+1)
// shown at a window point, through the quad's corners (corner 1 carries row 0 and column 0,
// corner 0 row 1024, corner 2 column 512). False for a quad collapsed to a line or a point.
bool BufferPointOfWindow(double windowX, double windowY, int width, int height, const Matrix3x4& corners, double* row,
                         double* column);
// Where a buffer point is shown, in window pixels.
void WindowPointOfBuffer(double row, double column, int width, int height, const Matrix3x4& corners, double* windowX,
                         double* windowY);
