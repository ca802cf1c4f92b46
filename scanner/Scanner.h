// The scanner's globals: the control host and the imaging settings the keys step through.
// All are used on the one thread that runs main, the GLUT callbacks and the frame event.
#pragma once

#include "scanner/InvisibleDialog.h"

extern InvisibleDialog controlHost;  // hosts the scanner controls, receives the frame event; main creates its window
extern short focusDepthTable[8];     // focus depths, mm
extern short focusIndex;             // focus zone 0..5: focus depth, TGC slider, pixel table; the arrow keys
extern bool option28Enabled;         // sent with SetOption28; toggled by the a key
