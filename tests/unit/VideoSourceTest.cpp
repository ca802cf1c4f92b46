// Video through FFmpeg, against clips and streams the ffmpeg command writes: files decode frame
// for frame as ffmpeg itself decodes them (gray when the stream is gray), a clip replays at its
// presentation times and loops, and a live UDP stream shows, stalls when its sender stops and
// comes back when it resumes.
#include "sources/FrameForms.h"
#include "sources/SourceDevice.h"
#include "sources/video/VideoInput.h"
#include "sources/video/VideoSource.h"
#include "sources/replay/ReplaySource.h"
#include "support/LockedCapture.h"
#include "support/Loopback.h"
#include "support/StreamDialog.h"
#include "support/TestSupport.h"
#include "support/ToolFixtures.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <regex>
#include <thread>

namespace {

using toolfixtures::RunTool;

// A clip of ffmpeg's test pattern, 96 x 64, 25 frames per second.
std::string WriteClip(const std::string& file, const std::string& codec, int frames) {
  std::string output;
  RunTool("ffmpeg -v error -y -f lavfi -i testsrc2=size=96x64:rate=25 -frames:v " + std::to_string(frames) + " " + codec +
              " " + file,
          &output);
  return output;
}

TEST(VideoInputTest, ClipsDecodeFrameForFrameAsFfmpegDecodesThemWithTheirTimes) {
  struct Case {
    const char* file;
    const char* codec;
    bool gray;
    const char* describes;
  } cases[] = {
      {"clip.mp4", "-c:v libx264 -pix_fmt yuv420p", false, "h264, 96 x 64 yuv420p, 25 fps"},
      {"clip.avi", "-c:v mpeg4", false, "mpeg4, 96 x 64 yuv420p, 25 fps"},
      {"gray.mkv", "-c:v ffv1 -pix_fmt gray", true, "ffv1, 96 x 64 gray, 25 fps"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ScratchFolder folder;
    const std::string written = WriteClip(c.file, c.codec, 6);
    ASSERT_TRUE(written.empty()) << written;
    std::string output;
    ASSERT_TRUE(RunTool(std::string("ffmpeg -v error -i ") + c.file + " -f rawvideo -pix_fmt " + (c.gray ? "gray" : "rgb24") +
                            " reference.raw",
                        &output))
        << output;
    const std::string reference = FileText("reference.raw");
    const size_t frameBytes = 96 * 64 * (c.gray ? 1 : 3);
    ASSERT_EQ(reference.size(), 6 * frameBytes);

    VideoInput input(nullptr);
    std::string reason;
    ASSERT_TRUE(input.Open({c.file, "", ""}, std::chrono::seconds(30), &reason)) << reason;
    EXPECT_EQ(input.Description(), c.describes);
    double first = 0;
    for (int k = 0; k < 6; ++k) {
      SCOPED_TRACE(k);
      ASSERT_EQ(input.Next(std::chrono::seconds(30), &reason), VideoInput::Result::kFrame) << reason;
      ASSERT_EQ(input.Width(), 96);
      ASSERT_EQ(input.Height(), 64);
      ASSERT_EQ(input.Components(), c.gray ? 1 : 3);
      int worst = 0;
      for (size_t i = 0; i < frameBytes; ++i)
        worst = std::max(worst, std::abs(input.Pixels()[i] - static_cast<unsigned char>(reference[k * frameBytes + i])));
      EXPECT_LE(worst, 2);
      if (k == 0) first = input.Seconds();
      EXPECT_NEAR(input.Seconds() - first, k * 0.04, 1e-6);
    }
    EXPECT_EQ(input.Next(std::chrono::seconds(30), &reason), VideoInput::Result::kEnd);
    // Back to the start: the first frame again.
    ASSERT_TRUE(input.Rewind());
    ASSERT_EQ(input.Next(std::chrono::seconds(30), &reason), VideoInput::Result::kFrame) << reason;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(input.Pixels()), frameBytes), reference.substr(0, frameBytes));
  }
}

std::unique_ptr<IControlObject> CreateReplayControl(REFCLSID clsid) { return CreateSourceControl(clsid, &MakeReplaySource); }
std::unique_ptr<IControlObject> CreateVideoControl(REFCLSID clsid) { return CreateSourceControl(clsid, &MakeVideoSource); }

// A source's controls, keeping the last frame taken.
class FrameKeeper : public StreamDialog {
 public:
  explicit FrameKeeper(ControlCreator creator) : StreamDialog(creator) {}
  int m_BitCount = 0;
  std::vector<unsigned char> m_Bits;

