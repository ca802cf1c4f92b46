// Painters that write marks into the display buffer before it is uploaded, the refinement that
// re-centres the vessel mark on the vessel wall, the window-to-buffer mapping of a click, and
// the calibration targets. The buffer holds complements, so a painted colour shows inverted.
#include "display/Overlays.h"

#include "calibration/AffineCalibration.h"
#include "display/Display.h"
#include "display/PaintHooks.h"

#include <GL/gl.h>

#include <algorithm>
#include <climits>
#include <cmath>

PaintHooks paintHooks;
bool recordPaintedPixels = false;

namespace {

const int kLastRow = 1023;
const int kLastColumn = 511;
const int kBufferColumns = 512;

// Rows and columns that the textured quad spans between its edges.
const double kQuadRows = 1024.0;
const double kQuadColumns = 512.0;

const int kRays = 128;
const double kRayAngle = 0.04908738521234052;  // pi / 64, radians between rays
const int kMaxRaySample = 100;  // samples are counted from 0: at most 101 per ray, 1..101 pixels
// Gray buffer values that count as vessel wall: displayed brightness 35..254, neither white
// (buffer 0) nor near-black (above 220).
const int kWallLow = 1;
const int kWallHigh = 220;

struct RayDirections {
  double row[kRays];
  double column[kRays];
  RayDirections() {
    for (int i = 1; i <= kRays; ++i) {
      row[i - 1] = std::cos(i * kRayAngle);
      column[i - 1] = std::sin(i * kRayAngle);
    }
  }
};

const RayDirections& Rays() {
  static const RayDirections rays;
  return rays;
}

inline void SetPixel(int row, int column, int red, int green, int blue) {
  const int index = PixelIndex(row, column);
  if (recordPaintedPixels) paintHooks.paintedPixel(index);
  unsigned char* pixel = displayBuffer + 3 * index;
  pixel[0] = static_cast<unsigned char>(red);
  pixel[1] = static_cast<unsigned char>(green);
  pixel[2] = static_cast<unsigned char>(blue);
}

inline bool IsWall(int row, int column) {
  const unsigned char* pixel = displayBuffer + 3 * PixelIndex(row, column);
  return pixel[0] == pixel[1] && pixel[1] == pixel[2] && pixel[0] >= kWallLow &&
         pixel[0] <= kWallHigh;
}

// A quotient of the mapping as a buffer coordinate, truncated toward zero. A quad whose edges
// coincide (zero denominator) or whose corners are not numbers has no pixel under the pointer;
// a very thin one maps far away, which is bounded.
int ToBufferCoordinate(double numerator, double denominator) {
  if (denominator == 0.0) return kNoPixel;
  const double quotient = numerator / denominator;
  if (std::isnan(quotient)) return kNoPixel;
  if (quotient >= kCoordinateBound) return kCoordinateBound;
  if (quotient <= -kCoordinateBound) return -kCoordinateBound;
  return static_cast<int>(quotient);
}

// coordinate + offset, kept within -1..1024: PixelIndex clamps everything beyond the buffer to
// its edge anyway, and the sum of two far coordinates would leave the int range.
inline int Offset(int coordinate, long long offset) {
  const long long sum = coordinate + offset;
  return static_cast<int>(std::max<long long>(-1, std::min<long long>(sum, kLastRow + 1)));
}

}  // namespace

const float targetArmLength = 0.07f;

int PixelIndex(int row, int column) {
  if (row < 0) row = 0;
  if (row > kLastRow) row = kLastRow;
  if (column < 0) column = 0;
  if (column > kLastColumn) column = kLastColumn;
  return row * kBufferColumns + column;
}

// The window's horizontal coordinate u = 2x / width - 1 is the drawing's y (the display is
// rotated by 270 degrees); row = 1024 (Yt - u) / (Yt - Yb), written over the common
// denominator so that a 1024-pixel-wide window computes exactly 2 (512 - x) + 1024 Yt.
int RowFromWindowX(int x) {
  const double top = (displayCorners[1][1] + displayCorners[1][2]) * 0.5;     // row 0 edge
  const double bottom = (displayCorners[1][0] + displayCorners[1][3]) * 0.5;  // row 1024 edge
  const double width = windowWidth;
  return ToBufferCoordinate(((width - 2.0 * x) + width * top) * kQuadRows, (top - bottom) * width);
}

