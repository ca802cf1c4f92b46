// What the operator sees besides the picture, drawn by the display in screen space after the
// calibrated quad, the targets and the border, and never into the display buffer (so neither
// captures nor detection see it): a stale picture dimmed under a red banner, the status line,
// the key list and, for the first seconds, a hint to it.
#pragma once

#include "calibration/AffineCalibration.h"
#include "display/KeyTable.h"

#include <chrono>
#include <string>
#include <vector>

extern bool statusLineVisible;  // the i key; QUILLON_OVERLAY=status
extern bool keyListVisible;     // the h and F1 keys; QUILLON_OVERLAY=keys
extern bool depthScaleVisible;  // the s key; QUILLON_OVERLAY=scale

// The keys: each shows or hides its overlay at the next display, which the idle loop asks for
// (they need no window, so they run in tests without one).
void ToggleStatusLine();
void ToggleKeyList();
void ToggleDepthScale();

// At start, before the GLUT loop: the overlays QUILLON_OVERLAY names are shown; a name it
// does not know is said once on the console.
void SetUpOperatorOverlays();

// The display's part, in this order: before anything is drawn (the font is read back through
// the back buffer once, the status text is renewed at most twice a second), and last before
// the swap.
void PrepareOperatorOverlays(std::chrono::steady_clock::time_point now);
void DrawOperatorOverlays(std::chrono::steady_clock::time_point now);

// The idle loop's part: when the overlays next need a look (the watchdog's next check, the
// hint's end, the status line's refresh while no frames come), and the look itself (after the
// loop has advanced the watchdog), which asks for a redisplay when the screen must change.
std::chrono::steady_clock::time_point NextOverlayCheck();
void CheckOperatorOverlays(std::chrono::steady_clock::time_point now);


// The status line's content.
struct StatusFigures {
  std::string source;      // QUILLON_SCANNER's name
  std::string link;        // "connected", "disconnected", "ended"
  double receivedPerSecond = 0, drawnPerSecond = 0;  // over the last second
  long drawn = 0, dropped = 0, rejected = 0;  // since start; dropped and rejected by the source
  bool countsKnown = false;                   // the source answered for its counts
  int imagingMode = 0;     // 0 B-mode, 3 Color Doppler
  bool capturing = false;
  int lastCaptureNumber = -1;  // <n>.tif last numbered for capture; -1 none
  long captured = 0, captureFailed = 0;  // since start
  std::string calibration;  // "identity", "file", "not saved"
};
// "simulated connected | 30.0 fps in, 30.0 drawn | 912 drawn, 0 dropped, 0 rejected | B-mode |
//  capture on, last 41.tif, 42 stored, 0 failed | calibration file"
std::string StatusText(const StatusFigures& figures);
// The line on as many lines of at most columns characters as it needs, broken at " | " (a
// part longer than columns stays whole).
std::string WrapStatus(const std::string& line, int columns);

// One tick of the depth scale: its foot on the picture's column-0 edge (window pixels, y down),
// the unit direction from there into the picture, its depth and whether it carries a label.
struct DepthTick {
  double x, y;
  double dx, dy;
  int depthMm;
  bool labelled;
};
// The ticks from depth 0 (the transducer, buffer row 0) to the deepest row, for mmPerRow mm per
// buffer row, placed through the calibrated corners in a window of width x height pixels: every
// 5 mm with a label every 10 mm; 1 and 5 mm when the picture is less than 30 mm deep; 10 and 50
// mm (then 50 and 100) when ticks would fall closer than 4 pixels; labels further apart (20,
// 50, 100, ... mm) when they would fall closer than minimumLabelPixels. Buffer row r lies at
// depth r x mmPerRow (its top edge).
std::vector<DepthTick> DepthTicks(const Matrix3x4& corners, double mmPerRow, int width, int height,
                                  double minimumLabelPixels = 64);
