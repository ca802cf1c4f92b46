// The replay source: plays a recording (a sequence file, a folder of captures, a DICOM file) or a
// video file through the scanner controls, paced by its recorded times from the moment the viewer
// takes frame 0 (PacedPlayer.h). Frames get acquisition times of the log's clock (frame 0's
// hand-over plus the recorded offset, each pass after the last), so that they only increase.
// MakeReplaySchedule (PacedPlayer.h) gives a recording's times.
//
// Settings read from the environment:
//   QUILLON_REPLAY       the recording: .mha, .mhd, .nrrd, .seq.nrrd, .nhdr, or a folder of
//                        numbered <n>.tif files (times from its log.txt capture records)
//   QUILLON_REPLAY_LOOP  start again after the last frame (default 1; 0 keeps the last frame)
//   QUILLON_FRAME_RATE   frames per second for a recording without times (default 30), or
//                        with a time that is not a finite number
//   QUILLON_REPLAY_MAX_GAP  longer gaps between recorded times play as one frame period (default 5)
#pragma once

#include "sources/PacedPlayer.h"
#include "sources/SourceDevice.h"

#include <memory>

std::shared_ptr<SourceDevice> MakeReplaySource();
