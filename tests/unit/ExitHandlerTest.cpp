// The exit handler's steps and their order: the counter saved first, the scanner link closed
// (receiver, then transmitter, then scanner), the controls and the display buffer released,
// the calibration logs closed, "clean exit", and the run log closed last.
#include "shell/Globals.h"
#include "calibration/CalibrationProcedure.h"
#include "processing/FrameProcessor.h"
#include "scanner/Scanner.h"
#include "display/Display.h"
#include "base/RunLog.h"
#include "support/RecordingControls.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

TEST(ExitHandlerTest, SavesTheCounterThenClosesTheScannerLinkThenTheLogs) {
  ScratchFolder folder;
  mkdir("CalibrationLog", 0777);
  ConsoleCapture console;
  OpenCalibrationLogs();
  RecordingControls controls;
  RunLogToFile records(folder.Path() + "/log.txt");
  const std::string runFolder = runLog->m_FolderName;
  runLog->m_FolderName = folder.Path();
  const std::string counter = folder.Path() + "/outputImageCount.txt";
  outputImageCountLoaded = true;
  frameProcessor->m_OutputImageCount = 17;
  displayBuffer = new unsigned char[kDisplayBufferBytes];
  controlHost.m_DisplayBuffer = displayBuffer;

  // Each close call notes what had already happened when it came.
  std::vector<std::string> seen;
  const auto note = [&](const std::string& control) {
    return [&seen, &counter, control](DISPID dispid, const std::vector<VARIANT>&) {
      struct stat info;
      seen.push_back(control + " " + std::to_string(dispid) + (stat(counter.c_str(), &info) == 0 ? " counter saved" : "") +
                     (coordinatesLog.is_open() ? "" : " logs closed"));
      return VARIANT::Bool(true);
    };
  };
  controls.automate->m_Handler = note("automate");
  controls.receiver->m_Handler = note("receiver");

  ExitHandler();
  runLog->m_FolderName = runFolder;
  outputImageCountLoaded = false;

  EXPECT_EQ(controls.CallStrings(), (std::vector<std::string>{"receiver 2()", "automate 35()", "automate 2()"}));
  EXPECT_EQ(seen, (std::vector<std::string>{"receiver 2 counter saved", "automate 35 counter saved", "automate 2 counter saved"}));
  EXPECT_EQ(FileText(counter), "17");
  EXPECT_EQ(controlHost.GetSafeHwnd(), nullptr);
  EXPECT_EQ(displayBuffer, nullptr);
  EXPECT_EQ(controlHost.m_DisplayBuffer, nullptr);
  EXPECT_FALSE(coordinatesLog.is_open());
  EXPECT_FALSE(transformsLog.is_open());
  for (const char* log : {"CalibrationLog/coordinates.log", "CalibrationLog/transforms.log"})
    EXPECT_EQ(FileText(log), "-----\n") << log;
  ASSERT_FALSE(console.Lines().empty());
  EXPECT_EQ(console.Lines().back(), "clean exit");
  EXPECT_FALSE(runLog->m_Stream.is_open());
}

}  // namespace