 protected:
  void TakeFrame(const BITMAPINFOHEADER& info, const unsigned char* bits) override {
    m_BitCount = info.biBitCount;
    m_Bits.assign(bits, bits + info.biSizeImage);
  }
};

TEST(VideoReplayTest, ClipPlaysThroughTheReplaySourceAndLoops) {
  ScratchFolder folder;
  const std::string written = WriteClip("clip.mp4", "-c:v libx264 -pix_fmt yuv420p", 5);
  ASSERT_TRUE(written.empty()) << written;
  ScopedSettings settings;
  settings.Set("QUILLON_REPLAY", "clip.mp4");
  LockedCapture console(std::cout);
  {
    FrameKeeper dialog(&CreateReplayControl);
    ASSERT_TRUE(dialog.StartStream()) << console.Text();
    // More frames than the clip holds: the second pass has begun.
    ASSERT_TRUE(dialog.PumpUntil([&] { return dialog.m_Taken > 6; })) << dialog.m_Taken;
    EXPECT_EQ(dialog.m_BitCount, 24);
    // 96 x 64 fills the display's width (scale 16 / 3): 341 rows, black below.
    ASSERT_EQ(dialog.m_Bits.size(), static_cast<size_t>(FrameForm::kRowBytes24) * FrameForm::kFrameHeight);
    EXPECT_EQ(dialog.m_Bits[400 * FrameForm::kRowBytes24 + 3 * (FrameForm::kFirstShownColumn + 256)], 0);
    long lit = 0;
    for (int row = 0; row < 341; ++row) lit += dialog.m_Bits[row * FrameForm::kRowBytes24 + 3 * (FrameForm::kFirstShownColumn + 256) + 1] > 0;
    EXPECT_GT(lit, 100);
    dialog.Close();
  }
  const std::string text = console.Text();
  EXPECT_NE(text.find("Replay source: playing clip.mp4 (video, h264, 96 x 64 yuv420p, 25 fps), loop on"), std::string::npos)
      << text;
  std::smatch counts;
  ASSERT_TRUE(std::regex_search(text, counts, std::regex("Replay source: ([0-9]+) frames, [0-9]+ dropped, loop ([0-9]+)\n")))
      << text;
  EXPECT_GE(std::stol(counts[1]), 7);
  EXPECT_GE(std::stol(counts[2]), 2);
}

bool LinkIs(SourceLink wanted) {
  SourceLink link;
  return GetSourceLink(&link) && link == wanted;
}

// Played once, a clip's last frame stays and the source is ended (the watchdog's end of recording).
TEST(VideoReplayTest, AOnePassClipEndsItsSource) {
  ScratchFolder folder;
  const std::string written = WriteClip("clip.mp4", "-c:v libx264 -pix_fmt yuv420p", 3);
  ASSERT_TRUE(written.empty()) << written;
  ScopedSettings settings;
  settings.Set("QUILLON_REPLAY", "clip.mp4");
  settings.Set("QUILLON_REPLAY_LOOP", "0");
  LockedCapture console(std::cout);
  FrameKeeper dialog(&CreateReplayControl);
  ASSERT_TRUE(dialog.StartStream()) << console.Text();
  EXPECT_TRUE(dialog.PumpUntil([&] { return LinkIs(SourceLink::kEnded); })) << console.Text();
  EXPECT_GE(dialog.m_Taken, 1);
  dialog.Close();
}

// Milliseconds from "hh:mm:ss.mmm" first to later (across a midnight of the log's clock).
long MillisecondsBetween(const std::string& first, const std::string& later) {
  auto of = [](const std::string& t) {
    return ((std::stol(t.substr(0, 2)) * 60 + std::stol(t.substr(3, 2))) * 60 + std::stol(t.substr(6, 2))) * 1000 +
           std::stol(t.substr(9, 3));
  };
  return ((of(later) - of(first)) % 86400000 + 86400000) % 86400000;
}

// A source's controls, keeping every frame taken with its acquisition time.
class FrameLog : public StreamDialog {
 public:
  explicit FrameLog(ControlCreator creator) : StreamDialog(creator) {}
  struct Frame {
    std::vector<unsigned char> bits;  // 24-bit rows, blue, green, red
    long milliseconds;                // acquisition time after the first frame's
  };
  std::vector<Frame> m_Frames;

 protected:
  void TakeFrame(const BITMAPINFOHEADER& info, const unsigned char* bits) override {
    if (m_Frames.empty()) m_First = m_AcquisitionTime;
    m_Frames.push_back({std::vector<unsigned char>(bits, bits + info.biSizeImage), MillisecondsBetween(m_First, m_AcquisitionTime)});
  }

