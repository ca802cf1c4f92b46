// The calibration guide, drawn by the display in screen space after the picture (never into
// the display buffer): what the current step of a calibration, a check, a measurement or the
// caliper wants and which keys do what, the last result (a solved, held or refused transform
// with its figures, a check's error) for a while, the current target ringed and every target
// numbered, the check's crosses and the caliper's points, line and reading.
#pragma once

#include "display/ScreenText.h"

#include <chrono>
#include <string>

// The guide's words now: the current step's, else the last result's while it lasts (a held
// transform's until it is kept or discarded), else "".
std::string CalibrationGuideText(std::chrono::steady_clock::time_point now);
// The words are a warning (a held or refused transform): drawn on red.
bool CalibrationGuideWarns(std::chrono::steady_clock::time_point now);

// Draws everything the guide shows, in a projection of its own, and gives the calibration the
// window's size (for its figures in pixels). scale: window pixels per glyph pixel.
void DrawCalibrationGuide(const GlyphTable& glyphs, int scale, std::chrono::steady_clock::time_point now);
