// Three screen-space overlays that tell the operator what the hidden console says: the message
// area (the last few operator lines, each for a few seconds, newest at the bottom, in the
// bottom left corner), the centred line that names what the source waits for while no frame
// has come, and the outline of the rows vessel detection counts, during a detection cycle and
// for a few seconds after its result. Main thread; drawn by DrawOperatorOverlays.
#pragma once

#include "display/ScreenText.h"

#include <chrono>
#include <string>
#include <vector>

// Takes the queued operator lines and drops the expired ones, notes a detection cycle's start
// and end; true when the screen must change.
bool UpdateScreenMessages(std::chrono::steady_clock::time_point now);
// When UpdateScreenMessages must next run: now while lines wait, else the next line's or the
// outline's end, or the next look at the waiting line before the first frame.
std::chrono::steady_clock::time_point NextScreenMessageCheck(std::chrono::steady_clock::time_point now);

// The lines shown now, oldest first.
std::vector<std::string> ShownMessages();
// The centred line before the first frame: the first refused frame's reason ("every frame
// rejected: ..."), else the recording's end without a frame, else what the source waits for, else
// "waiting for the first frame from the <name> source".
std::string WaitingLine();

// Buffer rows detection counts (its images hold the frame's first rows).
const int kDetectionRows = 512;
const int kDetectionColumns = 512;
// The outline is drawn (a cycle runs, or its result came less than its seconds ago).
bool DetectionWindowShown(std::chrono::steady_clock::time_point now);
// Its corners in window pixels (y down): buffer (row 0, column 0), (0, 512), (512, 512), (512, 0)
// through the calibrated quad of a window of width x height.
struct WindowPoint {
  double x, y;
};
std::vector<WindowPoint> DetectionWindowCorners(int width, int height);

// Drawing, under a projection of window pixels (y down); bottom is the lowest window row the
// message area may use.
void DrawMessageArea(const GlyphTable& glyphs, int scale, int bottom);
void DrawWaitingLine(const GlyphTable& glyphs, int scale);
void DrawDetectionWindow(const GlyphTable& glyphs, int scale);
