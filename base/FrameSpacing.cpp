/*
 * Converts between mm per pixel and a bitmap header's whole pixels per metre, and keeps the last
 * frame's spacing and depth for other threads. Each value is copied whole under the mutex, but the
 * two are set and read by separate calls.
 */
#include "base/FrameSpacing.h"

#include <cmath>
#include <mutex>

namespace {

// The last taken frame's spacing; written by the frame event, read by anyone.
std::mutex lastSpacingMutex;
FrameSpacing lastSpacing;
FrameDepth lastDepth;

double MillimetresOf(int32_t pixelsPerMeter) {
  return pixelsPerMeter > 0 ? 1000.0 / pixelsPerMeter : 0.0;
}

}  // namespace

FrameSpacing SpacingOfBitmap(const BITMAPINFOHEADER& header) {
  FrameSpacing spacing{MillimetresOf(header.biXPelsPerMeter), MillimetresOf(header.biYPelsPerMeter)};
  return spacing.Known() ? spacing : FrameSpacing{};
}

int32_t PixelsPerMeter(double millimetres) {
  // The negated test also catches NaN, which compares false with everything.
  if (!(millimetres > 0.0)) return 0;
  const double perMetre = std::round(1000.0 / millimetres);
  // Clamped before the cast, because converting a double outside int32_t's range is undefined. The
  // low end is 1, since 0 would read back as unknown: 5000 mm rounds to 0 and is stored as 1.
  return perMetre < 1.0 ? 1 : perMetre > 2147483647.0 ? 2147483647 : static_cast<int32_t>(perMetre);
}

void SetBitmapSpacing(BITMAPINFOHEADER* header, FrameSpacing spacing) {
  const bool known = spacing.Known();
  header->biXPelsPerMeter = known ? PixelsPerMeter(spacing.x) : 0;
  header->biYPelsPerMeter = known ? PixelsPerMeter(spacing.y) : 0;
}

FrameSpacing LastFrameSpacing() {
  std::lock_guard<std::mutex> lock(lastSpacingMutex);
  return lastSpacing;
}

void SetLastFrameSpacing(FrameSpacing spacing) {
  std::lock_guard<std::mutex> lock(lastSpacingMutex);
  lastSpacing = spacing;
}

FrameDepth LastFrameDepth() {
  std::lock_guard<std::mutex> lock(lastSpacingMutex);
  return lastDepth;
}

void SetLastFrameDepth(FrameDepth depth) {
  std::lock_guard<std::mutex> lock(lastSpacingMutex);
  lastDepth = depth;
}
