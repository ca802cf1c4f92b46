// Operator input: character keys, arrow and End keys, mouse presses.
#pragma once

extern bool command5Active;    // the space key sent Command5 last
extern bool valuePair31State;  // the u key's toggle

// GLUT callbacks. Each logs the key or press first; the pointer position of a key is ignored.
void OnKeyboard(unsigned char key, int x, int y);
void OnSpecialKey(int key, int x, int y);   // arrows step; End exits with status 1
void OnMouse(int button, int state, int x, int y);

// An arrow key: moves a target or the picture by adjustStep when a calibration or measurement
// takes it; otherwise Left/Right step the current zone's TGC slider, Up/Down the focus zone.
void StepLeft();
void StepUp();
void StepRight();
void StepDown();
// Log records of the settings the scanner reports after a step.
void LogTGCPositions();
void LogFocusDepth();
