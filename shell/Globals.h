// The application's global objects and shared scanner settings. All are used on the one
// thread that runs main, the GLUT callbacks and the frame event.
#pragma once

#include "platform/Win32.h"
#include "scanner/InvisibleDialog.h"

class FrameProcessor;
class RunLog;

extern InvisibleDialog controlHost;    // hosts the scanner controls, receives the frame event
extern double imageWidth;              // frame image width, pixels (512)
extern double imageHeight;             // frame image height, pixels (1024)
extern int windowWidth;                // window size, pixels: initial size, then OnReshape's
extern int windowHeight;
extern FrameProcessor* frameProcessor; // frame images, Doppler counts, detection, capture
extern RunLog* runLog;                 // the run log
// Makes the frame processor, then the run log (in that order), once; called early in main,
// never before it. Both live until the process ends.
void MakeViewerObjects();
extern unsigned char* displayBuffer;   // 1024 rows x 512 columns x RGB, complemented; set by main
extern HHOOK messageHook;              // the WH_GETMESSAGE hook that turns WM_QUIT into exit(0)

const int kDisplayBufferBytes = 1024 * 512 * 3;

extern short focusDepthTable[8];       // focus depths, mm
extern short focusIndex;               // focus zone 0..5: focus depth, TGC slider, pixel table
extern bool option28Enabled;           // sent with SetOption28; toggled by the a key

// True once start-up has read the output-image counter, so that exit may write it back.
extern bool outputImageCountLoaded;

void ExitHandler();
LRESULT GetMessageHook(int code, WPARAM wParam, LPARAM lParam);
// The path of the output-image counter file of this run's folder.
std::string OutputImageCountPath();
