// The viewer's frame accounting: counts and latencies from scripted event sequences, and the
// counts the real frame event and capture give for a scripted source (good frames, frames
// it must not take, captures that fail), read from the line the viewer prints.
#include "display/Display.h"
#include "platform/MessagePump.h"
#include "processing/FrameProcessor.h"
#include "base/FrameAccounting.h"
#include "support/RecordingControls.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <vector>

namespace {

typedef FrameAccounting::Clock Clock;

Clock::time_point At(double ms) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms)));
}

TEST(FrameAccountingTest, ScriptedEventsGiveExactCountsAndLatencies) {
  // Events: 't' frame taken at ms, 's' buffer swap at ms, 'd' delivered but not taken.
  struct Event {
    char kind;
    double ms;
  };
  struct Case {
    const char* what;
    std::vector<Event> events;
    long delivered, taken, drawn;
    double median, p95;
  };
  const Case cases[] = {
      {"nothing arrived", {{'s', 5}}, 0, 0, 0, -1, -1},
      {"one frame, one swap", {{'t', 10}, {'s', 30}}, 1, 1, 1, 20, 20},
      {"a swap without a new frame (an expose) draws nothing",
       {{'t', 0}, {'s', 12}, {'s', 40}, {'s', 50}}, 1, 1, 1, 12, 12},
      {"two frames before one swap: the newer is shown, the older is timed to that swap too",
       {{'t', 0}, {'t', 16}, {'s', 25}}, 2, 2, 1, 9, 25},
      {"frames replaced before a late swap make its 95th percentile",
       {{'t', 0}, {'s', 5}, {'t', 10}, {'t', 20}, {'t', 30}, {'s', 70}}, 4, 4, 2, 40, 60},
      {"frames that were not taken count as delivered only",
       {{'d', 0}, {'t', 10}, {'d', 20}, {'s', 22}}, 3, 1, 1, 12, 12},
      {"latencies 1..20 ms: nearest-rank median 10, 95th 19",
       [] {
         std::vector<Event> events;
         for (int k = 20; k >= 1; --k) {  // out of order on purpose
           events.push_back({'t', 100.0 * k});
           events.push_back({'s', 100.0 * k + k});
         }
         return events;
       }(),
       20, 20, 20, 10, 19},
  };
  for (const Case& c : cases) {
    FrameAccounting accounting;
    for (const Event& event : c.events) {
      if (event.kind != 's') accounting.FrameDelivered();
      if (event.kind == 't') accounting.FrameTaken(At(event.ms));
      if (event.kind == 's') accounting.BufferSwapped(At(event.ms));
    }
    const FrameAccounting::Totals totals = accounting.Snapshot();
    EXPECT_EQ(totals.delivered, c.delivered) << c.what;
    EXPECT_EQ(totals.taken, c.taken) << c.what;
    EXPECT_EQ(totals.drawn, c.drawn) << c.what;
    EXPECT_NEAR(totals.latencyMedian, c.median, 1e-3) << c.what;
    EXPECT_NEAR(totals.latency95, c.p95, 1e-3) << c.what;
  }
}

TEST(FrameAccountingTest, TheLineGivesEveryCount) {
  FrameAccounting accounting;
  for (int k = 0; k < 4; ++k) {
    accounting.FrameDelivered();
    accounting.FrameTaken(At(100 * k));
    if (k % 2) accounting.BufferSwapped(At(100 * k + 25.25));
  }
  accounting.FrameDelivered();
  for (int k = 0; k < 3; ++k) accounting.FrameCaptured();
  accounting.CaptureFailed();
  SourceFrameCounts source;
  source.known = true;
  source.produced = 9;
  source.dropped = 4;
  source.rejected = 1;
  EXPECT_EQ(accounting.Line(source),
            "Frames: 5 delivered, 4 taken, 4 dropped and 1 rejected by the source, 2 drawn, 3 captured, 1 captures failed; "
            "arrival to screen 25.2 ms median, 125.2 ms 95th percentile");
  EXPECT_EQ(FrameAccounting().Line(SourceFrameCounts{}),
            "Frames: 0 delivered, 0 taken, unknown dropped and unknown rejected by the source, 0 drawn, 0 captured, 0 captures failed; "
            "arrival to screen no frame drawn");
}

