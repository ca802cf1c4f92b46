// The way out: the exit handler that every exit runs once, and the message hook that turns
// WM_QUIT into an orderly exit.
#include "shell/Globals.h"
#include "calibration/CalibrationProcedure.h"
#include "processing/FrameProcessor.h"
#include "shell/FrameReport.h"
#include "shell/MainLoop.h"
#include "scanner/Scanner.h"
#include "display/Display.h"
#include "base/RunLog.h"
#include "server/FrameServing.h"

#include <cstdlib>
#include <iostream>

std::string OutputImageCountPath() {
  return runLog->m_FolderName + "/outputImageCount.txt";
}

void ExitHandler() {
  // Frames still queued for the disk are stored (or fail) before the counter is saved.
  frameProcessor->WaitForCaptures();
  StopCaptureRecord();
  if (outputImageCountLoaded &&
      !WriteCountFile(OutputImageCountPath().c_str(), frameProcessor->m_OutputImageCount))
    std::cout << "Unable to open outputImageCount.txt for writing" << std::endl;
  // The run's frame counts, while the source still answers for its own.
  if (outputImageCountLoaded) ReportFrameAccounting();
  controlHost.m_TTFrameReceiver.CloseFrameReceiver();
  controlHost.m_TTAutomate.StopTransmitting();
  controlHost.m_TTAutomate.CloseTT2000();
  controlHost.DestroyWindow();
  CoUninitialize();
  StopFrameServing();  // gives back main's display buffer
  delete[] displayBuffer;
  displayBuffer = nullptr;
  controlHost.m_DisplayBuffer = nullptr;
  CloseCalibrationLogs();
  std::cout << "clean exit" << std::endl;
  runLog->m_Stream.close();
}

LRESULT GetMessageHook(int code, WPARAM wParam, LPARAM lParam) {
  const MSG* message = reinterpret_cast<const MSG*>(lParam);
  if (message->message == WM_QUIT) {
    UnhookWindowsHookEx(messageHook);
    exit(0);
  }
  return CallNextHookEx(messageHook, code, wParam, lParam);
}
