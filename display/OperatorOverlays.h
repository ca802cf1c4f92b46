// What the operator sees besides the picture, drawn by the display in screen space after the
// calibrated quad, the targets and the border, and never into the display buffer (so neither
// captures nor detection see it): a stale picture dimmed under a red banner, the status line,
// the key list and, for the first seconds, a hint to it.
#pragma once

#include "calibration/AffineCalibration.h"
#include "base/FrameSpacing.h"
#include "display/KeyTable.h"
#include "record/PacsStore.h"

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
  bool frozen = false;      // the F key holds the picture
  bool replay = false;      // a replay's player answered with its position:
  long replayFrame = -1;    // the frame shown, from 0
  long replayFrames = 0;    // in a pass; 0 not known
  double replaySeconds = 0;  // its time from the pass's first frame
  bool replayPaused = false;
  std::string vesselKind;   // "artery" or "vein": the marked vessel's, while the flow front end
                            // is on; empty when not known
  PacsState pacs;            // the PACS queue, while QUILLON_PACS names one
};
// "simulated connected | 30.0 fps in, 30.0 drawn | 912 drawn, 0 dropped, 0 rejected | B-mode |
//  capture on, last 41.tif, 42 stored, 0 failed | calibration file", then "| frozen" while frozen and
// "| frame 12 of 300, 0.400 s, paused" in a replay, "| mark on the vein" when the marked
// vessel's kind is known, and "| PACS: 3 waiting, last stored 14:02:11" or
// "| PACS unreachable since 14:02:11, 3 waiting" while a PACS queue runs.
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
  bool outer = false;  // its label goes one label further out, so that labels one step apart never meet
};
// The ticks from depth 0 to the picture's end, for mmPerRow mm per buffer row, placed through
// the calibrated corners in a window of width x height pixels. Depth at buffer row r (its top
// edge) is (r - depth.zeroRow) x mmPerRow; the ticks run from the first whole step at or below
// both depth 0 and the picture's top (row 0) to the last one within its end (row
// depth.pictureRows). Every 5 mm with a label every 10 mm; 1 and 5 mm when the picture ends less
// than 30 mm deep; 10 and 50 mm (then 50 and 100) when ticks would fall closer than 4 pixels.
// Labels of labelWidth x labelHeight window pixels (the widest, "100") that would overlap along
// the depth axis alternate between two distances from the axis (every other one outer); only
// when even that leaves them overlapping do they go further apart (20, 50, 100, ... mm).
std::vector<DepthTick> DepthTicks(const Matrix3x4& corners, double mmPerRow, const FrameDepth& depth, int width,
                                  int height, double labelWidth = 0, double labelHeight = 0);

// Whether the operator holds the picture: frozen (the F key) or a replay paused. The stale
// picture's dimming and banner give way to the hold's own banner.
bool PictureHeld();
