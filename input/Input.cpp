// PLACEHOLDER: replaced by the input handlers.
#include "input/Input.h"
// Keyboard.cpp also defines both flags and OnKeyboard, so linking it together with this file gives
// duplicate definitions.
bool command5Active = false; bool valuePair31State = false;
void OnKeyboard(unsigned char, int, int) {} void OnSpecialKey(int, int, int) {} void OnMouse(int, int, int, int) {}
void StepLeft() {} void StepUp() {} void StepRight() {} void StepDown() {} void LogTGCPositions() {} void LogFocusDepth() {}
