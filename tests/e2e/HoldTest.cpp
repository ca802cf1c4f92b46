// The operator's holds on the running viewer: F freezes the picture while frames go on being
// counted; in a replay P pauses and comma / period step one frame back / forward, the status line
// giving the frame shown.
#include "support/ScreenReader.h"
#include "support/SequenceFixtures.h"
#include "support/Truth.h"
#include "support/Viewer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using namespace e2e;
using fixtures::DiscSequence;

// The picture's pixels away from the overlays (the banner at the top, the hint in the corner):
// the middle rows of the screen.
bool SamePicture(const Screenshot& a, const Screenshot& b) {
  if (a.width != b.width || a.height != b.height) return false;
  for (int y = 200; y < a.height - 200; ++y)
    for (int x = 0; x < a.width; ++x) {
      const Rgb p = a.At(x, y), q = b.At(x, y);
      if (p.r != q.r || p.g != q.g || p.b != q.b) return false;
    }
  return true;
}

// For a look at the screen when asked (QUILLON_HOLD_SHOT names the file).
void WritePpm(const Screenshot& shot, const std::string& path) {
  if (FILE* out = fopen(path.c_str(), "wb")) {
    fprintf(out, "P6\n%d %d\n255\n", shot.width, shot.height);
    fwrite(shot.rgb.data(), 1, shot.rgb.size(), out);
    fclose(out);
  }
}

long DeliveredAtExit(const std::string& output) {
  for (const std::string& line : Lines(output)) {
    long delivered = -1;
    if (sscanf(line.c_str(), "Frames: %ld delivered", &delivered) == 1) return delivered;
  }
  return -1;
}

// The FROZEN banner's blue at the top middle of the screen.
bool ShowsHeldBanner(const Screenshot& shot) {
  for (int y = 16; y < 80; ++y)
    if (shot.At(shot.width / 2, y).Near(0, 70, 170, 30)) return true;
  return false;
}

TEST(HoldTest, FreezeHoldsThePictureWhileTheAccountingCountsFrames) {
  VirtualDisplay display;
  Viewer viewer(display.Name(), {{"QUILLON_SIM_TRUTH", "truth.csv"}});
  viewer.Start();
  ASSERT_TRUE(viewer.WaitForPicture()) << viewer.Output();
  viewer.Key("o");  // capture on: the freeze pauses it
  ASSERT_TRUE(viewer.WaitForLog("o pressed"));
  viewer.Key("F");
  ASSERT_TRUE(viewer.WaitForOutput("Picture frozen")) << viewer.Output();
  Screenshot held;
  EXPECT_EQ(viewer.WaitForScreen([&](const Screenshot& shot) {
    held = shot;
    return ShowsHeldBanner(shot) ? "" : "the FROZEN banner";
  }), "");
  const std::string run = viewer.RunFolder();
  // The number of captures once the freeze has surely taken hold (the banner is up).
  const auto captures = [&] {
    long n = 0;
    while (access((run + "/" + std::to_string(n + 1) + ".tif").c_str(), F_OK) == 0) ++n;
    return n;
  };
  const long capturedAtFreeze = captures();
  const size_t producedAtFreeze = ReadTruth(viewer.Work() + "/truth.csv").size();
  // The simulated scanner moves its vessels every frame: 30 frames later a live picture would differ.
  ASSERT_TRUE(Eventually([&] { return ReadTruth(viewer.Work() + "/truth.csv").size() >= producedAtFreeze + 30; }));
  EXPECT_EQ(viewer.WaitForScreen([&](const Screenshot& shot) {
    return SamePicture(shot, held) && ShowsHeldBanner(shot) ? "" : "the held picture";
  }), "");
  EXPECT_LE(captures(), capturedAtFreeze + 1);  // a frame being written as the key came
  viewer.Key("F");
  ASSERT_TRUE(viewer.WaitForOutput("Picture live again")) << viewer.Output();
  EXPECT_EQ(viewer.WaitForScreen([&](const Screenshot& shot) {
    return !SamePicture(shot, held) && !ShowsHeldBanner(shot) ? "" : "a live picture";
  }), "");
  viewer.Signal(SIGTERM);
  EXPECT_EQ(viewer.Exit(), 0);
  // Frames taken while frozen were counted.
  EXPECT_GE(DeliveredAtExit(viewer.Output()), static_cast<long>(producedAtFreeze) + 20) << viewer.Output();
}

