// The scanner start-up sequence against the controls' test double: calls, console, log.
#include "scanner/Scanner.h"
#include "support/RecordingControls.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// The read-out expected on the console and as the run log's messages, so each value here must
// match the answer scripted in ScriptWorkingScanner. The smoothing line ends in "= " with nothing
// after it because that answer is an empty text; trimming the trailing space would break the
// comparison.
const std::vector<std::string> kReadOut = {
    "TGCPositions (1~60)= (60, 60, 60, 60, 60, 60, 60, 60)",
    "Brightness (-80~80)= -5",
    "Contrast (100~4095)= 1000",
    "Depth (mm)         = 60",
    "Focus Depth (mm)   = 13",
    "image intensity map= Map C",
    "GetPersistence(0~7)= 3",
    "Smoothing Algorithm= ",
    "Imaging oper state = 1",
    "Exam Name          = venous",
};

// A scanner that opens, streams and reports plausible settings (an empty smoothing text).
void ScriptWorkingScanner(RecordingControls& controls, short status) {
  RecordingControl& a = *controls.automate;
  a.Answer(DISPID_OpenTT2000, VARIANT::Bool(true));
  // The status is the one answer the caller picks, since the table below branches on it: 0 and 1
  // stop the start-up, while 2, 3 and -1 let it go on.
  a.Answer(DISPID_GetTransmitterStatus, VARIANT::Short(status));
  // One standing answer serves all eight slider reads, which is why the expected TGC line repeats
  // 60 eight times.
  a.Answer(DISPID_GetTGCPosition, VARIANT::Short(60));
  a.Answer(DISPID_GetBrightness, VARIANT::Short(-5));
  a.Answer(DISPID_GetContrast, VARIANT::Short(1000));
  a.Answer(DISPID_GetDepth, VARIANT::Short(60));
  a.Answer(DISPID_GetFocusDepth, VARIANT::Short(13));
  a.Answer(DISPID_GetImageIntensityMap, VARIANT::Text("Map C"));
  a.Answer(DISPID_GetPersistence, VARIANT::Short(3));
  a.Answer(DISPID_GetSmoothingAlgorithm, VARIANT::Text(""));
  a.Answer(DISPID_GetImagingOperState, VARIANT::Short(1));
  a.Answer(DISPID_GetExamName, VARIANT::Text("venous"));
  controls.receiver->Answer(DISPID_OpenFrameReceiver, VARIANT::Bool(true));
}

// Takes the first list by value, so it can be extended and returned while kReadOut, passed as the
// second, stays unchanged for the other cases.
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One outcome of the start-up: script prepares the controls before the call, and asksStatus tells
// whether the sequence got as far as querying the transmitter status.
struct StartupCase {
  const char* name;
  std::function<void(RecordingControls&)> script;
  bool succeeds;
  std::vector<std::string> console;
  bool asksStatus;
};

TEST(ScannerStartupTest, EachOutcomeHasItsConsoleLinesAndRecords) {
  const std::string opened = "TTAutomate open successful";
  const std::string receiverOpen = "Frame Receiver open";
  const std::string transmitting = "Frame stream transmitter open and transmitting";
  // The cases follow the sequence from its earliest stop to full success, so each failure's
  // console lines are those of the steps passed plus one for the step that failed. Statuses 3 and
  // -1 succeed without the "transmitting" line, leaving two receiver lines in a row.
  const std::vector<StartupCase> cases = {
      {"scanner off", [](RecordingControls&) {}, false, {"m_TTAutomate.OpenTT2000() failed"}, false},
      {"first receiver open fails",
       [](RecordingControls& c) {
         ScriptWorkingScanner(c, 2);
         // Replaces the standing true that ScriptWorkingScanner has just set, so it must come
         // after that call.
         c.receiver->Answer(DISPID_OpenFrameReceiver, VARIANT::Bool(false));
       },
       false, {opened, "Frame Receiver open failed"}, false},
      {"transmitter not open", [](RecordingControls& c) { ScriptWorkingScanner(c, 0); }, false,
       {opened, receiverOpen, "Frame stream transmitter not open"}, true},
      {"transmitter idle", [](RecordingControls& c) { ScriptWorkingScanner(c, 1); }, false,
       {opened, receiverOpen, "Frame stream transmitter open but not transmitting"}, true},
      {"second receiver open fails",
       [](RecordingControls& c) {
         ScriptWorkingScanner(c, 2);
         // The single-use answer is taken by the first open and the standing false by the second.
         // With the false alone the start-up would stop at the first open and never ask the
         // status.
         c.receiver->AnswerOnce(DISPID_OpenFrameReceiver, VARIANT::Bool(true));
         c.receiver->Answer(DISPID_OpenFrameReceiver, VARIANT::Bool(false));
       },
       false, {opened, receiverOpen, transmitting, "Frame Receiver open failed"}, true},
      {"streaming", [](RecordingControls& c) { ScriptWorkingScanner(c, 2); }, true,
       Concat({opened, receiverOpen, transmitting, receiverOpen}, kReadOut), true},
      {"status 3 counts as success", [](RecordingControls& c) { ScriptWorkingScanner(c, 3); }, true,
       Concat({opened, receiverOpen, receiverOpen}, kReadOut), true},
      {"status -1 counts as success", [](RecordingControls& c) { ScriptWorkingScanner(c, -1); }, true,
       Concat({opened, receiverOpen, receiverOpen}, kReadOut), true},
  };
  for (const StartupCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder folder;
    RunLogToFile log(folder.Path() + "/log.txt");
    RecordingControls controls;
    c.script(controls);
    bool result;
    std::vector<std::string> console;
    {
      // The capture spans only the start-up call, and its lines are copied out before the scope
      // ends.
      ConsoleCapture capture;
      result = ScannerStartup();
      console = capture.Lines();
    }
    EXPECT_EQ(result, c.succeeds);
    EXPECT_EQ(console, c.console);
    // Only the read-out goes to the run log; the status lines are console only.
    EXPECT_EQ(log.Messages(), c.succeeds ? kReadOut : std::vector<std::string>{});
    bool asked = false;
    // The control's name is compared as well as the id because the two controls number their calls
    // separately: id 1 occurs for both automate and receiver.
    for (const ControlCall& call : controls.calls) asked |= call.control == "automate" && call.dispid == DISPID_GetTransmitterStatus;
    EXPECT_EQ(asked, c.asksStatus);
  }
}

