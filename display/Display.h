// The display: the newest frame as one textured quad through the calibrated corners, the marks
// painted into the frame, the calibration targets and the border frame.
#pragma once

extern bool borderVisible;         // the b key
extern bool coloredPixelsVisible;  // the c key
extern bool vesselMarkVisible;     // the mark is refined and painted on every display
extern int vesselMarkRow;          // display-buffer row 0..1023 of the mark
extern int vesselMarkColumn;       // display-buffer column 0..511 of the mark

// Registers the GLUT callbacks and sets the fixed OpenGL state; once, after the window exists.
void SetupDisplay();
void OnDisplay();
// The display without the operator's overlays and the swap: the painted frame through the
// calibrated corners, the targets and the border.
void DrawPicture();
void OnReshape(int width, int height);
// Posts one redisplay per frame that the frame handler announced.
void OnIdle();

// The processor-side part of a display: takes over a vessel the detector found, refines and
// paints the mark, and paints the current focus zone's reference pixels into displayBuffer.
void PaintOverlays();
