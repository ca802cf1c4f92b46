// Video through FFmpeg, against clips and streams the ffmpeg command writes: files decode frame
// for frame as ffmpeg itself decodes them (gray when the stream is gray), a clip replays at its
// presentation times and loops, and a live UDP stream shows, stalls when its sender stops and
// comes back when it resumes.
#include "sources/FrameForms.h"
#include "sources/SourceDevice.h"
#include "sources/video/VideoInput.h"
#include "sources/video/VideoSource.h"
#include "sources/replay/Recording.h"
#include "sources/replay/ReplaySource.h"
#include "support/LockedCapture.h"
#include "support/Loopback.h"
#include "support/StreamDialog.h"
#include "support/TestSupport.h"
#include "support/ToolFixtures.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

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

// A clip of some size and form: odd sizes in the lossless forms (FFmpeg's own ffv1, raw frames)
// of the pixel formats real clips carry; even ones in H.264.
struct SizedClip {
  int width, height;
  const char* pixelFormat;
  const char* codec;
  const char* extension;
  const char* tags = "";  // e.g. the colour matrix the stream names
  std::string File(size_t k) const { return "clip" + std::to_string(k) + "." + extension; }
  bool Gray() const { return std::string(pixelFormat) == "gray"; }
};

std::vector<SizedClip> SizedClips() {
  // Full-range 4:2:2 raw frames keep their range in Matroska only.
  static const SizedClip kOddForms[] = {{0, 0, "yuv420p", "ffv1", "mkv"},
                                        {0, 0, "yuvj422p", "rawvideo", "mkv"},
                                        {0, 0, "nv12", "rawvideo", "nut"},
                                        {0, 0, "rgb24", "rawvideo", "nut"},
                                        {0, 0, "gray", "ffv1", "mkv"}};
  std::vector<SizedClip> clips;
  // Every row length a vector loop can end on, each width in one of the forms.
  for (int width = 1; width <= 64; ++width) {
    SizedClip clip = width % 2 ? kOddForms[(width / 2) % 5] : SizedClip{0, 0, "yuv420p", "libx264", "mp4"};
    clip.width = width;
    clip.height = width % 2 ? 2 * (width % 5) + 1 : 2 * (width % 4) + 2;
    clips.push_back(clip);
  }
  // Sizes of real clips: 234 x 234 wrote past its rows; large odd ones in every form.
  clips.push_back({234, 234, "yuv420p", "libx264", "mp4"});
  clips.push_back({998, 62, "yuv420p", "libx264", "mp4", "-colorspace bt709"});
  const int odd[][2] = {{233, 235}, {999, 999}, {481, 7}, {999, 15}, {777, 3}};
  for (size_t k = 0; k < 5; ++k) {
    SizedClip clip = kOddForms[k];
    clip.width = odd[k][0];
    clip.height = odd[k][1];
    clips.push_back(clip);
  }
  return clips;
}

