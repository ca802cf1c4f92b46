// The caliper's points and reading; the display draws them, the mouse places them.
#include "base/OperatorLine.h"
#include "calibration/Caliper.h"

#include "calibration/CalibrationCheck.h"
#include "calibration/CalibrationProcedure.h"
#include "base/FrameSpacing.h"
#include "base/RunLog.h"

#include <cmath>
#include <cstdio>
#include <iostream>

// Keeps up to two points as buffer rows and columns, with a count that says how many are valid. A
// press goes from the window through the inverse of displayCorners into the next slot, and the
// second press reports the distance. Toggling and ending reset the count but leave the
// coordinates, so readers must go by caliperPoints.
bool caliperActive = false;
int caliperPoints = 0;
double caliperRow[2] = {0, 0};
double caliperColumn[2] = {0, 0};

void ToggleCaliper() {
  if (caliperActive) {
    EndCaliper();
    OperatorTell("Caliper off");
    return;
  }
  if (calibrationState != -1 || measurementMode || checkState >= 0 || calibrationHeld) {
    OperatorTell("Caliper not started: finish the calibration, measurement or check first (Enter, or Esc)");
    return;
  }
  caliperActive = true;
  caliperPoints = 0;
  OperatorTell("Caliper on: press the first point, then the second");
}

void EndCaliper() {
  caliperActive = false;
  caliperPoints = 0;
}

// Doesn't look at caliperPoints, so call it only with two points placed. Each axis is scaled
// before the root is taken because the spacings may differ: 30 rows and 40 columns give 50 pixels,
// and with y 0.1 and x 0.2 mm they give hypot(3, 8), about 8.54 mm.
CaliperReading CaliperDistance() {
  CaliperReading reading;
  const double rows = caliperRow[1] - caliperRow[0], columns = caliperColumn[1] - caliperColumn[0];
  reading.pixels = std::hypot(rows, columns);
  const FrameSpacing spacing = LastFrameSpacing();
  reading.mmKnown = spacing.Known();
  if (reading.mmKnown) reading.mm = std::hypot(rows * spacing.y, columns * spacing.x);
  return reading;
}

std::string CaliperText(const CaliperReading& reading) {
  char text[96];
  if (reading.mmKnown)
    snprintf(text, sizeof text, "%.2f mm (%.1f pixels)", reading.mm, reading.pixels);
  else
    snprintf(text, sizeof text, "%.1f pixels (no mm: the frames carry no spacing)", reading.pixels);
  return text;
}

void CaliperPress(double x, double y, int width, int height) {
  double row = 0, column = 0;
  if (!BufferPointOfWindow(x, y, width, height, displayCorners, &row, &column)) {
    OperatorTell("Caliper: no picture under the pointer");
    return;
  }
  // With 0 or 2 points the press fills slot 0 and the count becomes 1, which drops the old pair;
  // with 1 point it fills slot 1.
  const int k = caliperPoints == 1 ? 1 : 0;
  caliperRow[k] = row;
  caliperColumn[k] = column;
  caliperPoints = k + 1;
  if (k == 0) return;
  char line[224];
  snprintf(line, sizeof line, "Caliper: %s from row %.1f, column %.1f to row %.1f, column %.1f",
           CaliperText(CaliperDistance()).c_str(), caliperRow[0], caliperColumn[0], caliperRow[1], caliperColumn[1]);
  OperatorTell(line);
}
