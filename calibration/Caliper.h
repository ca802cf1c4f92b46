// The caliper: the distance between two points the operator presses on the picture, in mm and
// in display-buffer pixels. Points are kept in buffer coordinates, so they stay on the anatomy
// whatever the calibration does; a window point reaches the buffer through the inverse of the
// calibrated corners, and mm come from the frames' spacing (mm per buffer pixel).
#pragma once

#include <string>

extern bool caliperActive;    // the L key; presses measure instead of placing the vessel mark
extern int caliperPoints;     // points placed: 0, 1 or 2 (a third press starts a new pair)
extern double caliperRow[2];  // buffer rows and columns of the points, continuous (pixel r: r..r+1)
extern double caliperColumn[2];

// L: on (from idle only: no calibration, measurement, check or held transform) or off.
void ToggleCaliper();
// Off, with its points; Esc and every calibration key end it.
void EndCaliper();

struct CaliperReading {
  double pixels = 0;     // buffer pixels
  double mm = 0;
  bool mmKnown = false;  // the frames carry a spacing
};
// The distance between the two points; pixels only while the spacing is unknown.
CaliperReading CaliperDistance();
// "10.02 mm (320.0 pixels)", or "320.0 pixels (no mm: the frames carry no spacing)".
std::string CaliperText(const CaliperReading& reading);

// A press at window point (x, y) (pixels, y down, a pixel's centre at +0.5) in a window of
// width x height: the first or second point; the second says the distance on the console and in
// the run log. A press where no picture is (a collapsed quad) is said and ignored.
void CaliperPress(double x, double y, int width, int height);
