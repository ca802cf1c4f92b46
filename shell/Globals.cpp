// The global objects, defined in one place so that static initialisation builds them in this
// order: the control host, the sizes, the frame processor, the calibration logs, the run log
// (which creates the run folder), and the application object.
#include "shell/Globals.h"
#include "calibration/CalibrationProcedure.h"
#include "processing/FrameProcessor.h"
#include "shell/RunLog.h"

InvisibleDialog controlHost;
double imageWidth = 512.0;
double imageHeight = 1024.0;
int windowWidth = 512;
int windowHeight = 1024;
FrameProcessor* frameProcessor = new FrameProcessor(512, 512);
std::ofstream coordinatesLog;
std::ofstream transformsLog;
RunLog* runLog = new RunLog;
static CWinApp application;

unsigned char* displayBuffer = nullptr;
HHOOK messageHook = nullptr;
short focusDepthTable[8] = {6, 13, 20, 28, 35, 45, 55, 65};
short focusIndex = 1;
bool option28Enabled = true;
bool outputImageCountLoaded = false;
