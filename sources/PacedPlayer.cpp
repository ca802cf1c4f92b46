#include "sources/PacedPlayer.h"

#include "base/OperatorLine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

void PacedPlayer::Produce() {
  using Clock = std::chrono::steady_clock;
  // Offsets to the microsecond, so that times a whole number of ms apart stay so. They are
  // finite and at most QUILLON_REPLAY_MAX_GAP apart; a pass of more than 30 years is still kept
  // within what the clock can count.
  auto seconds = [](double value) {
    return std::chrono::round<std::chrono::microseconds>(std::chrono::duration<double>(std::min(value, 1e9)));
  };
  ProducerStarts();
  Clock::time_point passStart = Clock::now();
  std::chrono::system_clock::time_point acquiredStart = std::chrono::system_clock::now();
  bool paced = false;  // frame 0 has been taken (or could not be shown): pacing runs
  SetLink(SourceLink::kProducing);
  for (;;) {
    std::string reason;
    if (!StartPass(m_Pass > 0, &reason)) {
      if (!StopRequested()) Announce("Replay source: " + m_Path + " cannot be read again (" + reason + ")");
      End();
      return;
    }
    ++m_Pass;
    m_Index = -1;
    long shown = 0;
    long lastShown = -1;  // the index of the pass's frame shown last
    std::string fault;  // why the pass's first frame that was not shown was not
    double nextPass = 0;
    for (;;) {
      double offset = 0;
      std::string which;
      Clock::time_point start = Clock::now();  // the frame's decode begins (NextFrame may read it)
      Step step = NextFrame(&offset, &which, &reason);
      if (StopRequested()) return;
      if (step != Step::kEnd) ++m_Index;
      if (step == Step::kEnd) {
        nextPass = offset;
        break;
      }
      if (step == Step::kUnreadable) {
        Unreadable(which, reason);
        if (fault.empty()) fault = reason;
        continue;
      }
      if (paced) {
        // Paused: the frame NextFrame gave is shown at the next step forward; a step back goes
        // to the one before the frame shown; play goes on from here at once.
        bool held = false;
        for (;;) {
          const Clock::time_point due = passStart + seconds(offset);
          if (!m_Paused && !WaitUntil(due, [this] { return m_Paused.load(); })) return;
          if (!m_Paused) break;
          held = true;
          int direction = 0;
          if (!HoldWhilePaused(&direction)) return;
          if (direction == 0) {
            // Play: paced from now, the frame at hand first.
            passStart = Clock::now() - seconds(offset);
            acquiredStart = std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(seconds(offset));
            break;
          }
          if (direction < 0) {
            step = SeekTo(std::max(0L, lastShown - 1), &offset, &reason) ? Step::kFrame : Step::kEnd;
            if (StopRequested()) return;
            if (step == Step::kEnd) {
              Announce("Replay source: " + m_Path + " cannot be read again (" + reason + ")");
              End();
              return;
            }
          }
          break;
        }
        // Once paced, a frame's latency starts at its due moment (its decode may come before, in
        // NextFrame, or after): a slow decode shows as late frames. A frame the operator stepped
        // to starts when it was asked for.
        const Clock::time_point due = passStart + seconds(offset);
        start = held ? Clock::now() : due;
        if (!held) {
          // Late by more than a second (a stalled machine or a slow disk): go on from now, no burst.
          const Clock::duration late = Clock::now() - due;
          if (late > std::chrono::seconds(1)) {
            passStart += late;
            acquiredStart += std::chrono::duration_cast<std::chrono::system_clock::duration>(late);
          }
        }
      } else {
        acquiredStart = std::chrono::system_clock::now();
      }
      SetNextFrameStart(start);
      const long long lastAcquired = m_LastAcquired;
      const Shown result = ShowFrame(AcquisitionTime(acquiredStart + seconds(offset)), &which, &reason);
      if (result == Shown::kShown) {
        ++shown;
        lastShown = m_Index;
        std::lock_guard<std::mutex> lock(m_PositionMutex);
        m_Position.frame = m_Index;
        m_Position.frames = FramesPerPass();
        m_Position.seconds = offset;
      } else {
        m_LastAcquired = lastAcquired;  // no frame went out with that time
        if (result == Shown::kUnreadable) {
          Unreadable(which, reason);
          if (fault.empty()) fault = reason;
        } else {
          CountRejected();
          NoteRefusal("Replay source", reason);
          if (fault.empty()) fault = "its frames cannot be placed on the screen";
        }
      }
      if (!paced) {
        if (result == Shown::kShown && !WaitUntilTaken()) return;
        passStart = Clock::now();
        paced = true;
      }
    }
    if (shown == 0) {
      // A pass without a frame would only start again at once.
      if (fault.empty()) fault = "it ends before its first whole frame";
      const std::string line = "Replay source: " + m_Path + " yields no frame to show (" + fault + "); the replay ends";
      SetSourceEnded(line);
      Announce(line);
      End();
      return;
    }
    if (!m_Loop) {
      End();
      return;
    }
    passStart += seconds(nextPass);
    acquiredStart += seconds(nextPass);
  }
}

bool PacedPlayer::HoldWhilePaused(int* direction) {
  if (!WaitUntil(std::chrono::steady_clock::time_point::max(),
                 [this] { return !m_Paused.load() || m_Steps.load() != 0; }))
    return false;
  // One step at a time; further ones wait for the next frame.
  int steps = m_Steps.load();
  while (steps != 0 && !m_Steps.compare_exchange_weak(steps, steps > 0 ? steps - 1 : steps + 1)) {
  }
  *direction = steps > 0 ? 1 : steps < 0 ? -1 : 0;
  return true;
}