// A frame as the receiver hands it over: header + palette, and the pixel rows.
struct Frame {
  std::vector<unsigned char> info = std::vector<unsigned char>(40 + 256 * 4, 0);
  std::vector<unsigned char> bits;
  Frame(int width, int bitCount, unsigned char value) {
    BITMAPINFOHEADER header{};
    header.biSize = 40;
    header.biWidth = width;
    header.biHeight = 1024;
    header.biBitCount = static_cast<uint16_t>(bitCount);
    std::memcpy(info.data(), &header, 40);
    for (int k = 0; k < 256; ++k) info[40 + 4 * k] = info[41 + 4 * k] = info[42 + 4 * k] = static_cast<unsigned char>(k);
    bits.assign(static_cast<size_t>(width) * 1024 * (bitCount / 8), value);
  }
};

// The scripted source fires its events through the control site, so frames reach the frame
// event through the message queue, as the scanner's do.
class ScriptedSource {
 public:
  ScriptedSource() {
    controlHost.m_DisplayBuffer = m_Buffer.data();
    controlHost.m_FrameProcessor = frameProcessor;
  }
  // Delivers one frame (null: a frame the receiver cannot hand over) and returns when the
  // frame event has run.
  void Deliver(const Frame* frame) {
    const long info = frame ? reinterpret_cast<long>(frame->info.data()) : 0;
    const long bits = frame ? reinterpret_cast<long>(frame->bits.data()) : 0;
    m_Controls.receiver->Answer(DISPID_GetFrameBitmapInfo, VARIANT::Long(info));
    m_Controls.receiver->Answer(DISPID_GetFrameBits, VARIANT::Long(bits));
    m_Controls.receiver->Answer(DISPID_GetFrameAcquisitionTime, VARIANT::Text("10:00:00.000"));
    m_Controls.receiver->m_Site->FireEvent(DISPID_FrameArrived);
    PumpThreadMessages(0);
  }

 private:
  RecordingControls m_Controls;
  std::vector<unsigned char> m_Buffer = std::vector<unsigned char>(kDisplayBufferBytes);
};

TEST(FrameAccountingTest, TheFrameEventAndCaptureCountAScriptedSource) {
  ScratchFolder folder;
  RunLogToFile log(folder.Path() + "/log.txt");
  const char* const savedFolder = frameProcessor->m_OutputFolder;
  const std::string runFolder = folder.Path() + "/run";
  mkdir(runFolder.c_str(), 0777);
  frameProcessor->m_OutputFolder = runFolder.c_str();
  frameProcessor->m_DetectVessels = false;

  const Frame good(640, 8, 3), colour16(640, 16, 3), narrow(540, 8, 3);
  ScriptedSource source;
  const FrameAccounting::Totals before = frameAccounting.Snapshot();
  // Capture on: two good frames are written; the 16-bit, narrow and missing frames are
  // delivered but not taken, so nothing of theirs is captured.
  frameProcessor->m_SaveFrames = true;
  for (const Frame* frame : {&good, &colour16, &narrow, static_cast<const Frame*>(nullptr), &good})
    source.Deliver(frame);
  // The run folder is gone: the next good frame is taken but its capture fails.
  ErrorCapture errors;
  const std::string missing = folder.Path() + "/gone";
  frameProcessor->m_OutputFolder = missing.c_str();
  source.Deliver(&good);
  frameProcessor->m_SaveFrames = false;
  source.Deliver(&good);
  const FrameAccounting::Totals after = frameAccounting.Snapshot();
  frameProcessor->m_OutputFolder = savedFolder;

  EXPECT_EQ(after.delivered - before.delivered, 7);
  EXPECT_EQ(after.taken - before.taken, 4);
  EXPECT_EQ(after.captured - before.captured, 2);
  EXPECT_EQ(after.captureFailed - before.captureFailed, 1);
  EXPECT_NE(errors.Text(), "");
}

TEST(FrameAccountingTest, ArrivalIsWhenTheSourceQueuedTheFrame) {
  ScriptedSource source;
  const Frame good(640, 8, 3);
  const Clock::time_point before = Clock::now();
  source.Deliver(&good);
  const Clock::time_point after = Clock::now();
  EXPECT_GE(GetMessageQueuedTime(), before);
  EXPECT_LE(GetMessageQueuedTime(), after);
}

}  // namespace
