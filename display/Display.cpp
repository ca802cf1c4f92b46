// PLACEHOLDER: replaced by the display.
#include "display/Display.h"
bool borderVisible = true; bool coloredPixelsVisible = true; bool vesselMarkVisible = true;
int vesselMarkRow = 0; int vesselMarkColumn = 0;
void SetupDisplay() {} void OnDisplay() {} void OnReshape(int, int) {} void OnIdle() {}
