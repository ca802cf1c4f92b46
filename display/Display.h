// The display: the newest frame as one textured quad through the calibrated corners, the marks
// painted into the frame, the calibration targets and the border frame.
#pragma once

// The display's globals, main thread.
extern double imageWidth;              // frame image width, pixels (512)
extern double imageHeight;             // frame image height, pixels (1024)
extern int windowWidth;                // window size, pixels: initial size, then OnReshape's
extern int windowHeight;
extern unsigned char* displayBuffer;   // 1024 rows x 512 columns x RGB, complemented; set by main
const int kDisplayBufferBytes = 1024 * 512 * 3;

extern bool borderVisible;         // the b key
extern bool coloredPixelsVisible;  // the c key
extern bool vesselMarkVisible;     // the mark is refined and painted on every display
extern int vesselMarkRow;          // display-buffer row 0..1023 of the mark
extern int vesselMarkColumn;       // display-buffer column 0..511 of the mark

// Registers the display's GLUT callbacks and sets the fixed OpenGL state; once, after the
// window exists.
void SetupDisplay();
void OnDisplay();
// The display without the operator's overlays and the swap: the painted frame through the
// calibrated corners, the targets and the border.
void DrawPicture();
void OnReshape(int width, int height);

// The processor-side part of a display: takes over a vessel the detector found, refines and
// paints the mark, and paints the current focus zone's reference pixels into displayBuffer.
void PaintOverlays();
