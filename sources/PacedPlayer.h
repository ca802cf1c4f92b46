// The paced player every file source is (recordings, DICOM files, video files): it plays a file's
// frames at their times from the moment the viewer takes frame 0, gives them acquisition times of
// the log's clock, loops or ends after one pass, and names a file that yields no frame.
//
// A file source says only what is its own: where each frame of a pass is due (NextFrame) and how
// it is read and published (ShowFrame); the player calls them on the producer thread:
//
//   StartPass ─► NextFrame ─► (wait until due) ─► ShowFrame ─► NextFrame ... ─► kEnd ─► StartPass
//
// Pacing starts when the viewer takes frame 0 of the first pass (its window is up), so that no
// frame is lost at the start. A frame's acquisition time is the time frame 0 was handed over plus
// the frame's offset; each pass continues the times of the one before, so they run forwards like a
// live source's, across passes and midnights, at least 1 ms apart.
//
// The operator may pause it (the frame shown stays; no frame goes out) and step one frame forward
// or back while paused (PlayerCommand). A step back starts the pass again and skips to the frame
// before the one shown (NextFrame gives the frames in order; a video decodes its way there). Play
// goes on from the frame shown, paced from that moment; acquisition times keep running forwards.
#pragma once

#include "sources/SourceDevice.h"

#include <atomic>
#include <climits>
#include <mutex>
#include <string>
#include <vector>

class PacedPlayer : public SourceDevice {
 protected:
  // path names the file in the player's lines; loop: start again after the last frame, else the
  // last frame stays on the screen and the source is ended.
  PacedPlayer(std::string path, bool loop) : m_Path(std::move(path)), m_Loop(loop) {}

  enum class Step { kFrame, kUnreadable, kEnd };
  enum class Shown { kShown, kUnreadable, kNotFitted };

  // Called when the producer thread starts, before the first StartPass.
  virtual void ProducerStarts() {}
  // Puts the file at its first frame; rewind is false for the very first pass, which starts where
  // opening left the file. False, with the reason, when the file cannot be read again.
  virtual bool StartPass(bool rewind, std::string* reason) = 0;
  // The pass's next frame. kFrame: *offset is when it is due, in seconds from the pass's start
  // (never less than the frame before's). kUnreadable: it is skipped; *which names it ("frame 2",
  // "a frame") with *reason. kEnd: the pass is over; *offset is when the next pass starts, from
  // this one's start.
  virtual Step NextFrame(double* offset, std::string* which, std::string* reason) = 0;
  // Reads (if NextFrame did not), fits and publishes the frame NextFrame gave, with acquisition
  // time acquisitionTime ("hh:mm:ss.mmm"). kUnreadable with *which and *reason as NextFrame's.
  virtual Shown ShowFrame(const std::string& acquisitionTime, std::string* which, std::string* reason) = 0;
  // Frames in a pass when the file says so; 0 when it is not known before the pass ends.
  virtual long FramesPerPass() const { return 0; }

  const std::string m_Path;
  const bool m_Loop;

 private:
  void Produce() final;
  std::string CountsLine(const SourceCounts& counts) const final;
  bool Command(PlayerCommand command) final;
  bool Position(PlayerPosition* position) final;
  // Paced and paused: waits for a step or for play. False when the producer is to stop.
  bool HoldWhilePaused(int* step);
  // Starts the pass again and takes frames from NextFrame until it gives frame index (counted
  // from 0, unreadable ones too); false, with the reason, when the file cannot be read again.
  bool SeekTo(long index, double* offset, std::string* reason);
  // Counts the frame as rejected and says the first such frame.
  void Unreadable(const std::string& which, const std::string& reason);
  // The source is ended: the last frame stays on the screen until the producer is stopped.
  void End();
  // "hh:mm:ss.mmm" of acquired, at least 1 ms after the frame before's.
  std::string AcquisitionTime(std::chrono::system_clock::time_point acquired);

  // Producer thread only.
  bool m_FailureShown = false;
  long long m_LastAcquired = LLONG_MIN / 2;  // ms since 1970 of the last frame's acquisition time
  std::atomic<long> m_Pass{0};               // passes begun; read by the counts line
  long m_Index = -1;                         // in the pass: the frame NextFrame gave last

  // The operator's commands, from any thread.
  std::atomic<bool> m_Paused{false};
  std::atomic<int> m_Steps{0};  // steps asked for and not yet taken: forward above 0, back below
  // The frame shown last, for the status line.
  mutable std::mutex m_PositionMutex;
  PlayerPosition m_Position;
};

// When each frame of a recording's pass is due, in seconds from the pass's start, and the pause
// after the last frame before the next pass begins.
struct ReplaySchedule {
  std::vector<double> offsets;
  double loopPause = 0.0;
};

// How a frame's step from the frame before was taken.
enum class StepKind {
  kRecorded,  // the difference of the two times
  kNotAfter,  // its time is not after the one before (equal, earlier, not a number)
  kGap,       // a difference longer than the longest kept
};
struct FrameStep {
  double seconds = 0.0;
  StepKind kind = StepKind::kRecorded;
};
// The step from a frame recorded at before to one recorded at time: their difference, or one
// frame period when it is longer than maxGapSeconds. A time not after the one before steps by
// period when notAfterPlaysAPeriod (video, whose frames always move on, by at least 1 ms), else by
// 0 (recordings, whose frames may share a time).
FrameStep PaceStep(double before, double time, double period, double maxGapSeconds, bool notAfterPlaysAPeriod);

// From the recorded times (differences, never negative; the first frame at once), or one frame
// every 1 / framesPerSecond when the recording has no times or a time that is not a finite
// number. A gap longer than maxGapSeconds plays as one frame period. What was changed is said
// in notes (one line for the times, one for the gaps).
ReplaySchedule MakeReplaySchedule(const std::vector<double>& seconds, bool timed, double framesPerSecond,
                                  double maxGapSeconds = 5.0, std::vector<std::string>* notes = nullptr);