 private:
  std::string m_First;
};

// The largest difference of a taken frame's pixel (frame row, display column) from pixel (x, y)
// of frame k of ffmpeg's rgb24 decoding of a width x height clip.
int Difference(const FrameLog::Frame& frame, int row, int column, const std::string& reference, int k, int width,
               int height, int x, int y) {
  const unsigned char* taken = &frame.bits[row * FrameForm::kRowBytes24 + (FrameForm::kFirstShownColumn + column) * 3];
  const auto* want = reinterpret_cast<const unsigned char*>(reference.data()) + 3 * ((static_cast<size_t>(k) * height + y) * width + x);
  int worst = 0;
  for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(taken[2 - c] - want[c]));
  return worst;
}

// Played once, a clip shows frame 0 first and then every one of its frames as ffmpeg decodes
// them, at their presentation times on the log's clock, however late the viewer takes the first.
TEST(VideoReplayTest, APassShowsFrameZeroFirstAndEveryFrameAsFfmpegDecodesIt) {
  ScratchFolder folder;
  // 512 columns: the geometry rule's scale is 1, so frames are copied as decoded; 90 rows, not a
  // multiple of the codec's 16.
  const int width = 512, height = 90, frames = 20;
  std::string output;
  ASSERT_TRUE(RunTool("ffmpeg -v error -y -f lavfi -i testsrc=size=512x90:rate=10 -frames:v 20 -c:v libx264 -pix_fmt "
                      "yuv420p clip.mp4 && ffmpeg -v error -i clip.mp4 -fps_mode passthrough -f rawvideo -pix_fmt rgb24 "
                      "reference.raw",
                      &output))
      << output;
  const std::string reference = FileText("reference.raw");
  ASSERT_EQ(reference.size(), static_cast<size_t>(frames) * width * height * 3);
  ScopedSettings settings;
  settings.Set("QUILLON_REPLAY", "clip.mp4");
  settings.Set("QUILLON_REPLAY_LOOP", "0");
  LockedCapture console(std::cout);
  FrameLog dialog(&CreateReplayControl);
  ASSERT_TRUE(dialog.StartStream()) << console.Text();
  // The viewer is slow to come up: three frame periods pass before it takes its first frame.
  SourceCounts counts;
  for (int i = 0; i < 2000 && !(GetSourceCounts(&counts) && counts.produced > 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(dialog.PumpUntil([&] {
    return LinkIs(SourceLink::kEnded) && GetSourceCounts(&counts) &&
           counts.produced == counts.dropped + static_cast<long>(dialog.m_Frames.size());
  })) << console.Text();
  dialog.Close();
  EXPECT_EQ(counts.produced, frames);
  EXPECT_EQ(counts.dropped, 0);
  ASSERT_EQ(dialog.m_Frames.size(), static_cast<size_t>(frames));
  for (int k = 0; k < frames; ++k) {
    SCOPED_TRACE(k);
    const FrameLog::Frame& frame = dialog.m_Frames[k];
    int worst = 0;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) worst = std::max(worst, Difference(frame, y, x, reference, k, width, height, x, y));
    EXPECT_LE(worst, 2);
    EXPECT_NEAR(frame.milliseconds, 100 * k, 1);
  }
  EXPECT_NE(console.Text().find("Replay source: 20 frames, 0 dropped, loop 1\n"), std::string::npos) << console.Text();
}

// Frames are due at their presentation times from frame 0, and each pass one frame period after
// the last; a time that cannot pace (a gap longer than QUILLON_REPLAY_MAX_GAP, a time not after
// the frame before's) plays as one frame period, said once: the stream's rate, or
// QUILLON_FRAME_RATE when the stream's own period is longer than a kept gap. Each frame is known
// by its gray level and placed by its acquisition time: a flat-out loop would give it none.
TEST(VideoReplayTest, FramesAreDueAtTheirTimesAndTimesThatCannotPaceTakeOneFramePeriodSaidOnce) {
  const std::string rate25 = "25 frames per second, the stream's rate", rate10 = "10 frames per second, the stream's rate";
  struct Case {
    const char* file;
    const char* rate;    // of the frames ffmpeg writes
    int frames;
    const char* setpts;  // their presentation times, or nullptr for the rate's
    std::vector<std::pair<const char*, const char*>> settings;
    std::vector<double> offsets;  // ms after frame 0 of each frame's acquisition time
    double pass;                  // ms from one pass to the next
    std::string line;             // what is said of the times, or empty
  } cases[] = {
      {"timed.mkv", "10", 5, nullptr, {}, {0, 100, 200, 300, 400}, 500, ""},
      {"gap.mkv", "10", 6, "N/(10*TB)+gte(N\\,3)*100/TB", {}, {0, 100, 200, 300, 400, 500}, 600,
       "Replay source: gaps longer than 5 s (QUILLON_REPLAY_MAX_GAP) play as one frame period (" + rate10 +
           "); the first, 100.1 s, before frame 3"},
      {"kept.mkv", "10", 4, "N/(10*TB)+gte(N\\,2)*1.5/TB", {{"QUILLON_REPLAY_MAX_GAP", "2"}}, {0, 100, 1700, 1800}, 1900,
       ""},
      {"shortened.mkv", "10", 4, "N/(10*TB)+gte(N\\,2)*1.5/TB", {{"QUILLON_REPLAY_MAX_GAP", "1"}}, {0, 100, 200, 300}, 400,
       "Replay source: gaps longer than 1 s (QUILLON_REPLAY_MAX_GAP) play as one frame period (" + rate10 +
           "); the first, 1.6 s, before frame 2"},
      {"slow.mp4", "1/500", 4, nullptr, {{"QUILLON_FRAME_RATE", "20"}}, {0, 50, 100, 150}, 200,
       "Replay source: gaps longer than 5 s (QUILLON_REPLAY_MAX_GAP) play as one frame period (20 frames per second, "
       "QUILLON_FRAME_RATE); the first, 500 s, before frame 1"},
      {"zero.mkv", "25", 6, "0", {}, {0, 40, 80, 120, 160, 200}, 240,
       "Replay source: frame 1 of zero.mkv is not timed 1 ms or more after the frame before it (0 s, then 0 s); such "
       "frames play one frame period after it (" + rate25 + ")"},
      {"repeated.mkv", "10", 6, "floor(N/2)/(5*TB)", {}, {0, 100, 300, 400, 600, 700}, 800,
       "Replay source: frame 1 of repeated.mkv is not timed 1 ms or more after the frame before it (0 s, then 0 s); "
       "such frames play one frame period after it (" + rate10 + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ScratchFolder folder;
    // 64 x 48, each frame one gray level, brighter from frame to frame.
    const std::string filters = std::string("geq=lum=16+30*N:cb=128:cr=128") + (c.setpts ? std::string(",setpts=") + c.setpts : "");
    std::string output;
    ASSERT_TRUE(RunTool("ffmpeg -v error -y -f lavfi -i color=size=64x48:rate=" + std::string(c.rate) + " -frames:v " +
                            std::to_string(c.frames) + " -vf '" + filters +
                            "' -fps_mode passthrough -c:v libx264 -pix_fmt yuv420p " + c.file + " && ffmpeg -v error -i " +
                            c.file + " -fps_mode passthrough -f rawvideo -pix_fmt rgb24 reference.raw",
                        &output))
        << output;
    const std::string reference = FileText("reference.raw");
    ASSERT_EQ(reference.size(), static_cast<size_t>(c.frames) * 64 * 48 * 3);
    ScopedSettings settings;
    settings.Set("QUILLON_REPLAY", c.file);
    for (const auto& [name, value] : c.settings) settings.Set(name, value);
    LockedCapture console(std::cout);
    // The frame a taken one shows (at the middle of the picture, scale 8), or -1.
    auto frameOf = [&](const FrameLog::Frame& frame) {
      for (int k = 0; k < c.frames; ++k)
        if (Difference(frame, 196, 256, reference, k, 64, 48, 32, 24) <= 6) return k;
      return -1;
    };
    long taken = 0;
    {
      FrameLog dialog(&CreateReplayControl);
      ASSERT_TRUE(dialog.StartStream()) << console.Text();
      // Into the second pass.
      ASSERT_TRUE(dialog.PumpUntil([&] { return !dialog.m_Frames.empty() && dialog.m_Frames.back().milliseconds >= c.pass; }))
          << console.Text();
      dialog.Close();
      taken = static_cast<long>(dialog.m_Frames.size());
      EXPECT_EQ(frameOf(dialog.m_Frames.front()), 0);
      for (const FrameLog::Frame& frame : dialog.m_Frames) {
        const int k = frameOf(frame);
        ASSERT_GE(k, 0) << frame.milliseconds << " ms";
        const double pass = std::round((frame.milliseconds - c.offsets[k]) / c.pass);
        EXPECT_NEAR(frame.milliseconds, pass * c.pass + c.offsets[k], 1) << "frame " << k;
      }
    }
    const std::string text = console.Text();
    if (c.line.empty()) {
      EXPECT_EQ(text.find("QUILLON_REPLAY_MAX_GAP"), std::string::npos) << text;
      EXPECT_EQ(text.find("not timed"), std::string::npos) << text;
    } else {
      EXPECT_EQ(console.Count(c.line + "\n"), 1u) << text;
    }
    // Passes come with frames taken, never ahead of them.
    std::smatch counts;
    ASSERT_TRUE(std::regex_search(text, counts, std::regex("Replay source: [0-9]+ frames, [0-9]+ dropped, loop ([0-9]+)\n")))
        << text;
    EXPECT_LE(std::stol(counts[1]), taken);
  }
}

// ffmpeg streaming its test pattern live (at its frame rate) as MPEG-TS over UDP, until stopped.
class UdpSender {
 public:
  explicit UdpSender(int port) {
    m_Pid = fork();
    if (m_Pid == 0) {
      const std::string url = "udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316";
      execlp("ffmpeg", "ffmpeg", "-v", "error", "-re", "-f", "lavfi", "-i", "testsrc2=size=96x64:rate=25", "-c:v",
             "mpeg2video", "-g", "5", "-f", "mpegts", url.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~UdpSender() { Stop(); }
  void Stop() {
    if (m_Pid <= 0) return;
    kill(m_Pid, SIGKILL);
    waitpid(m_Pid, nullptr, 0);
    m_Pid = -1;
  }

 private:
  pid_t m_Pid = -1;
};

TEST(LiveVideoTest, UdpStreamShowsStallsWhenItsSenderStopsAndComesBackWhenItResumes) {
  const int port = loopback::FreePort(SOCK_DGRAM);
  ASSERT_GT(port, 0);
  const std::string url = "udp://127.0.0.1:" + std::to_string(port);
  ScopedSettings settings;
  settings.Set("QUILLON_VIDEO", url);
  LockedCapture console(std::cout);
  {
    FrameKeeper dialog(&CreateVideoControl);
    ASSERT_TRUE(dialog.StartStream()) << console.Text();
    auto pumpUntilLine = [&](const std::string& line, size_t count) {
      return dialog.PumpUntil([&] { return console.Count(line) >= count; });
    };
    UdpSender sender(port);
    ASSERT_TRUE(pumpUntilLine("Video source: receiving " + url + ": mpeg2video, 96 x 64 yuv420p, 25 fps\n", 1))
        << console.Text();
    int before = dialog.m_Taken;
    ASSERT_TRUE(dialog.PumpUntil([&] { return dialog.m_Taken >= before + 5; })) << console.Text();
    EXPECT_EQ(dialog.m_BitCount, 24);

    // The sender stops: the stream is called stalled and reopened; it resumes: frames again.
    sender.Stop();
    ASSERT_TRUE(pumpUntilLine("Video source: " + url + " stalled (no frame for 2 s), reopening\n", 1)) << console.Text();
    UdpSender resumed(port);
    ASSERT_TRUE(pumpUntilLine("Video source: receiving " + url, 2)) << console.Text();
    before = dialog.m_Taken;
    ASSERT_TRUE(dialog.PumpUntil([&] { return dialog.m_Taken >= before + 5; })) << console.Text();
    dialog.Close();
  }
  const std::string text = console.Text();
  EXPECT_TRUE(std::regex_search(text, std::regex("Video source: [0-9]+ frames, [0-9]+ dropped, 0 rejected\n"))) << text;
}

TEST(LiveVideoTest, WithoutAStreamTheSourceSaysSoOnceAndRetriesUntilClosed) {
  ScopedSettings settings;
  settings.Set("QUILLON_VIDEO", "/nonexistent/clip.mp4");
  LockedCapture console(std::cout);
  {
    FrameKeeper dialog(&CreateVideoControl);
    ASSERT_TRUE(dialog.StartStream());
    ASSERT_TRUE(dialog.PumpUntil([&] { return console.Count("Video source: cannot open /nonexistent/clip.mp4") > 0; }));
    EXPECT_TRUE(LinkIs(SourceLink::kDisconnected));
    dialog.Close();
  }
  EXPECT_EQ(console.Count("Video source: cannot open /nonexistent/clip.mp4 (No such file or directory), retrying\n"), 1u)
      << console.Text();
  EXPECT_EQ(console.Count("Video source: 0 frames, 0 dropped, 0 rejected\n"), 1u) << console.Text();
}

}  // namespace