TEST(ScannerStartupTest, SendsTheSettingsInOrder) {
  ScratchFolder folder;
  RunLogToFile log(folder.Path() + "/log.txt");
  RecordingControls controls;
  ScriptWorkingScanner(controls, 2);
  {
    ConsoleCapture quiet;
    ASSERT_TRUE(ScannerStartup());
  }
  // Each entry is the control, the call's id and its arguments. The whole list is compared, so an
  // extra, missing or reordered call fails. Sliders are set from 0 up to 7 but read back from 7
  // down to 0.
  const std::vector<std::string> expected = {
      "automate 1()", "automate 32(TTSample1,3,1048576,LIO,1)", "receiver 1(TTSample1)",
      "automate 28(1)", "automate 34()", "automate 36()", "receiver 1(TTSample1)",
      "automate 6(venous)", "automate 10(13)", "automate 31(4095,0)", "automate 38(596,578,0)",
      "automate 31(1024,1)", "automate 17(0,60)", "automate 17(1,60)", "automate 17(2,60)",
      "automate 17(3,60)", "automate 17(4,60)", "automate 17(5,60)", "automate 17(6,60)",
      "automate 17(7,60)", "automate 19()", "automate 18()", "automate 16(7)", "automate 16(6)",
      "automate 16(5)", "automate 16(4)", "automate 16(3)", "automate 16(2)", "automate 16(1)",
      "automate 16(0)", "automate 41()", "automate 42()", "automate 43()", "automate 44()",
      "automate 45()", "automate 46()", "automate 47()", "automate 48()", "automate 50()"};
  EXPECT_EQ(controls.CallStrings(), expected);
  // Records carry the corrected time stamp "MM/DD/YYYY hh:mm:ss:mmm".
  for (const std::string& line : log.Lines())
    EXPECT_TRUE(line.size() > 24 && line[2] == '/' && line[5] == '/' && line[10] == ' ' && line[13] == ':' &&
                line[19] == ':' && line[23] == ' ') << line;
}

TEST(ScannerStartupTest, OptionAndTheTGCLineFollowTheScanner) {
  ScratchFolder folder;
  RunLogToFile log(folder.Path() + "/log.txt");
  RecordingControls controls;
  ScriptWorkingScanner(controls, 2);
  // Single-use answers are matched to calls by order, not by slider number, so they are queued in
  // the order of the reads: 17 for slider 7 first, 10 for slider 0 last. The line prints from
  // slider 0, hence 10 to 17.
  for (short slider = 7; slider >= 0; --slider)
    controls.automate->AnswerOnce(DISPID_GetTGCPosition, VARIANT::Short(static_cast<short>(10 + slider)));
  option28Enabled = false;
  {
    ConsoleCapture quiet;
    ASSERT_TRUE(ScannerStartup());
  }
  // The flag outlives this test, and SendsTheSettingsInOrder expects "automate 28(1)", so it is
  // set back to true.
  option28Enabled = true;
  // Index 3 is the fourth call, after both opens and automate 32; the flag arrives as its
  // argument, 0 instead of 1.
  EXPECT_EQ(controls.CallStrings()[3], "automate 28(0)");
  EXPECT_EQ(log.Messages().front(), "TGCPositions (1~60)= (10, 11, 12, 13, 14, 15, 16, 17)");
}

}  // namespace
