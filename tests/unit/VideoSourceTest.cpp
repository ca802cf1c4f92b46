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

#include <cmath>
#include <regex>

namespace {

using toolfixtures::RunTool;

// A clip of ffmpeg's test pattern, 96 x 64, 25 frames per second.
std::string WriteClip(const std::string& file, const std::string& codec, int frames) {
  // With -v error ffmpeg prints nothing unless something fails, so callers take an empty result as
  // success and print a non-empty one as the reason.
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
    // Picks both the reference's pixel format and the bytes per pixel, 1 for gray and 3 for
    // colour.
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
    // The raw reference has no headers: frames lie back to back, so frame k starts at k *
    // frameBytes. A colour frame is 96 * 64 * 3 = 18432 bytes, a gray one 6144.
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
      // The largest difference is gathered over the whole frame, so a bad frame gives one failure
      // instead of thousands.
      int worst = 0;
      for (size_t i = 0; i < frameBytes; ++i)
        worst = std::max(worst, std::abs(input.Pixels()[i] - static_cast<unsigned char>(reference[k * frameBytes + i])));
      EXPECT_LE(worst, 2);
      if (k == 0) first = input.Seconds();
      // Times are compared relative to the first frame, so a container may start its clock
      // anywhere. At 25 frames per second the step is 0.04 s, which puts k = 5 at 0.20 s.
      EXPECT_NEAR(input.Seconds() - first, k * 0.04, 1e-6);
    }
    // Six frames were written and read, so the seventh call must report the end of the clip and
    // not an error.
    EXPECT_EQ(input.Next(std::chrono::seconds(30), &reason), VideoInput::Result::kEnd);
    // Back to the start: the first frame again.
    ASSERT_TRUE(input.Rewind());
    ASSERT_EQ(input.Next(std::chrono::seconds(30), &reason), VideoInput::Result::kFrame) << reason;
    // The length is passed explicitly because pixel bytes may be zero, which would otherwise end
    // the string early.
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
  // Copies the pixels, so a test can look at them after this call has returned. The copy is sized
  // by biSizeImage, so the header has to carry the real size, not the zero that uncompressed
  // bitmaps may have there.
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
    // The dialog is closed and destroyed inside this block, so the text read after it includes the
    // closing line with the counts.
    FrameKeeper dialog(&CreateReplayControl);
    ASSERT_TRUE(dialog.StartStream()) << console.Text();
    // More frames than the clip holds: the second pass has begun.
    ASSERT_TRUE(dialog.PumpUntil([&] { return dialog.m_Taken > 6; })) << dialog.m_Taken;
    EXPECT_EQ(dialog.m_BitCount, 24);
    // 96 x 64 fills the display's width (scale 16 / 3): 341 rows, black below.
    ASSERT_EQ(dialog.m_Bits.size(), static_cast<size_t>(FrameForm::kRowBytes24) * FrameForm::kFrameHeight);
    // Row 400 is past the 341 picture rows. Column 256 is halfway across the 512 shown (96 * 16 /
    // 3), and a pixel takes 3 bytes.
    EXPECT_EQ(dialog.m_Bits[400 * FrameForm::kRowBytes24 + 3 * (FrameForm::kFirstShownColumn + 256)], 0);
    long lit = 0;
    // Walks down that same middle column and counts rows whose green byte (offset 1 in blue,
    // green, red order) is not zero. Asking for 100 of 341 proves a picture is there without
    // fixing its content.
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
  // The seventh frame of a 5-frame clip can only come from the second pass.
  EXPECT_GE(std::stol(counts[2]), 2);
}

bool LinkIs(SourceLink wanted) {
  SourceLink link;
  // The link is compared only when the call succeeded, so an unset value is never read and a
  // failure counts as no match.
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
  // Only one frame is required, since playback keeps to the clip's times and may drop frames.
  EXPECT_GE(dialog.m_Taken, 1);
  dialog.Close();
}

// ffmpeg streaming its test pattern live (at its frame rate) as MPEG-TS over UDP, until stopped.
class UdpSender {
 public:
  explicit UdpSender(int port) {
    m_Pid = fork();
    if (m_Pid == 0) {
      const std::string url = "udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316";
      // -re paces the output at the frame rate instead of sending as fast as it encodes. -g 5
      // gives a key frame at least every 5 frames (0.2 s), so a receiver joining midway can soon
      // start decoding. The variadic list must end in a null of pointer type, hence the cast.
      execlp("ffmpeg", "ffmpeg", "-v", "error", "-re", "-f", "lavfi", "-i", "testsrc2=size=96x64:rate=25", "-c:v",
             "mpeg2video", "-g", "5", "-f", "mpegts", url.c_str(), static_cast<char*>(nullptr));
      // Reached only when ffmpeg could not be started. _exit leaves the child without running the
      // exit handlers or flushing the buffers it inherited from the test process.
      _exit(127);
    }
  }
  ~UdpSender() { Stop(); }
  void Stop() {
    // Makes a second call, such as the destructor's after an explicit Stop, do nothing. It also
    // covers a failed fork: kill with -1 would signal every process the user may signal.
    if (m_Pid <= 0) return;
    kill(m_Pid, SIGKILL);
    // Reaps the child, so no zombie remains and the sender is surely gone when Stop returns.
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
    // Counts occurrences since the capture began, not since the last wait, so waiting for a
    // repeated line means asking for a higher count.
    auto pumpUntilLine = [&](const std::string& line, size_t count) {
      return dialog.PumpUntil([&] { return console.Count(line) >= count; });
    };
    // Started after the source, which therefore has to wait for its stream to appear.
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
    // The first connection already printed this line once, so a count of 2 means the source has
    // connected again.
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
    // Starting succeeds even though the clip cannot be opened; the failure shows in the console
    // and in the link state.
    ASSERT_TRUE(dialog.StartStream());
    ASSERT_TRUE(dialog.PumpUntil([&] { return console.Count("Video source: cannot open /nonexistent/clip.mp4") > 0; }));
    EXPECT_TRUE(LinkIs(SourceLink::kDisconnected));
    dialog.Close();
  }
  // Counted after closing, so the single line covers the whole run, retries included.
  EXPECT_EQ(console.Count("Video source: cannot open /nonexistent/clip.mp4 (No such file or directory), retrying\n"), 1u)
      << console.Text();
  EXPECT_EQ(console.Count("Video source: 0 frames, 0 dropped, 0 rejected\n"), 1u) << console.Text();
}

}  // namespace