// Eight frames, one every 0.25 s, looping; the disc moves with the frame.
TEST(HoldTest, ReplayPausesAndStepsAndTheStatusLineGivesTheFrame) {
  VirtualDisplay display;
  ScreenReader reader(display.Name());
  ASSERT_GT(reader.Height(), 0);
  char pattern[] = "/tmp/quillon-hold-XXXXXX";
  const std::string folder = mkdtemp(pattern);
  DiscSequence sequence;
  sequence.seconds = {0, 0.25, 0.5, 0.75, 1.0, 1.25, 1.5, 1.75};
  const std::string file = folder + "/discs.mha";
  fixtures::Write(sequence, fixtures::Layout::kMhaRaw, file);
  Viewer viewer(display.Name(), {{"QUILLON_SCANNER", "replay"}, {"QUILLON_REPLAY", file}, {"QUILLON_OVERLAY", "status"}});
  viewer.Start();
  ASSERT_TRUE(viewer.WaitForOutput("Exam Name")) << viewer.Output() << viewer.Errors();
  ASSERT_TRUE(Eventually([&] { return viewer.WindowFullScreen(); }));
  // The status line's replay part, read off the screen: "frame N of 8, ..." on any of its lines.
  const auto statusFrame = [&](const Screenshot& shot, bool* paused) {
    for (int y = shot.height - 120; y < shot.height - 16; ++y) {
      const std::string line = reader.Line(shot, 20, y);
      const size_t at = line.find("frame ");
      if (at == std::string::npos || line.find(" of 8") == std::string::npos) continue;
      *paused = line.find("paused") != std::string::npos;
      return std::atoi(line.c_str() + at + 6);
    }
    return -1;
  };
  // Where the disc of frame k is on the screen (scale 8, rows leftward from x 1024).
  const auto discShown = [&](const Screenshot& shot, int k) {
    const int row = static_cast<int>(std::lround((sequence.CentreY(k) + 0.5) * 8 - 0.5));
    const int column = static_cast<int>(std::lround((sequence.CentreX(k) + 0.5) * 8 - 0.5));
    return shot.At(ScreenX(row), ScreenY(column)).Near(255, 255, 255, 40);
  };
  viewer.Key("P");
  ASSERT_TRUE(viewer.WaitForOutput("Replay paused at frame")) << viewer.Output();
  int at = -1;
  EXPECT_EQ(viewer.WaitForScreen([&](const Screenshot& shot) {
    bool paused = false;
    at = statusFrame(shot, &paused);
    if (getenv("QUILLON_HOLD_SHOT")) WritePpm(shot, getenv("QUILLON_HOLD_SHOT"));
    return at >= 0 && paused && discShown(shot, at) ? "" : "a paused frame in the status line";
  }), "");
  ASSERT_GE(at, 0);
  // Forward twice, then back once: each step shows its frame and says it.
  struct Step {
    const char* key;
    int change;
  };
  for (const Step& step : {Step{"period", 1}, Step{"period", 1}, Step{"comma", -1}}) {
    SCOPED_TRACE(step.key);
    const int wanted = (at + step.change + 8) % 8;
    viewer.Key(step.key);
    EXPECT_EQ(viewer.WaitForScreen([&](const Screenshot& shot) {
      bool paused = false;
      return statusFrame(shot, &paused) == wanted && paused && discShown(shot, wanted) ? "" : "the stepped frame";
    }), "") << "from frame " << at;
    at = wanted;
  }
  // Play: the frames move on again.
  viewer.Key("P");
  ASSERT_TRUE(viewer.WaitForOutput("Replay plays on from frame")) << viewer.Output();
  EXPECT_EQ(viewer.WaitForScreen([&](const Screenshot& shot) {
    bool paused = true;
    const int frame = statusFrame(shot, &paused);
    return frame >= 0 && frame != at && !paused ? "" : "frames moving on";
  }), "");
  viewer.Signal(SIGTERM);
  EXPECT_EQ(viewer.Exit(), 0);
  if (!getenv("QUILLON_KEEP_E2E")) Shell("rm -rf '" + folder + "'");
}

}  // namespace
