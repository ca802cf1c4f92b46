// The physical size of a frame's pixels, and the spacing of the frame the viewer last took.
//
// A frame carries its spacing in its bitmap header, as a device-independent bitmap does: whole
// pixels per metre across (biXPelsPerMeter, per column) and down (biYPelsPerMeter, per row,
// i.e. depth); 0 means the source does not know it. The frame's pixels are the display
// buffer's and the captured frames' pixels one for one, so this is the spacing of both.
//
//   mm per pixel = 1000 / pixels per metre     (0.2 mm <-> 5000, 0.0577 mm <-> 17333)
//
// Whole pixels per metre keep a spacing to about 1 part in 10,000 (0.19 mm reads back as
// 0.190006 mm).
#pragma once

#include "platform/Win32.h"

#include <cstdint>

struct FrameSpacing {
  double x = 0.0;  // mm per pixel across (one column); 0: unknown
  double y = 0.0;  // mm per pixel down (one row, depth); 0: unknown
  // Both sides known; a spacing with one side unknown is unknown as a whole.
  bool Known() const { return x > 0.0 && y > 0.0; }
  bool operator==(const FrameSpacing& other) const { return x == other.x && y == other.y; }
  bool operator!=(const FrameSpacing& other) const { return !(*this == other); }
};

// Where depth runs on a frame's rows (display-buffer rows, top-edge coordinates: row r's top edge
// is at r): depth at row r is (r - zeroRow) x mm per row.
struct FrameDepth {
  double zeroRow = 0.0;    // where depth 0 lies; below 0 when it lies above the picture (a virtual apex)
  bool zeroGiven = false;  // false: the source puts no depth zero, and the picture's top (row 0) is taken
  int pictureRows = 1024;  // rows from row 0 that the picture covers; below them the frame is black
  bool operator==(const FrameDepth& other) const {
    return zeroRow == other.zeroRow && zeroGiven == other.zeroGiven && pictureRows == other.pictureRows;
  }
  bool operator!=(const FrameDepth& other) const { return !(*this == other); }
};

// The physical spacings a source may give, mm per pixel. Outside them a value is a fault of the
// recording or the sender (a denormal, metres or micrometres written as mm): it counts as unknown.
constexpr double kMinPixelMillimetres = 0.001;
constexpr double kMaxPixelMillimetres = 10.0;
inline bool PlausibleSpacing(double millimetres) {
  return millimetres >= kMinPixelMillimetres && millimetres <= kMaxPixelMillimetres;
}

// The spacing a bitmap header gives; unknown (0 x 0) unless both resolutions are above 0.
FrameSpacing SpacingOfBitmap(const BITMAPINFOHEADER& header);
// Whole pixels per metre of a spacing in mm (0 for 0 or less: unknown).
int32_t PixelsPerMeter(double millimetres);
// Writes spacing into a bitmap header (0 and 0 when it is unknown).
void SetBitmapSpacing(BITMAPINFOHEADER* header, FrameSpacing spacing);

// The spacing of the frame that the frame event last took: mm per display-buffer pixel (and per
// pixel of the frames captured from it). Unknown (0 x 0) before the first frame and while the
// source gives none; never a guess. May be called on any thread (the pair is read as one).
FrameSpacing LastFrameSpacing();
// The frame event's side: the spacing of the frame it has just taken.
void SetLastFrameSpacing(FrameSpacing spacing);
// The same for the depth of that frame's rows; FrameDepth{} (zero at the top, not given, every
// row the picture's) before the first frame.
FrameDepth LastFrameDepth();
void SetLastFrameDepth(FrameDepth depth);
