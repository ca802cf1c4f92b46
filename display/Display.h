// The display: the newest frame as one textured quad through the calibrated corners, the marks
// painted into the frame, the calibration targets and the border frame.
#pragma once

extern bool borderVisible;         // the b key
extern bool coloredPixelsVisible;  // the c key
extern bool vesselMarkVisible;     // the mark is refined and painted on every display
extern int vesselMarkRow;          // display-buffer row 0..1023 of the mark
extern int vesselMarkColumn;       // display-buffer column 0..511 of the mark

void SetupDisplay();
void OnDisplay();
void OnReshape(int width, int height);
void OnIdle();
