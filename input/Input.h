// Operator input: character keys, arrow and End keys, mouse presses.
#pragma once

extern bool command5Active;    // the space key sent Command5 last
extern bool valuePair31State;  // the u key's toggle

void OnKeyboard(unsigned char key, int x, int y);
void OnSpecialKey(int key, int x, int y);
void OnMouse(int button, int state, int x, int y);

void StepLeft();
void StepUp();
void StepRight();
void StepDown();
void LogTGCPositions();
void LogFocusDepth();