// The window's downward coordinate v = 2y / height - 1 is the drawing's x;
// column = 512 (v - Xl) / (Xr - Xl).
int ColumnFromWindowY(int y) {
  const double left = (displayCorners[0][1] + displayCorners[0][0]) * 0.5;   // column 0 edge
  const double right = (displayCorners[0][3] + displayCorners[0][2]) * 0.5;  // column 512 edge
  const double height = windowHeight;
  return ToBufferCoordinate(((-1.0 - left) * height + 2.0 * y) * kQuadColumns, (right - left) * height);
}

void PaintPlus(int row, int column, int halfLength, int red, int green, int blue) {
  const long long n = halfLength;
  for (long long i = -n; i <= n; ++i) SetPixel(Offset(row, i), column, red, green, blue);
  for (long long i = -n; i <= n; ++i) SetPixel(row, Offset(column, i), red, green, blue);
}

void PaintDisc(int row, int column, int radius, int red, int green, int blue) {
  const long long n = std::min(radius, kCoordinateBound);
  for (long long i = -n; i <= n; ++i)
    for (long long j = -n; j <= n; ++j)
      if (i * i + j * j <= n * n) SetPixel(Offset(row, i), Offset(column, j), red, green, blue);
}

namespace {

// Centre of the circle that best fits the hits (least squares on x^2 + y^2 + D x + E y + F),
// when they lie on one to within 1.5 pixels and it is no wider than a ray's reach.
bool FitCircle(const int* rows, const int* columns, int count, double* row, double* column) {
  if (count < 8) return false;
  double meanRow = 0.0, meanColumn = 0.0;
  for (int i = 0; i < count; ++i) {
    meanRow += rows[i];
    meanColumn += columns[i];
  }
  meanRow /= count;
  meanColumn /= count;
  double suu = 0, svv = 0, suv = 0, suuu = 0, svvv = 0, suvv = 0, svuu = 0;
  for (int i = 0; i < count; ++i) {
    const double u = rows[i] - meanRow, v = columns[i] - meanColumn;
    suu += u * u;
    svv += v * v;
    suv += u * v;
    suuu += u * u * u;
    svvv += v * v * v;
    suvv += u * v * v;
    svuu += v * u * u;
  }
  const double determinant = suu * svv - suv * suv;
  if (!(determinant > 1e-6 * (suu + svv) * (suu + svv))) return false;  // hits along a line
  const double bu = 0.5 * (suuu + suvv), bv = 0.5 * (svvv + svuu);
  const double a = (bu * svv - bv * suv) / determinant;
  const double b = (suu * bv - suv * bu) / determinant;
  const double radius = std::sqrt(a * a + b * b + (suu + svv) / count);
  if (!(radius <= kMaxRaySample + 1)) return false;
  double squares = 0.0;
  for (int i = 0; i < count; ++i) {
    const double off = std::hypot(rows[i] - meanRow - a, columns[i] - meanColumn - b) - radius;
    squares += off * off;
  }
  if (squares > 1.5 * 1.5 * count) return false;
  *row = meanRow + a;
  *column = meanColumn + b;
  return true;
}

}  // namespace