bool PacedPlayer::SeekTo(long index, double* offset, std::string* reason) {
  if (!StartPass(true, reason)) return false;
  m_Index = -1;
  std::string which;
  while (m_Index < index) {
    const Step step = NextFrame(offset, &which, reason);
    if (StopRequested()) return false;
    if (step == Step::kEnd) {
      *reason = "it ends before frame " + std::to_string(index);
      return false;
    }
    ++m_Index;
  }
  return true;
}

bool PacedPlayer::Command(PlayerCommand command) {
  switch (command) {
    case PlayerCommand::kPauseOrPlay:
      m_Steps = 0;
      m_Paused = !m_Paused;
      break;
    case PlayerCommand::kStepBack:
      m_Paused = true;
      --m_Steps;
      break;
    case PlayerCommand::kStepForward:
      m_Paused = true;
      ++m_Steps;
      break;
  }
  WakeProducer();
  return true;
}

bool PacedPlayer::Position(PlayerPosition* position) {
  std::lock_guard<std::mutex> lock(m_PositionMutex);
  *position = m_Position;
  position->paused = m_Paused;
  return true;
}

std::string PacedPlayer::CountsLine(const SourceCounts& counts) const {
  return "Replay source: " + std::to_string(counts.produced) + " frames, " + std::to_string(counts.dropped) +
         " dropped, loop " + std::to_string(m_Pass.load());
}

void PacedPlayer::Unreadable(const std::string& which, const std::string& reason) {
  if (StopRequested()) return;  // a read given up for the stop is no fault of the frame
  CountRejected();
  if (!m_FailureShown)
    Announce("Replay source: " + which + " of " + m_Path + " cannot be read (" + reason +
             "); such frames are counted as rejected and skipped");
  m_FailureShown = true;
}

void PacedPlayer::End() {
  SetLink(SourceLink::kEnded);
  while (WaitUntil(std::chrono::steady_clock::now() + std::chrono::hours(1))) {
  }
}

std::string PacedPlayer::AcquisitionTime(std::chrono::system_clock::time_point acquired) {
  // Times are given to the millisecond: frames less than 1 ms apart (or at one time) still get
  // increasing times.
  const long long milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(acquired.time_since_epoch()).count();
  m_LastAcquired = std::max(milliseconds, m_LastAcquired + 1);
  return AcquisitionTimeText(std::chrono::system_clock::time_point(std::chrono::milliseconds(m_LastAcquired)));
}

FrameStep PaceStep(double before, double time, double period, double maxGapSeconds, bool notAfterPlaysAPeriod) {
  const double difference = time - before;
  if (notAfterPlaysAPeriod) {
    // Less than 1 ms (to within rounding) is no step of a video: none is played faster than 1000
    // frames a second, and times closer than that carry none (a muxer's stand-in for a zero time).
    if (!(difference >= 0.999e-3)) return {period, StepKind::kNotAfter};
  } else if (!(difference > 0)) {
    return {0.0, StepKind::kNotAfter};
  }
  if (!(difference <= maxGapSeconds)) return {period, StepKind::kGap};  // also a difference too large for a double
  return {difference, StepKind::kRecorded};
}

ReplaySchedule MakeReplaySchedule(const std::vector<double>& seconds, bool timed, double framesPerSecond,
                                  double maxGapSeconds, std::vector<std::string>* notes) {
  ReplaySchedule schedule;
  const double period = 1.0 / std::max(1e-3, framesPerSecond);
  char line[256];
  for (size_t i = 0; timed && i < seconds.size(); ++i)
    if (!std::isfinite(seconds[i])) {
      timed = false;
      snprintf(line, sizeof line,
               "Replay source: the time of frame %zu (%g) is not a finite number; the recording plays at %g frames "
               "per second (QUILLON_FRAME_RATE)",
               i, seconds[i], framesPerSecond);
      if (notes) notes->push_back(line);
    }
  schedule.offsets.resize(seconds.size());
  long shortened = 0;
  size_t firstShortened = 0;
  double firstGap = 0;
  for (size_t i = 1; i < seconds.size(); ++i) {
    double step = period;
    if (timed) {
      const FrameStep paced = PaceStep(seconds[i - 1], seconds[i], period, maxGapSeconds, false);
      if (paced.kind == StepKind::kGap && shortened++ == 0) firstShortened = i, firstGap = seconds[i] - seconds[i - 1];
      step = paced.seconds;
    }
    schedule.offsets[i] = schedule.offsets[i - 1] + step;
  }
  if (shortened && notes) {
    snprintf(line, sizeof line,
             "Replay source: %ld gap%s longer than %g s (QUILLON_REPLAY_MAX_GAP) play%s as one frame period; the first, "
             "%g s, before frame %zu",
             shortened, shortened == 1 ? "" : "s", maxGapSeconds, shortened == 1 ? "s" : "", firstGap, firstShortened);
    notes->push_back(line);
  }
  // Between passes: the recording's mean frame period.
  schedule.loopPause = period;
  if (timed && seconds.size() >= 2 && schedule.offsets.back() > 0)
    schedule.loopPause = schedule.offsets.back() / static_cast<double>(seconds.size() - 1);
  return schedule;
}
