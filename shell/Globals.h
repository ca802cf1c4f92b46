// The viewer's own globals: what only the viewer's start and exit use. The layers' globals are
// declared with their layer (scanner/Scanner.h, display/Display.h, processing/FrameProcessor.h,
// base/RunLog.h); main makes their objects (MakeViewerObjects) and hands them over.
#pragma once

#include "platform/Win32.h"

#include <string>

extern HHOOK messageHook;  // the WH_GETMESSAGE hook that turns WM_QUIT into exit(0); main

// True once start-up has read the output-image counter, so that exit may write it back.
extern bool outputImageCountLoaded;

void ExitHandler();
LRESULT GetMessageHook(int code, WPARAM wParam, LPARAM lParam);
// The path of the output-image counter file of this run's folder.
std::string OutputImageCountPath();
