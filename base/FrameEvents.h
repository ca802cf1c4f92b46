// The frame path's events, for the layers above it: the frame event, the display and the
// capture announce what happened to a frame, and whoever needs to know (the frame accounting,
// the stale-picture watchdog, the server) listens. The listeners are registered by
// main before the first frame; the frame path never includes them.
//
//   scanner (frame event): Delivered, Taken      -> every registered FrameListener
//   display (a display):   Showing, Swapped
//   processing (capture):  CaptureResult, CaptureStored, CaptureSpanEnded
//   processing (detection): VesselMeasured
#pragma once

#include "base/FrameSpacing.h"

#include <chrono>

// Whether frames can still come from the source: a live sender connected (or a scanner or
// replay that produces), no sender connected, or a one-pass replay past its last frame.
enum class SourceLink { kProducing, kDisconnected, kEnded };

// A frame whose pixels the frame event took into the display buffer.
struct TakenFrame {
  std::chrono::steady_clock::time_point arrival;  // when the source had it ready for the viewer
  const char* acquisitionTime = "";               // "hh:mm:ss.mmm" in the run log's clock
  std::chrono::system_clock::time_point acquired{};  // the same to the source's precision; epoch: only the text
  FrameSpacing spacing;                           // of the display buffer's pixels
};

// A captured frame as its TIFF holds it: one byte per sample, rows top first.
struct StoredCapture {
  const char* path = "";  // the frame's TIFF
  long long number = 0;   // its capture number
  const unsigned char* pixels = nullptr;
  int width = 0, height = 0, samples = 1;  // samples per pixel: 1 gray, 3 RGB
  FrameSpacing spacing;                    // as the source gave it
  const char* acquisitionTime = "";        // "hh:mm:ss.mmm", as its capture record says
};

// A detection's result: the marked vessel of the frame the cycle ended on.
struct VesselMeasurement {
  unsigned long vessels = 0;  // regions found
  int column = 0, row = 0;    // the marked vessel's centre, buffer pixels
  FrameSpacing spacing;       // of the frame's pixels; unknown: no mm
  double depthMm = 0, diameterMm = 0;  // centre row's depth, diameter of a disc of its area
  const char* kind = "";      // "artery" or "vein" when a flow cycle told them apart
  const char* acquisitionTime = "";  // the frame's "hh:mm:ss.mmm", as its capture record says
  bool capturing = false;     // capture stores this frame
};

class FrameListener {
 public:
  virtual ~FrameListener() = default;
  // The frame event ran, whatever the frame held (main thread).
  virtual void FrameDelivered() {}
  // Its pixels went to the display buffer (main thread).
  virtual void FrameTaken(const TakenFrame&) {}
  // A display is about to draw a frame taken since the last swap (main thread).
  virtual void FrameShowing(std::chrono::steady_clock::time_point) {}
  // A buffer swap (main thread).
  virtual void BufferSwapped(std::chrono::steady_clock::time_point) {}
  // A captured frame was stored, or failed to be (any thread: the capture writer's).
  virtual void CaptureResult(bool) {}
  // A captured frame was stored whole (the capture writer's thread, in capture order).
  virtual void CaptureStored(const StoredCapture&) {}
  // Capture went off (the o key, or the exit), every frame of the span stored or failed (main thread).
  virtual void CaptureSpanEnded() {}
  // A detection cycle found a vessel, before the frame it ended on is captured (main thread).
  virtual void VesselMeasured(const VesselMeasurement&) {}
};

// Registers a listener for the rest of the run (main, before frames flow; not thread-safe).
void AddFrameListener(FrameListener* listener);

// The announcements, called by the frame path.
namespace frame_events {
void Delivered();
void Taken(const TakenFrame& frame);
// True from a Taken to the next Swapped: the next display shows a new frame.
bool FrameWaiting();
void Showing(std::chrono::steady_clock::time_point now);
void Swapped(std::chrono::steady_clock::time_point swap);
void CaptureResult(bool stored);
void CaptureStored(const StoredCapture& frame);
void CaptureSpanEnded();
void VesselMeasured(const VesselMeasurement& measurement);
}  // namespace frame_events
