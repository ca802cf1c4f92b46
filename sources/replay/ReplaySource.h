// The replay source: plays a recording (a sequence file or a folder of captures) through the
// scanner controls, paced by its recorded times from the moment the viewer takes frame 0. Frames
// get acquisition times of the log's clock (frame 0's hand-over plus the recorded offset, each
// pass after the last), so that they only increase.
//
// Settings read from the environment:
//   QUILLON_REPLAY       the recording: .mha, .mhd, .nrrd, .seq.nrrd, .nhdr, or a folder of
//                        numbered <n>.tif files (times from its log.txt capture records)
//   QUILLON_REPLAY_LOOP  start again after the last frame (default 1; 0 keeps the last frame)
//   QUILLON_FRAME_RATE   frames per second for a recording without times (default 30), or
//                        with a time that is not a finite number
//   QUILLON_REPLAY_MAX_GAP  longer gaps between recorded times play as one frame period (default 5)
#pragma once

#include "sources/SourceDevice.h"

#include <memory>
#include <string>
#include <vector>

std::shared_ptr<SourceDevice> MakeReplaySource();

// When each frame of a pass is due, in seconds from the pass's start, and the pause after the
// last frame before the next pass begins.
struct ReplaySchedule {
  std::vector<double> offsets;
  double loopPause = 0.0;
};

// From the recorded times (differences, never negative; the first frame at once), or one frame
// every 1 / framesPerSecond when the recording has no times or a time that is not a finite
// number. A gap longer than maxGapSeconds plays as one frame period. What was changed is said
// in notes (one line for the times, one for the gaps).
ReplaySchedule MakeReplaySchedule(const std::vector<double>& seconds, bool timed, double framesPerSecond,
                                  double maxGapSeconds = 5.0, std::vector<std::string>* notes = nullptr);
