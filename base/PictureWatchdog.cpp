/*
 * Judges whether the picture is live by holding the time since the last drawn frame against a
 * threshold learnt from recent intervals. FrameDrawn stores the intervals and sets the state to
 * flowing; Check moves it to a stale state, which only FrameDrawn ends. Both return text just when
 * the picture changes between live and stale, for the caller to write. The caller runs Check again
 * at the time NextCheck gives.
 */
#include "base/PictureWatchdog.h"
#include "base/Clock.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

PictureWatchdog pictureWatchdog;

namespace {

// A copy of the watchdog's state for other threads, since m_State itself is a plain field without
// a lock.
std::atomic<PictureState> publishedState{PictureState::kNoFrameYet};

const auto kFloor = std::chrono::milliseconds(250);
const auto kBeforeSecondFrame = std::chrono::seconds(2);

double Seconds(PictureWatchdog::Clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

}  // namespace

const char* PictureStateName(PictureState state) {
  switch (state) {
    case PictureState::kNoFrameYet: return "no frame yet";
    case PictureState::kFlowing: return "flowing";
    case PictureState::kNoNewFrames: return "no new frames";
    case PictureState::kEndOfRecording: return "end of recording";
    case PictureState::kSourceDisconnected: return "source disconnected";
  }
  return "?";
}

PictureState CurrentPictureState() {
  return publishedState.load(std::memory_order_relaxed);
}

void PictureWatchdog::SetState(PictureState state) {
  m_State = state;
  // Only the viewer's own watchdog speaks for the screen.
  if (this == &pictureWatchdog) publishedState.store(state, std::memory_order_relaxed);
}

bool PictureWatchdog::Stale() const {
  // Lists the states that are not stale, so a value added to PictureState counts as stale until it
  // is named here.
  return m_State != PictureState::kNoFrameYet && m_State != PictureState::kFlowing;
}

std::string PictureWatchdog::FrameDrawn(Clock::time_point when, std::chrono::system_clock::time_point wall) {
  std::string record;
  if (Stale()) {
    char text[64];
    snprintf(text, sizeof text, "frames again after %.1f s", Seconds(when - m_LastDrawn));
    record = text;
  } else if (m_State == PictureState::kFlowing) {
    // The gap of a stall says nothing of the source's pace: the intervals before it stay.
    m_Intervals[m_NextInterval] = when - m_LastDrawn;
    // Once 30 intervals are held, the next one overwrites the oldest.
    m_NextInterval = (m_NextInterval + 1) % kIntervals;
    m_IntervalCount = std::min(m_IntervalCount + 1, kIntervals);
  }
  m_LastDrawn = when;
  m_LastDrawnText = AcquisitionTimeText(wall);
  SetState(PictureState::kFlowing);
  return record;
}

PictureWatchdog::Clock::duration PictureWatchdog::Threshold() const {
  if (m_IntervalCount == 0) return kBeforeSecondFrame;
  // Works on a copy because nth_element reorders its range, which would spoil the ring's order
  // from oldest to newest.
  Clock::duration sorted[kIntervals];
  std::copy(m_Intervals, m_Intervals + m_IntervalCount, sorted);
  // The upper median of an even count: a source that alternates two paces is judged by the slower.
  Clock::duration* middle = sorted + m_IntervalCount / 2;
  std::nth_element(sorted, middle, sorted + m_IntervalCount);
  // Intervals of 40, 40, 100 and 100 ms have their middle at index 2, so the threshold is 400 ms;
  // a steady 40 ms gives 160 ms, raised to the 250 ms floor.
  return std::max<Clock::duration>(4 * *middle, kFloor);
}

std::string PictureWatchdog::Check(Clock::time_point now, SourceLink link) {
  if (m_State == PictureState::kNoFrameYet) return "";
  const bool wasStale = Stale();
  // A picture already stale skips the threshold and goes on to the switch, so a sender that
  // disconnects during a stall still changes the state, without a second record.
  if (!wasStale && now - m_LastDrawn <= Threshold()) return "";
  switch (link) {
    case SourceLink::kProducing: SetState(PictureState::kNoNewFrames); break;
    case SourceLink::kDisconnected: SetState(PictureState::kSourceDisconnected); break;
    case SourceLink::kEnded: SetState(PictureState::kEndOfRecording); break;
  }
  // Refreshes fall every half second from the moment the picture went stale.
  if (!wasStale) m_NextRefresh = now;
  while (m_NextRefresh <= now) m_NextRefresh += kRefresh;
  return wasStale ? "" : "no new frames since " + m_LastDrawnText;
}

PictureWatchdog::Clock::time_point PictureWatchdog::NextCheck() const {
  if (m_State == PictureState::kNoFrameYet) return Clock::time_point::max();
  // Check has moved this past its own now in half-second steps: a Check 1.2 s after the picture
  // went stale leaves it at 1.5 s.
  if (Stale()) return m_NextRefresh;
  // Check still calls the picture live exactly at the threshold, so the extra millisecond makes
  // the next look fall beyond it.
  return m_LastDrawn + Threshold() + std::chrono::milliseconds(1);
}

std::string PictureWatchdog::Banner(Clock::time_point now) const {
  if (!Stale()) return "";
  if (m_State == PictureState::kEndOfRecording) return "END OF RECORDING";
  char text[96];
  snprintf(text, sizeof text, "NO NEW FRAMES \xE2\x80\x94 last at %s (%.1f s ago)", m_LastDrawnText.c_str(),
           Seconds(now - m_LastDrawn));
  return text;
}