// Every column and row of clips of every width from 1 to 64 and of odd sizes up to 999 decodes
// as ffmpeg decodes it (within 2 levels where the colour conversion rounds), frame by frame.
TEST(VideoInputTest, ClipsOfEverySizeDecodeInEveryColumnAsFfmpegDecodesThem) {
  ScratchFolder folder;
  const std::vector<SizedClip> clips = SizedClips();
  // Two processes for all: one writes the clips from ffmpeg's test pattern (cropped, as it is
  // drawn at even sizes), one decodes them.
  std::string write = "ffmpeg -v error -y", decode = "ffmpeg -v error -y";
  for (const SizedClip& clip : clips)
    write += " -f lavfi -i testsrc2=size=" + std::to_string(clip.width + clip.width % 2) + "x" +
             std::to_string(clip.height + clip.height % 2) + ":rate=25:duration=0.08";
  for (size_t k = 0; k < clips.size(); ++k) {
    const SizedClip& c = clips[k];
    write += " -map " + std::to_string(k) + ":v -frames:v 2 -vf format=rgb24,crop=" + std::to_string(c.width) + ":" +
             std::to_string(c.height) + ":0:0,format=" + c.pixelFormat + " -c:v " + c.codec + " " + c.tags + " " + c.File(k);
    decode += " -i " + c.File(k);
  }
  for (size_t k = 0; k < clips.size(); ++k)
    decode += " -map " + std::to_string(k) + ":v -f rawvideo -pix_fmt " + (clips[k].Gray() ? "gray" : "rgb24") + " " +
              std::to_string(k) + ".raw";
  std::string output;
  ASSERT_TRUE(RunTool(write, &output)) << output;
  ASSERT_TRUE(RunTool(decode, &output)) << output;

  for (size_t k = 0; k < clips.size(); ++k) {
    const SizedClip& c = clips[k];
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + " " + c.pixelFormat + " " + c.codec);
    const std::string reference = FileText(std::to_string(k) + ".raw");
    const int components = c.Gray() ? 1 : 3;
    const size_t frameBytes = static_cast<size_t>(c.width) * c.height * components;
    ASSERT_EQ(reference.size(), 2 * frameBytes);
    // Conversions to red, green, blue may round apart; copies must be exact.
    const bool converted = !c.Gray() && std::string(c.pixelFormat) != "rgb24";
    VideoInput input(nullptr);
    std::string reason;
    ASSERT_TRUE(input.Open({c.File(k), "", ""}, std::chrono::seconds(30), &reason)) << reason;
    for (int frame = 0; frame < 2; ++frame) {
      SCOPED_TRACE(frame);
      ASSERT_EQ(input.Next(std::chrono::seconds(30), &reason), VideoInput::Result::kFrame) << reason;
      ASSERT_EQ(input.Width(), c.width);
      ASSERT_EQ(input.Height(), c.height);
      ASSERT_EQ(input.Components(), components);
      int worst = 0, worstColumn = -1;
      for (size_t i = 0; i < frameBytes; ++i) {
        const int difference = std::abs(input.Pixels()[i] - static_cast<unsigned char>(reference[frame * frameBytes + i]));
        if (difference > worst) {
          worst = difference;
          worstColumn = static_cast<int>(i / components % c.width);
        }
      }
      EXPECT_LE(worst, converted ? 2 : 0) << "worst in column " << worstColumn;
    }
    EXPECT_EQ(input.Next(std::chrono::seconds(30), &reason), VideoInput::Result::kEnd);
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

// A video whose header gives a zero side is refused by its size, not as an unknown file or by
// the unrelated error code FFmpeg returns.
TEST(VideoReplayTest, AVideoOfZeroSizeIsRefusedByItsSize) {
  const struct {
    const char* size;
    const char* says;
  } cases[] = {{"W0 H240", "frame size 0 x 240"}, {"W320 H0", "frame size 320 x 0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    ScratchFolder folder;
    toolfixtures::WriteBytes("zero.y4m", std::string("YUV4MPEG2 ") + c.size + " F25:1 Ip A1:1 C420jpeg\nFRAME\n" +
                                             std::string(100, '\x10'));
    ScopedSettings settings;
    settings.Set("QUILLON_REPLAY", "zero.y4m");
    LockedCapture console(std::cout);
    EXPECT_EQ(MakeReplaySource(), nullptr);
    EXPECT_EQ(console.Text(), std::string("Replay source: zero.y4m: video, ") + c.says + " is not played (1 to " +
                                  std::to_string(kMaxRecordedSide) + " on a side)\n");
  }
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
// ffmpeg streaming its test pattern live (at its frame rate) as MPEG-TS over UDP to host:port,
// until stopped or, given a count, for that many frames.
class UdpSender {
 public:
  explicit UdpSender(int port, int frames = 0, const std::string& host = "127.0.0.1") {
    m_Pid = fork();
    if (m_Pid == 0) {
      const std::string url = "udp://" + host + ":" + std::to_string(port) + "?pkt_size=1316";
      const std::string count = std::to_string(frames > 0 ? frames : 1 << 30);
      execlp("ffmpeg", "ffmpeg", "-v", "error", "-re", "-f", "lavfi", "-i", "testsrc2=size=96x64:rate=25", "-frames:v",
             count.c_str(), "-c:v", "mpeg2video", "-g", "5", "-f", "mpegts", url.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~UdpSender() { Stop(); }
  // True once a sender of a count has sent them all and ended.
  bool Ended() {
    if (m_Pid > 0 && waitpid(m_Pid, nullptr, WNOHANG) == m_Pid) m_Pid = -1;
    return m_Pid <= 0;
  }
  void Stop() {
    if (m_Pid <= 0) return;
    kill(m_Pid, SIGKILL);
    waitpid(m_Pid, nullptr, 0);
    m_Pid = -1;
  }

 private:
  pid_t m_Pid = -1;
};

// When a live stream stops, what the decoder still holds is not handed on as a new frame when the
// wait for the next one runs out: the stall ends the stream's frames.
TEST(LiveVideoTest, AStalledStreamGivesNoHeldFrameAtItsDeadline) {
  const int port = loopback::FreePort(SOCK_DGRAM);
  ASSERT_GT(port, 0);
  VideoInput input(nullptr);
  UdpSender sender(port, 25);
  std::string reason;
  ASSERT_TRUE(input.Open({"udp://127.0.0.1:" + std::to_string(port), "", "", VideoInput::kStreamProtocols},
                         std::chrono::seconds(60), &reason))
      << reason;
  int frames = 0;
  VideoInput::Result result;
  while ((result = input.Next(kVideoStallTimeout, &reason)) == VideoInput::Result::kFrame) {
    EXPECT_FALSE(input.TimedOut()) << "frame " << frames << " came at the deadline";
    ++frames;
  }
  EXPECT_GT(frames, 0);
  EXPECT_EQ(result, VideoInput::Result::kFailed);
  EXPECT_TRUE(input.TimedOut()) << reason;
}

// QUILLON_VIDEO takes the stream protocols only, and an input that listens names its address;
// every address is taken when named (0.0.0.0) and said at start. What is refused is refused once,
// at start, by name.
TEST(LiveVideoTest, TheVideoUrlIsCheckedForItsProtocolAndTheAddressItListensOn) {
  const std::string taken = "file, udp, rtp, rtsp, tcp, http, https, tls";
  const std::string noAddress = "no address to listen on: 127.0.0.1 for this machine, 0.0.0.0 for every address";
  const struct {
    const char* url;
    const char* refusal;  // nullptr: taken
    bool everyAddress;
  } cases[] = {
      {"udp://127.0.0.1:5000", nullptr, false},
      {"udp://0.0.0.0:5000", nullptr, true},
      {"udp://[::]:5000", nullptr, true},
      {"udp://239.1.2.3:5000", nullptr, false},
      {"udp://127.0.0.1:5000?localaddr=0.0.0.0", nullptr, true},
      {"rtp://127.0.0.1:5004", nullptr, false},
      {"rtsp://192.0.2.7/live", nullptr, false},
      {"tcp://192.0.2.7:5000", nullptr, false},
      {"tcp://0.0.0.0:5000?listen=1", nullptr, true},
      {"http://192.0.2.7/stream.ts", nullptr, false},
      {"/dev/video0", nullptr, false},
      {"clip.mp4", nullptr, false},
      {"udp://:5000", "", false},
      {"udp://@:5000", "", false},
      {"tcp://:5000?listen=1", "", false},
      {"ftp://192.0.2.7/clip.mp4", "protocol ftp is not", false},
      {"pipe:0", "protocol pipe is not", false},
      {"concat:a.ts|b.ts", "protocol concat is not", false},
      // Reads no stop can end.
      {"fifo", "a FIFO, not a file", false},
      {"/dev/tty", "a device, not a file", false},
      {"file:.", "a folder, not a file", false},
  };
  ScratchFolder folder;
  ASSERT_EQ(mkfifo("fifo", 0600), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const bool special = c.refusal && std::string(c.refusal).find("not a file") != std::string::npos;
    const std::string refusal = !c.refusal ? ""
                                : special  ? std::string(c.refusal) + ", a stream URL or /dev/videoN"
                                : *c.refusal ? std::string(c.refusal) + " one of " + taken
                                             : noAddress;
    bool everyAddress = false;
    std::string reason;
    EXPECT_EQ(VideoInput::CheckUrl(c.url, VideoInput::kStreamProtocols, &everyAddress, &reason), !c.refusal);
    EXPECT_EQ(reason, refusal);
    EXPECT_EQ(everyAddress, c.everyAddress);

    ScopedSettings settings;
    settings.Set("QUILLON_VIDEO", c.url);
    LockedCapture console(std::cout);
    const bool made = MakeVideoSource() != nullptr;
    EXPECT_EQ(made, !c.refusal);
    EXPECT_EQ(console.Count("Video source: " + std::string(c.url) + " is not opened (" + refusal + ")\n"), c.refusal ? 1u : 0u)
        << console.Text();
    EXPECT_EQ(console.Count("Video source: " + std::string(c.url) +
                            " listens on every address of this machine (open to other machines)\n"),
              c.everyAddress ? 1u : 0u)
        << console.Text();
  }
}

// A recording's playlist or session description cannot open the network: a video file may use
// files only.
TEST(VideoReplayTest, AFileThatNamesANetworkStreamIsRefusedByTheProtocol) {
  const struct {
    const char* file;
    const char* text;
    const char* protocol;
  } cases[] = {
      {"list.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nhttp://127.0.0.1:9/seg.ts\n#EXT-X-ENDLIST\n", "http"},
      {"session.sdp", "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=x\nc=IN IP4 127.0.0.1\nt=0 0\nm=video 5004 RTP/AVP 33\n", "rtp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ScratchFolder folder;
    toolfixtures::WriteBytes(c.file, c.text);
    ScopedSettings settings;
    settings.Set("QUILLON_REPLAY", c.file);
    LockedCapture console(std::cout);
    EXPECT_EQ(MakeReplaySource(), nullptr);
    EXPECT_NE(console.Text().find("FFmpeg: protocol " + std::string(c.protocol) + " is not allowed here)\n"), std::string::npos)
        << console.Text();
  }
}

// True once a UDP socket of this machine is bound to the port (any address).
bool UdpPortBound(int port) {
  char hex[8];
  snprintf(hex, sizeof hex, ":%04X ", port);
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    // Each line: "sl local_address rem_address ...", the local one as ADDRESS:PORT in hex.
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local;
      fields >> slot >> local;
      if ((local + " ").find(hex) != std::string::npos) return true;
    }
  }
  return false;
}

// Datagrams of an MPEG-TS file, 7 packets each, as UDP or, wrapped in RTP headers (payload
// type 33), as RTP sends them; sent to host:port.
class TsDatagrams {
 public:
  TsDatagrams(const std::string& file, bool rtp) {
    const std::string bytes = FileText(file);
    for (size_t at = 0, sequence = 0; at < bytes.size(); at += 1316, ++sequence) {
      std::string datagram = bytes.substr(at, 1316);
      if (rtp) {
        const unsigned char header[12] = {0x80, 33, static_cast<unsigned char>(sequence >> 8),
                                          static_cast<unsigned char>(sequence), 0, 0, static_cast<unsigned char>(sequence >> 8),
                                          static_cast<unsigned char>(sequence), 0x12, 0x34, 0x56, 0x78};
        datagram.insert(0, reinterpret_cast<const char*>(header), sizeof header);
      }
      m_Datagrams.push_back(datagram);
    }
  }
  void SendTo(const std::string& host, int port) const {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    for (const std::string& datagram : m_Datagrams) {
      sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
      // The pace of a live stream, well above its rate: the reader keeps up.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    close(fd);
  }

 private:
  std::vector<std::string> m_Datagrams;
};

// Datagram inputs bind the address their URL names: a stream sent to another address of the
// machine (127.0.0.2) is not received by udp://127.0.0.1:P or rtp://127.0.0.1:P, one sent to
// 127.0.0.1 is. The stranger's 64 x 48 stream is sent first, once the input is bound; then the
// 96 x 64 one, until the input has its frames: a stranger's packet taken would come first.
TEST(LiveVideoTest, DatagramInputsReceiveOnlyWhatIsSentToTheAddressTheyName) {
  ScratchFolder folder;
  std::string output;
  ASSERT_TRUE(RunTool("ffmpeg -v error -f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 10 -c:v mpeg2video -g 5 -f mpegts "
                      "stranger.ts && ffmpeg -v error -f lavfi -i testsrc2=size=96x64:rate=25 -frames:v 25 -c:v mpeg2video "
                      "-g 5 -f mpegts ours.ts",
                      &output))
      << output;
  for (const char* protocol : {"udp", "rtp"}) {
    SCOPED_TRACE(protocol);
    const bool rtp = std::string(protocol) == "rtp";
    // RTP also takes the next port, for its control packets.
    int port = loopback::FreePort(SOCK_DGRAM);
    while (rtp && (port % 2 || loopback::FreePort(SOCK_DGRAM) < 0 || UdpPortBound(port + 1)))
      port = loopback::FreePort(SOCK_DGRAM);
    ASSERT_GT(port, 0);
    const std::string url = std::string(protocol) + "://127.0.0.1:" + std::to_string(port);
    std::atomic<bool> done{false};
    std::string description, reason;
    std::vector<std::string> sizes;
    std::thread receiver([&] {
      VideoInput input(nullptr);
      if (input.Open({url, "", "", VideoInput::kStreamProtocols}, std::chrono::seconds(60), &reason)) {
        description = input.Description();
        while (sizes.size() < 5 && input.Next(std::chrono::seconds(60), &reason) == VideoInput::Result::kFrame)
          sizes.push_back(std::to_string(input.Width()) + " x " + std::to_string(input.Height()));
      }
      done = true;
    });
    bool bound = false;
    for (int i = 0; i < 6000 && !(bound = UdpPortBound(port)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(bound);
    TsDatagrams("stranger.ts", rtp).SendTo("127.0.0.2", port);
    const TsDatagrams ours("ours.ts", rtp);
    while (!done) ours.SendTo("127.0.0.1", port);
    receiver.join();
    EXPECT_EQ(description, "mpeg2video, 96 x 64 yuv420p, 25 fps") << reason;
    EXPECT_EQ(sizes, std::vector<std::string>(5, "96 x 64")) << reason;
  }
}

// A stop abandons an open or a read blocked on the network whatever its deadline (End, SIGTERM):
// a server that takes the connection and says nothing, a port nothing is sent to, a stream that
// stopped. Each call is stopped once it is known to wait: the connection made, the port bound,
// the sender gone.
TEST(LiveVideoTest, AStopAbandonsAnOpenOrAReadThatWaitsOnTheNetwork) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string silent = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  const int udpPort = loopback::FreePort(SOCK_DGRAM);
  const struct {
    const char* name;
    std::string url;
    bool read;  // a read after frames, not the open
  } cases[] = {
      {"tcp, silent", "tcp://" + silent, false},
      {"http, silent", "http://" + silent + "/stream.ts", false},
      {"rtsp, silent", "rtsp://" + silent + "/live", false},
      {"udp, nothing sent", "udp://127.0.0.1:" + std::to_string(udpPort), false},
      {"udp, stream stopped", "udp://127.0.0.1:" + std::to_string(udpPort), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> stop{false}, done{false}, opened{false};
    std::string reason;
    std::unique_ptr<UdpSender> sender;
    if (c.read) sender = std::make_unique<UdpSender>(udpPort, 25);
    std::thread caller([&] {
      VideoInput input(&stop);
      if (input.Open({c.url, "", "", VideoInput::kStreamProtocols}, std::chrono::hours(1), &reason)) {
        opened = true;
        while (input.Next(std::chrono::hours(1), &reason) == VideoInput::Result::kFrame) {
        }
      }
      done = true;
    });
    // Until the call waits: a connection pending on the silent server, the port bound, the
    // sender's frames all sent.
    bool waiting = false;
    for (int i = 0; i < 6000 && !waiting; ++i) {
      if (c.read) {
        waiting = opened && sender->Ended();
      } else if (c.url.rfind("udp", 0) == 0) {
        waiting = UdpPortBound(udpPort);
      } else {
        pollfd ready{listener, POLLIN, 0};
        waiting = poll(&ready, 1, 0) == 1;
      }
      if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(waiting);
    EXPECT_FALSE(done);
    stop = true;
    for (int i = 0; i < 3000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(done) << "still waiting 30 s after the stop";
    caller.join();
    EXPECT_EQ(opened, c.read) << reason;
    // The silent server's pending connection is dropped for the next case.
    pollfd ready{listener, POLLIN, 0};
    while (poll(&ready, 1, 0) == 1) close(accept(listener, nullptr, nullptr));
  }
  close(listener);
}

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
