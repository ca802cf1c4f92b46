/*
 * Passes each announcement to the registered listeners in registration order, on the caller's
 * thread, so a slow listener holds up the caller. Taken sets the waiting flag and Swapped clears
 * it before the listeners run, so one that asks FrameWaiting sees the new value. The pointers are
 * neither owned nor removed: a listener must outlive the last announcement.
 */
#include "base/FrameEvents.h"

#include <vector>

namespace {

// Written by main before any frame flows, read by every thread after: no lock needed.
std::vector<FrameListener*>& Listeners() {
  // Built on the first call, so registration does not depend on the order in which the files'
  // globals are initialized.
  static std::vector<FrameListener*> listeners;
  return listeners;
}

bool frameWaiting = false;  // main thread

}  // namespace

void AddFrameListener(FrameListener* listener) {
  Listeners().push_back(listener);
}

namespace frame_events {

void Delivered() {
  for (FrameListener* listener : Listeners()) listener->FrameDelivered();
}

void Taken(const TakenFrame& frame) {
  frameWaiting = true;
  for (FrameListener* listener : Listeners()) listener->FrameTaken(frame);
}

bool FrameWaiting() {
  return frameWaiting;
}

void Showing(std::chrono::steady_clock::time_point now) {
  for (FrameListener* listener : Listeners()) listener->FrameShowing(now);
}

void Swapped(std::chrono::steady_clock::time_point swap) {
  frameWaiting = false;
  for (FrameListener* listener : Listeners()) listener->BufferSwapped(swap);
}

void CaptureResult(bool stored) {
  for (FrameListener* listener : Listeners()) listener->CaptureResult(stored);
}

void CaptureStored(const StoredCapture& frame) {
  for (FrameListener* listener : Listeners()) listener->CaptureStored(frame);
}

void CaptureSpanEnded() {
  for (FrameListener* listener : Listeners()) listener->CaptureSpanEnded();
}

void VesselMeasured(const VesselMeasurement& measurement) {
  for (FrameListener* listener : Listeners()) listener->VesselMeasured(measurement);
}

}  // namespace frame_events
