// The stale-picture watchdog: tells whether the picture on the screen is still live. When no
// new frame has been drawn for longer than max(4 x the median of the last 30 intervals between
// drawn frames, 0.25 s), the picture is stale: the display dims it under a banner, and the
// console and the run log get one record when it goes stale and one when frames come again.
//
// Used on the main thread, from the idle loop (Check at NextCheck) and the display (FrameDrawn
// at each swap that shows a new frame); CurrentPictureState may be read from any thread.
#pragma once

#include "base/FrameEvents.h"

#include <chrono>
#include <string>

// What the screen shows, as another program (a status message to a client, say) would report it.
enum class PictureState {
  kNoFrameYet,          // nothing drawn since start
  kFlowing,             // new frames keep coming
  kNoNewFrames,         // stale, the source still connected or producing (a stalled sender)
  kEndOfRecording,      // stale after a one-pass replay's last frame
  kSourceDisconnected,  // stale, and no sender is connected
};

// "no frame yet", "flowing", "no new frames", "end of recording", "source disconnected".
const char* PictureStateName(PictureState state);
// The state of the viewer's picture now (its watchdog's last look); safe from any thread.
PictureState CurrentPictureState();

class PictureWatchdog {
 public:
  typedef std::chrono::steady_clock Clock;

  // A buffer swap showed a new frame at when (wall: the same moment by the system clock). The
  // record to write when the picture was stale: "frames again after N.N s" (the gap); else "".
  std::string FrameDrawn(Clock::time_point when, std::chrono::system_clock::time_point wall);
  // Looks at the picture at now, the source's link telling why frames may have stopped. The
  // record to write when the picture has just gone stale: "no new frames since hh:mm:ss.mmm"
  // (the last frame's time in the run log's clock); else "".
  std::string Check(Clock::time_point now, SourceLink link);

  PictureState State() const { return m_State; }
  bool Stale() const;
  // max(4 x median of the last 30 intervals, 0.25 s). Before a second frame gives an interval,
  // 2 s, so that a slow source is not called stale between its first two frames.
  Clock::duration Threshold() const;
  // When Check must next run: the moment the picture goes stale while frames flow, the banner's
  // next refresh (twice a second) while stale, Clock::time_point::max() before the first frame.
  Clock::time_point NextCheck() const;
  // The banner over a stale picture at now: "NO NEW FRAMES — last at hh:mm:ss.mmm (N.N s ago)"
  // or "END OF RECORDING"; "" while the picture is live.
  std::string Banner(Clock::time_point now) const;

  static constexpr int kIntervals = 30;
  static constexpr auto kRefresh = std::chrono::milliseconds(500);

 private:
  void SetState(PictureState state);

  PictureState m_State = PictureState::kNoFrameYet;
  Clock::time_point m_LastDrawn;
  std::string m_LastDrawnText;  // hh:mm:ss.mmm of m_LastDrawn
  Clock::duration m_Intervals[kIntervals] = {};
  int m_IntervalCount = 0;  // up to kIntervals
  int m_NextInterval = 0;   // ring position
  Clock::time_point m_NextRefresh;
};

// The viewer's watchdog; main thread.
extern PictureWatchdog pictureWatchdog;