// Casts 128 rays from the mark; each takes the first wall pixel it meets, painted at once so
// that later rays pass over it. The mean of the hits becomes the mark. Rows and columns 0
// mean "no mark placed yet" and leave it alone; rays stop where they leave the buffer, so no
// clamped edge pixel is read twice as if it lay beyond the edge.
//
// Near an edge the rays that run out of the buffer find no wall, and the mean of the other
// hits would pull the mark away from the edge, off the vessel's centre (and no chord along the
// edge moves it back). There, when the hits lie on a circle, its centre becomes the mark
// (within the buffer); otherwise only rays whose opposite ray hit as well count, and when no
// such pair exists, all hits.
void RefineVesselMark() {
  const int markRow = vesselMarkRow;
  const int markColumn = vesselMarkColumn;
  if (markRow <= 0 || markColumn <= 0 || markRow > kLastRow || markColumn > kLastColumn) return;

  const RayDirections& rays = Rays();
  int hitRow[kRays];
  int hitColumn[kRays];
  bool hit[kRays];
  int hits = 0;
  bool leftBuffer = false;  // a ray ran out of the buffer without a hit
  for (int i = 0; i < kRays; ++i) {
    hit[i] = false;
    const double stepRow = rays.row[i];
    const double stepColumn = rays.column[i];
    double r = markRow + stepRow;
    double q = markColumn + stepColumn;
    for (int k = 0; k <= kMaxRaySample; ++k) {
      if (r < 0.0 || q < 0.0 || r > kLastRow || q > kLastColumn) {
        leftBuffer = true;
        break;
      }
      // Both are at least 0 here, so truncation rounds like floor(x + 0.5), without a call.
      const int row = static_cast<int>(r + 0.5);
      const int column = static_cast<int>(q + 0.5);
      if (IsWall(row, column)) {
        PaintPlus(row, column, 0, 255, 0, 255);
        hitRow[hits] = row;
        hitColumn[hits] = column;
        ++hits;
        hit[i] = true;
        break;
      }
      r += stepRow;
      q += stepColumn;
    }
  }
  if (hits == 0) return;

  double centreRow = 0.0, centreColumn = 0.0;
  if (leftBuffer && FitCircle(hitRow, hitColumn, hits, &centreRow, &centreColumn)) {
    vesselMarkRow = std::min(kLastRow, std::max(1, static_cast<int>(std::floor(centreRow + 0.5))));
    vesselMarkColumn = std::min(kLastColumn, std::max(1, static_cast<int>(std::floor(centreColumn + 0.5))));
    return;
  }

  // Hits in ray order: the index of each ray's hit, for its opposite.
  int hitIndex[kRays];
  for (int i = 0, next = 0; i < kRays; ++i) hitIndex[i] = hit[i] ? next++ : -1;
  int counted = 0;
  double sumRow = 0.0;
  double sumColumn = 0.0;
  for (int i = 0; i < kRays / 2; ++i) {
    const int a = hitIndex[i], b = hitIndex[i + kRays / 2];
    if (a < 0 || b < 0) continue;
    sumRow += hitRow[a] + hitRow[b];
    sumColumn += hitColumn[a] + hitColumn[b];
    counted += 2;
  }
  if (counted == 0) {
    for (int i = 0; i < hits; ++i) {
      sumRow += hitRow[i];
      sumColumn += hitColumn[i];
    }
    counted = hits;
  }
  const double f = 1.0 / counted;
  vesselMarkRow = static_cast<int>(std::floor(f * sumRow + 0.5));
  vesselMarkColumn = static_cast<int>(std::floor(f * sumColumn + 0.5));
}

// Under the rotated modelview of the display, with texturing off. Red crosses, drawn opaque
// because blending stays off whatever the alpha.
void DrawTargets() {
  for (int k = 0; k < 3; ++k) {
    const double x = targetPoints[0][k];
    const double y = targetPoints[1][k];
    glBegin(GL_LINES);
    glColor4f(1.0f, 0.0f, 0.0f, 0.5f);
    glVertex3f(static_cast<float>(x - targetArmLength), static_cast<float>(y), 0.5f);
    glVertex3f(static_cast<float>(x + targetArmLength), static_cast<float>(y), 0.5f);
    glEnd();
    glBegin(GL_LINES);
    glColor4f(1.0f, 0.0f, 0.0f, 0.5f);
    glVertex3f(static_cast<float>(x), static_cast<float>(y - targetArmLength), 0.5f);
    glVertex3f(static_cast<float>(x), static_cast<float>(y + targetArmLength), 0.5f);
    glEnd();
  }
}
