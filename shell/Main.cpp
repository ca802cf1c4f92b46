// The viewer's entry point: brings up the framework and the scanner, then hands the one thread
// to the GLUT main loop. Every way out goes through exit and so through ExitHandler.
#include "shell/Globals.h"
#include "calibration/CalibrationProcedure.h"
#include "display/Display.h"
#include "display/OperatorOverlays.h"
#include "platform/ItkThreads.h"
#include "platform/GlutPump.h"
#include "platform/MessagePump.h"
#include "processing/ColoredPixels.h"
#include "processing/FrameProcessor.h"
#include "shell/CommandLine.h"
#include "shell/MainLoop.h"
#include "shell/FrameReport.h"
#include "scanner/Scanner.h"
#include "base/RunLog.h"
#include "server/FrameServing.h"
#include "sources/Sources.h"

#include <GL/freeglut.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>

namespace {

// Run by the loader before any library's initializer and every static object: a quit signal
// that comes while they are set up is held until main has the handler, then ends the viewer
// cleanly. Only a signal during exec and the loader's mapping can still end it by the signal.
void HoldSignalsFirst(int, char**, char**) {
  HoldQuitSignals();
}
__attribute__((section(".preinit_array"), used)) void (*const holdSignalsFirst)(int, char**, char**) = HoldSignalsFirst;

const char* programName = "quillon";

// GLUT's own report of a failure in glutInit, as GLUT writes it, followed by what to do when
// the failure is a missing display; then the exit that GLUT would take.
void OnGlutInitError(const char* format, va_list arguments) {
  fprintf(stderr, "freeglut (%s): ", programName);
  vfprintf(stderr, format, arguments);
  fprintf(stderr, "\n");
  if (std::strstr(format, "failed to open display")) std::cout << NoDisplayLine(getenv("DISPLAY")) << std::endl;
  exit(1);
}

}  // namespace

// A start that fails (the scanner or source could not start) ends with this code, as --help says.
constexpr int kFailedStartExitCode = 3;

int main(int argc, char** argv) {
  InstallQuitSignals();  // first: lets in the quit signals held since the loader
  UseItkPlatformThreads();
  if (AnswerCommandLine(argc, argv, std::cout)) return 0;
  MakeViewerObjects();
  if (argc > 0) programName = argv[0];
  if (!AfxWinInit(GetModuleHandleA(nullptr), nullptr, GetCommandLineA(), SW_HIDE)) {
    std::cerr << "Fatal Error: MFC initialization failed" << std::endl;
    return 1;
  }
  AfxOleInit();
  AfxEnableControlContainer();
  CoInitialize(nullptr);
  frameProcessor->SetRunLog(runLog);
  SetControlCreator(CreateConfiguredSourceControl);
  RegisterFrameListeners();
  controlHost.Create(IDD_INVISIBLE_DIALOG, nullptr);

  displayBuffer = new (std::nothrow) unsigned char[kDisplayBufferBytes];
  if (!displayBuffer) {
    std::cout << "Unable to allocate the display buffer (" << kDisplayBufferBytes << " bytes)" << std::endl;
    atexit(ExitHandler);
    return kFailedStartExitCode;
  }
  controlHost.m_DisplayBuffer = displayBuffer;
  controlHost.m_FrameProcessor = frameProcessor;
  controlHost.m_NewFrame = false;
  atexit(ExitHandler);
  messageHook = SetWindowsHookExA(WH_GETMESSAGE, GetMessageHook, nullptr, GetCurrentThreadId());

  if (!ScannerStartup()) return kFailedStartExitCode;

  glutInitWindowPosition(0, 0);
  glutInitWindowSize(windowWidth, windowHeight);
  glutInitErrorFunc(OnGlutInitError);
  glutInit(&argc, argv);
  glutInitErrorFunc(nullptr);
  glutInitDisplayMode(GLUT_DOUBLE);
  glutCreateWindow("Quillon(TM)");

  LoadCalibration();
  OpenCalibrationLogs();
  LoadColoredPixels();
  frameProcessor->SetOutputImageCount(ReadCountFile(OutputImageCountPath().c_str()));
  outputImageCountLoaded = true;
  frameProcessor->StartCaptureWriter();  // frames go to disk without holding up the frame event

  SetupDisplay();
  SetupMainLoop();
  glutFullScreen();
  StartGlutMessagePump();  // scanner events reach the viewer from within the GLUT loop
  StartPeriodicFrameReport();
  SetUpOperatorOverlays();
  StartFrameServing();  // after everything a served frame needs
  glutMainLoop();
  return 0;
}
