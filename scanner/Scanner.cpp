/*
 * Defines the shared scanner state; the starting focusIndex 1 selects 13 mm.
 */
#include "scanner/Scanner.h"

InvisibleDialog controlHost;
short focusDepthTable[8] = {6, 13, 20, 28, 35, 45, 55, 65};
short focusIndex = 1;
bool option28Enabled = true;
