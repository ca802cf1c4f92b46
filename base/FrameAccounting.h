// The viewer's own frame accounting for one run: frames the source delivered to the frame
// event, frames whose pixels the event took, frames the source dropped before the viewer took
// them, frames drawn (buffer swaps showing a new frame), frames captured and captures failed,
// and the latency of every frame taken, from its arrival (its first byte received, or its due
// moment for a file: SourceFrame::started) to the first swap after it: the swap that shows it, or
// shows the newer frame that replaced it before it could be drawn.
//
// Fed by events: the frame event, the display's swap and the capture (which may report from
// its writer thread). Everything but the capture counts is used on the main thread.
//
// Latencies go into a fixed histogram (0.1 ms steps below 1 s, 1 ms steps below 10 s, 100 ms
// steps below 100 s, one bin above), so memory and the time a report takes stay the same
// however long the viewer runs; a percentile is the lower edge of its step.
#pragma once

#include "base/FrameEvents.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// The source's own counts of its newest device; known false when no source answers.
struct SourceFrameCounts {
  bool known = false;
  long produced = 0;
  long dropped = 0;   // replaced by a newer frame before the viewer took them
  long rejected = 0;  // not handed to the viewer at all (e.g. a frame the source could not form)
};

class FrameAccounting : public FrameListener {
 public:
  typedef std::chrono::steady_clock Clock;

  FrameAccounting();

  struct Totals {
    long delivered = 0;
    long taken = 0;
    long drawn = 0;
    long captured = 0;
    long captureFailed = 0;
    // Arrival to first swap, ms, over the frames taken and swapped since (nearest rank); -1
    // when none was.
    double latencyMedian = -1;
    double latency95 = -1;
  };

  // The frame path's events; main registers the viewer's accounting as a listener.
  // The frame event ran, whatever the frame held.
  void FrameDelivered() override { ++m_Delivered; }
  void FrameTaken(const TakenFrame& frame) override { FrameTaken(frame.arrival); }
  // A buffer swap. It draws a frame when a frame was taken since the last swap; each frame taken
  // since then has its latency to this swap (older ones were overwritten by the newest, which
  // the swap shows in their place).
  void BufferSwapped(Clock::time_point swap) override;
  // From the capture writer's thread.
  void CaptureResult(bool stored) override { stored ? FrameCaptured() : CaptureFailed(); }

  // Its pixels went to the display buffer; arrival is when this frame (not an older one it
  // replaced) was ready for the viewer.
  void FrameTaken(Clock::time_point arrival) {
    ++m_Taken;
    m_Arrivals.push_back(arrival);
    m_FrameWaiting = true;
  }
  // Safe from any thread.
  void FrameCaptured() { m_Captured.fetch_add(1, std::memory_order_relaxed); }
  void CaptureFailed() { m_CaptureFailed.fetch_add(1, std::memory_order_relaxed); }

  // Counts so far, cheap enough for every display.
  long Delivered() const { return m_Delivered; }
  long Drawn() const { return m_Drawn; }
  long CapturedCount() const { return m_Captured.load(std::memory_order_relaxed); }
  long CaptureFailedCount() const { return m_CaptureFailed.load(std::memory_order_relaxed); }
  // A frame was taken since the last swap: the next swap draws it.
  bool FrameWaiting() const { return m_FrameWaiting; }

  Totals Snapshot() const;
  // "Frames: <d> delivered, <t> taken, <s> dropped and <r> rejected by the source, <n> drawn,
  // <c> captured, <f> captures failed; arrival to screen <m> ms median, <p> ms 95th percentile".
  std::string Line(const SourceFrameCounts& source) const;

 private:
  long m_Delivered = 0;
  long m_Taken = 0;
  long m_Drawn = 0;
  std::atomic<long> m_Captured{0};
  std::atomic<long> m_CaptureFailed{0};
  bool m_FrameWaiting = false;
  std::vector<Clock::time_point> m_Arrivals;  // of the frames taken since the last swap
  std::vector<std::uint32_t> m_LatencyBins;  // drawn frames per latency step
  long m_LatencySamples = 0;
};

extern FrameAccounting frameAccounting;
