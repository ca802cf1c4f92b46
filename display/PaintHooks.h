// Where a layer above the display (the server) hears of the display's painting: before the
// overlays are painted into the buffer, once the buffer is uploaded, and each pixel painted
// while recordPaintedPixels is on (row * 512 + column). Unset hooks are skipped; main thread.
#pragma once

struct PaintHooks {
  void (*beforePaint)() = nullptr;
  void (*afterUpload)() = nullptr;
  void (*paintedPixel)(int pixel) = nullptr;
};

extern PaintHooks paintHooks;       // set by whoever listens (the server when it starts)
extern bool recordPaintedPixels;    // the painters call paintHooks.paintedPixel while it is on
