// The global objects, defined in one place. Static initialisation builds the control host, the
// sizes, the calibration logs and the application object; the frame processor (ITK images and
// writers) and the run log (which creates the run folder) are made by MakeViewerObjects in main.
#include "shell/Globals.h"
#include "calibration/CalibrationProcedure.h"
#include "platform/ItkThreads.h"
#include "processing/FrameProcessor.h"
#include "shell/RunLog.h"

InvisibleDialog controlHost;
double imageWidth = 512.0;
double imageHeight = 1024.0;
int windowWidth = 512;
int windowHeight = 1024;
FrameProcessor* frameProcessor = nullptr;
std::ofstream coordinatesLog;
std::ofstream transformsLog;
RunLog* runLog = nullptr;
static CWinApp application;

void MakeViewerObjects() {
  UseItkPlatformThreads();
  if (!frameProcessor) frameProcessor = new FrameProcessor(512, 512);
  if (!runLog) runLog = new RunLog;
}

unsigned char* displayBuffer = nullptr;
HHOOK messageHook = nullptr;
short focusDepthTable[8] = {6, 13, 20, 28, 35, 45, 55, 65};
short focusIndex = 1;
bool option28Enabled = true;
bool outputImageCountLoaded = false;
