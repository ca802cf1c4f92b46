// What the operator sees besides the picture, read off the screen of the running viewer: a
// stalled OpenIGTLink sender dims the picture under a banner within a second and the next frame
// clears it; a one-pass replay ends under "END OF RECORDING" with a status line whose numbers
// are the frame accounting's; the key list and the start hint; captures the same with every
// overlay on.
#include "display/OperatorOverlays.h"
#include "support/Loopback.h"
#include "support/ScreenReader.h"
#include "support/SenderProcess.h"
#include "support/SequenceFixtures.h"
#include "support/ToolFixtures.h"
#include "support/Viewer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <regex>
#include <memory>

namespace {

using namespace e2e;

// Layout as the viewer draws it on the 1024 x 768 screen (window pixels): text blocks 16 from
// the edges; the banner's text at twice the size, its top 24 from the top, 6 texels of padding;
// the status line, the hint and the key list 4 texels of padding.
const int kMargin = 16;
const std::string kEmDash = "\xE2\x80\x94";

// The banner's text (first cell at its top left, scale 2) for a banner of n characters.
std::string Banner(const ScreenReader& reader, const Screenshot& shot, size_t characters) {
  const int width = static_cast<int>(characters) * 18 + 24;
  return reader.Line(shot, (1024 - width) / 2 + 12, 24 + 12, 2);
}
// The banner read for each length it can have (its seconds take one more digit after 10 s).
std::string AnyBanner(const ScreenReader& reader, const Screenshot& shot) {
  for (size_t n : {16u, 48u, 49u, 50u}) {
    const std::string text = Banner(reader, shot, n);
    if (text.size() >= 10) return text;
  }
  return "";
}
// The status line at the bottom left, on one to three lines (broken at " | "), joined again.
std::string StatusLine(const ScreenReader& reader, const Screenshot& shot) {
  for (int lines = 1; lines <= 3; ++lines) {
    const int top = 768 - kMargin - (lines * reader.Height() + 8) + 4;
    std::string text;
    for (int i = 0; i < lines; ++i) {
      const std::string line = reader.Line(shot, kMargin + 4, top + i * reader.Height());
      if (line.empty()) break;
      text += (i ? " | " : "") + line;
      if (i == lines - 1 && reader.Line(shot, kMargin + 4, top - reader.Height()).empty()) return text;
    }
  }
  return "";
}
std::string Hint(const ScreenReader& reader, const Screenshot& shot) {
  return reader.Line(shot, 1024 - kMargin - (7 * 9 + 8) + 4, 768 - kMargin - (reader.Height() + 8) + 4);
}

// Seconds of the day of "hh:mm:ss.mmm" or "hh:mm:ss:mmm".
double DaySeconds(const std::string& text) {
  int h = 0, m = 0, s = 0, ms = 0;
  if (sscanf(text.c_str(), "%d:%d:%d%*c%d", &h, &m, &s, &ms) != 4) return -1;
  return h * 3600 + m * 60 + s + ms / 1000.0;
}

// The run log's records holding text.
std::vector<std::string> Records(const Viewer& viewer, const std::string& text) {
  std::vector<std::string> found;
  for (const std::string& line : Lines(ReadFile(viewer.RunFolder() + "/log.txt")))
    if (line.find(text) != std::string::npos) found.push_back(line);
  return found;
}

TEST(OperatorScreenTest, StalledSenderDimsThePictureUnderABannerUntilFramesComeAgain) {
  VirtualDisplay display;
  ScreenReader reader(display.Name());
  ASSERT_GT(reader.Height(), 0);
  // A gray picture (150) without the disc's dark patch where the brightness is read.
  auto first = std::make_unique<Sender>(
      std::vector<std::string>{"--frames", "90", "--rate", "30", "--disc", "100,100,20", "--vanish"});
  const int port = first->Port();
  ASSERT_GT(port, 0);
  // The silent sender is kept (the source would drop it after its timeout and reconnect).
  Viewer viewer(display.Name(), {{"QUILLON_SCANNER", "openigtlink"}, {"QUILLON_IGTL_PORT", std::to_string(port)},
                                 {"QUILLON_IGTL_TIMEOUT", "3600"}});
  viewer.Start();
  ASSERT_TRUE(viewer.WaitForOutput("loaded 0 from")) << viewer.Output() << viewer.Errors();
  ASSERT_TRUE(first->WaitFor("sent 90"));
  // The sender holds the connection and sends nothing more: a hung sender. (A loaded machine
  // may have stalled the stream before, each stall with its two records: the picture is stale
  // from the last one once it has no "frames again" after it.)
  std::string stall;
  ASSERT_TRUE(Eventually([&] {
    const std::vector<std::string> stalls = Records(viewer, "no new frames since ");
    if (stalls.empty() || stalls.size() != Records(viewer, "frames again after ").size() + 1) return false;
    stall = stalls.back();
    return true;
  })) << viewer.Output();
  const double lastFrame = DaySeconds(stall.substr(stall.rfind(' ') + 1));
  const double recorded = DaySeconds(stall.substr(11, 12));
  // Never before the quarter second; how much later depends on the intervals the viewer drew,
  // which a loaded machine stretches (the threshold itself is the watchdog's unit test's).
  EXPECT_GE(recorded - lastFrame, 0.25) << stall;
  EXPECT_NE(viewer.Output().find(stall.substr(24) + "\n"), std::string::npos) << viewer.Output();
  const size_t stallsBefore = Records(viewer, "no new frames since ").size();

  // The banner names the last frame's time and counts the seconds; the picture at half brightness.
  const std::string prefix = "NO NEW FRAMES " + kEmDash + " last at " + stall.substr(stall.rfind(' ') + 1) + " (";
  std::string banner;
  EXPECT_EQ(viewer.WaitForScreen([&](const Screenshot& shot) {
    banner = AnyBanner(reader, shot);
    const double gray = Mean(shot, 700, 300, 900, 600);
    return banner.rfind(prefix, 0) == 0 && gray > 60 && gray < 90 ? "" : "banner \"" + banner + "\", gray " + std::to_string(gray);
  }), "");
  const std::string firstBanner = banner;
  EXPECT_EQ(viewer.WaitForScreen([&](const Screenshot& shot) {
    banner = AnyBanner(reader, shot);
    return banner.rfind(prefix, 0) == 0 && banner != firstBanner ? "" : "the seconds did not move on: " + banner;
  }), "");

  // The sender goes; one that comes back on the same port brings frames and clears it all.
  first->Signal(SIGUSR1);
  ASSERT_TRUE(viewer.WaitForOutput("OpenIGTLink source: connection lost, retrying"));
  first.reset();
  Sender second({"--frames", "100000", "--rate", "30", "--disc", "100,100,20"}, port);
  ASSERT_EQ(second.Port(), port);
  ASSERT_TRUE(viewer.WaitForLog("frames again after ")) << viewer.Output();
  EXPECT_EQ(viewer.WaitForScreen([&](const Screenshot& shot) {
    const double gray = Mean(shot, 700, 300, 900, 600);
    banner = AnyBanner(reader, shot);
    return banner.empty() && gray > 120 ? "" : "banner \"" + banner + "\", gray " + std::to_string(gray);
  }), "");
  // The record that ended this stall (later ones belong to later stalls of a loaded machine).
  const std::vector<std::string> again = Records(viewer, "frames again after ");
  ASSERT_GE(again.size(), stallsBefore);
  const std::string& ended = again[stallsBefore - 1];
  double gap = 0;
  ASSERT_EQ(sscanf(ended.c_str() + 24, "frames again after %lf s", &gap), 1) << ended;
  EXPECT_GE(gap, DaySeconds(ended.substr(11, 12)) - lastFrame - 1.0);
  EXPECT_LE(gap, DaySeconds(ended.substr(11, 12)) - lastFrame + 0.1);
  viewer.Signal(SIGTERM);
  EXPECT_EQ(viewer.Exit(), 0);
}

TEST(OperatorScreenTest, OnePassReplayEndsUnderItsBannerAndTheStatusLineAgreesWithTheAccounting) {
  VirtualDisplay display;
  ScreenReader reader(display.Name());
  ASSERT_GT(reader.Height(), 0);
  char pattern[] = "/tmp/quillon-screen-XXXXXX";
  const std::string folder = mkdtemp(pattern);
  fixtures::DiscSequence sequence;
  sequence.seconds = {0.0, 0.2, 0.4, 0.6, 0.8, 1.0};
  fixtures::Write(sequence, fixtures::Layout::kMhaRaw, folder + "/disc.mha");
  // 1 x 1 mm: what recording tools write when they know nothing.
  fixtures::Edit(folder + "/disc.mha", "ElementSpacing = 0.2 0.2 1", "ElementSpacing = 1 1 1");
  Viewer viewer(display.Name(), {{"QUILLON_SCANNER", "replay"}, {"QUILLON_REPLAY", folder + "/disc.mha"},
                                 {"QUILLON_REPLAY_LOOP", "0"}, {"QUILLON_OVERLAY", "status,scale"},
                                 {"QUILLON_STATS_SECONDS", "1"}});
  viewer.Start();
  std::string banner, status;
  EXPECT_EQ(viewer.WaitForScreen([&](const Screenshot& shot) {
    banner = Banner(reader, shot, 16);
    status = StatusLine(reader, shot);
    return banner == "END OF RECORDING" && status.rfind("replay ended | 0.0 fps in, 0.0 drawn | ", 0) == 0
               ? ""
               : "banner \"" + banner + "\", status \"" + status + "\"";
  }), "") << viewer.Output();
  // Stale since the last of its stalls (a loaded machine may have added earlier ones).
  EXPECT_EQ(Records(viewer, "no new frames since ").size(), Records(viewer, "frames again after ").size() + 1);
  // The recording gives no spacing: the scale is hidden, said once.
  const std::string hidden = "Depth scale hidden: the frames carry no spacing (QUILLON_SPACING=x,y in mm gives it)";
  EXPECT_EQ(Records(viewer, hidden).size(), 1u);

  // The accounting line written after the status line was read holds the same counts.
  const size_t seen = viewer.Output().size();
  ASSERT_TRUE(viewer.WaitForOutput("Frames: ")) << viewer.Output();
  ASSERT_TRUE(Eventually([&] { return viewer.Output().find("Frames: ", seen) != std::string::npos; }));
  const std::string out = viewer.Output();
  long delivered, taken, dropped, rejected, drawn, captured, failed;
  ASSERT_EQ(sscanf(out.c_str() + out.find("Frames: ", seen),
                   "Frames: %ld delivered, %ld taken, %ld dropped and %ld rejected by the source, %ld drawn, "
                   "%ld captured, %ld captures failed",
                   &delivered, &taken, &dropped, &rejected, &drawn, &captured, &failed),
            7)
      << out;
  long shownDrawn, shownDropped, shownRejected;
  ASSERT_EQ(sscanf(status.c_str(), "replay ended | 0.0 fps in, 0.0 drawn | %ld drawn, %ld dropped, %ld rejected",
                   &shownDrawn, &shownDropped, &shownRejected),
            3)
      << status;
  EXPECT_EQ(shownDrawn, drawn);
  EXPECT_EQ(shownDropped, dropped);
  EXPECT_EQ(shownRejected, rejected);
  EXPECT_EQ(delivered + dropped, 6);  // every frame the recording holds went one way or the other
  EXPECT_NE(status.find(" | B-mode | capture off | calibration identity"), std::string::npos) << status;
  viewer.Signal(SIGTERM);
  EXPECT_EQ(viewer.Exit(), 0);
  const std::string console = viewer.Output();
  EXPECT_EQ(console.find(hidden), console.rfind(hidden));
  Shell("rm -rf '" + folder + "'");
}

TEST(OperatorScreenTest, HintAtStartThenTheKeyListOnHAndF1) {
  VirtualDisplay display;
  ScreenReader reader(display.Name());
  ASSERT_GT(reader.Height(), 0);
  Viewer viewer(display.Name());
  viewer.Start();
  EXPECT_EQ(viewer.WaitForScreen([&](const Screenshot& shot) {
    return Hint(reader, shot) == "h: keys" ? "" : "no hint: \"" + Hint(reader, shot) + "\"";
  }), "") << viewer.Output();

  // The list: a title, then the table.
  const std::string list = KeyListText();
  ASSERT_EQ(list.rfind("Keys (h or F1 hides this list)\n", 0), 0u);
  const std::vector<std::string> lines = Lines(list);
  size_t longest = 0;
  for (const std::string& line : lines) longest = std::max(longest, line.size());
  const int width = static_cast<int>(longest) * 9 + 8, height = static_cast<int>(lines.size()) * reader.Height() + 8;
  const int x = (1024 - width) / 2 + 4, y = (768 - height) / 2 + 4;
  const auto shown = [&](const Screenshot& shot) {
    std::string differ;
    for (size_t i = 0; i < lines.size(); ++i) {
      std::string expected = lines[i];
      while (!expected.empty() && expected.back() == ' ') expected.pop_back();
      const std::string read = reader.Line(shot, x, y + static_cast<int>(i) * reader.Height());
      if (read != expected) differ += "line " + std::to_string(i) + " reads \"" + read + "\"; ";
    }
    return differ;
  };
  viewer.Key("h");
  EXPECT_EQ(viewer.WaitForScreen(shown), "");
  viewer.Key("F1");
  EXPECT_EQ(viewer.WaitForScreen([&](const Screenshot& shot) { return shown(shot).empty() ? "the list still shows" : ""; }), "");
  // The hint is gone after its five seconds.
  EXPECT_EQ(viewer.WaitForScreen([&](const Screenshot& shot) { return Hint(reader, shot).empty() ? "" : "the hint stays"; }), "");
  viewer.Signal(SIGTERM);
  EXPECT_EQ(viewer.Exit(), 0);
  const std::vector<std::string> log = Lines(ReadFile(viewer.RunFolder() + "/log.txt"));
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.find(" h pressed") == 23; }), 1);
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.find(" 1 pressed") == 23; }), 1);
}

// The simulated scanner's frames are 60 mm over 1040 rows (17333 pixels per metre: 0.057693 mm
// a row). Under a calibration that halves the picture and moves it 0.2 down, its column-0
// edge runs along screen y 268.8 from x 768 (row 0) leftward half a pixel a row: the tick of
// d mm stands at x = 768 - d / 0.057693 / 2, pointing down.
TEST(OperatorScreenTest, DepthScaleTicksStandWhereTheSpacingAndTheCalibrationPutThem) {
  VirtualDisplay display;
  ScreenReader reader(display.Name());
  ASSERT_GT(reader.Height(), 0);
  Viewer viewer(display.Name(), {{"QUILLON_OVERLAY", "scale"}});
  std::ofstream(viewer.Work() + "/QLAffineTransform.txt") << "0.5 0 0.2 \n0 0.5 0 \n0 0 1 \n\n";
  viewer.Start();
  const double mmPerRow = 1000.0 / 17333;
  const auto tickX = [&](double mm) { return 768 - mm / mmPerRow / 2; };
  const auto yellowNear = [](const Screenshot& shot, double x, int y) {
    for (int dx = -1; dx <= 1; ++dx)
      if (shot.At(static_cast<int>(std::lround(x)) + dx, y).Near(255, 217, 0, 40)) return true;
    return false;
  };
  EXPECT_EQ(viewer.WaitForScreen([&](const Screenshot& shot) {
    if (shot.width != 1024) return std::string("no screen");
    std::string missing;
    for (int mm = 0; mm <= 55; mm += 5) {
      if (!yellowNear(shot, tickX(mm), 274)) missing += "no tick at " + std::to_string(mm) + " mm; ";
      // Only labelled ticks reach 16 pixels in.
      if (yellowNear(shot, tickX(mm), 281) != (mm % 10 == 0)) missing += "tick length at " + std::to_string(mm) + " mm; ";
      if (yellowNear(shot, tickX(mm + 2.5), 274)) missing += "a tick at " + std::to_string(mm) + ".5 mm; ";
    }
    // The 10 mm label below its tick: "10 mm" in a box 5 x 9 + 4 wide, 2 texels of padding.
    const int left = static_cast<int>(std::lround(tickX(10) - 24.5)) + 2;
    const std::string label = reader.Line(shot, left, 289 + 2);
    if (label != "10 mm") missing += "label \"" + label + "\"; ";
    return missing;
  }), "") << viewer.Output();
  viewer.Signal(SIGTERM);
  EXPECT_EQ(viewer.Exit(), 0);
}

// Every capture of a one-frame recording played over and over is the same file, whether the
// overlays are off or all on.
TEST(OperatorScreenTest, CapturesAreTheSameWithEveryOverlayOn) {
  VirtualDisplay display;
  char pattern[] = "/tmp/quillon-screen-XXXXXX";
  const std::string folder = mkdtemp(pattern);
  fixtures::DiscSequence sequence;
  sequence.components = 3;
  sequence.seconds = {0.0};
  fixtures::Write(sequence, fixtures::Layout::kMhaRaw, folder + "/disc.mha");
  Viewer viewer(display.Name(), {{"QUILLON_SCANNER", "replay"}, {"QUILLON_REPLAY", folder + "/disc.mha"}});
  viewer.Start();
  ASSERT_TRUE(viewer.WaitForOutput("Exam Name")) << viewer.Output();
  ASSERT_TRUE(Eventually([&] { return viewer.WindowFullScreen(); }));
  const std::string run = viewer.RunFolder();
  viewer.Key("o");
  ASSERT_TRUE(Eventually([&] { return Exists(run + "/3.tif"); })) << viewer.Output();
  viewer.Key("o i h");
  ASSERT_TRUE(viewer.WaitForLog("h pressed"));
  const int before = std::atoi(Shell("ls '" + run + "' | grep -c tif").c_str());
  viewer.Key("o");
  ASSERT_TRUE(Eventually([&] { return Exists(run + "/" + std::to_string(before + 3) + ".tif"); })) << viewer.Output();
  viewer.Key("o");
  viewer.Signal(SIGTERM);
  EXPECT_EQ(viewer.Exit(), 0);
  const std::string reference = ReadFile(run + "/0.tif");
  ASSERT_GT(reference.size(), 512u * 512 * 3);
  for (int n = 1; n < before + 3; ++n) EXPECT_EQ(ReadFile(run + "/" + std::to_string(n) + ".tif"), reference) << n << ".tif";
  Shell("rm -rf '" + folder + "'");
}


// A PACS that does not answer: the capture's instance waits on the queue, and the status line
// says so and since when.
TEST(OperatorScreenTest, TheStatusLineSaysThePacsQueueWaits) {
  VirtualDisplay display;
  ScreenReader reader(display.Name());
  ASSERT_GT(reader.Height(), 0);
  const int port = loopback::FreePort();  // nothing listens there
  Viewer viewer(display.Name(), {{"QUILLON_PACS", "ARCHIVE@127.0.0.1:" + std::to_string(port)},
                                 {"QUILLON_OVERLAY", "status"}});
  viewer.Start();
  ASSERT_TRUE(viewer.WaitForPicture()) << viewer.Output();
  std::string status;
  EXPECT_EQ(viewer.WaitForScreen([&](const Screenshot& shot) {
    status = StatusLine(reader, shot);
    return status.find(" | PACS: 0 waiting") != std::string::npos ? "" : "status \"" + status + "\"";
  }), "") << viewer.Output();
  viewer.Key("o");
  ASSERT_TRUE(viewer.WaitForLog("writing ")) << viewer.Output();
  viewer.Key("o");
  const std::regex unreachable(" \\| PACS unreachable since [0-9]{2}:[0-9]{2}:[0-9]{2}, 1 waiting$");
  EXPECT_EQ(viewer.WaitForScreen([&](const Screenshot& shot) {
    status = StatusLine(reader, shot);
    return std::regex_search(status, unreachable) ? "" : "status \"" + status + "\"";
  }), "") << viewer.Output();
  viewer.Signal(SIGTERM);
  EXPECT_EQ(viewer.Exit(), 0);
}

}  // namespace

// A DICOM file's region of pixels 0.2 mm across and 0.1 mm deep whose reference pixel puts the
// image's first row at 3 mm (depth 0 lies 30 rows above it): the picture at its true aspect
// (0.025 mm square buffer pixels: 4 buffer rows and 8 columns per image pixel) and the scale from
// 3 mm to the picture's end at 7.8 mm. Under the calibration that halves the picture and moves it
// 0.2 down, row r stands at x = 768 - r / 2 and column c at y = 268.8 + 0.75 c.
TEST(OperatorScreenTest, DicomDepthZeroAndNonSquarePixelsAreShownTrue) {
  VirtualDisplay display;
  ScreenReader reader(display.Name());
  ASSERT_GT(reader.Height(), 0);
  Viewer viewer(display.Name(), {{"QUILLON_SCANNER", "replay"}, {"QUILLON_OVERLAY", "scale"}});
  std::ofstream(viewer.Work() + "/QLAffineTransform.txt") << "0.5 0 0.2 \n0 0.5 0 \n0 0 1 \n\n";
  fixtures::DiscSequence sequence;
  sequence.seconds = {0.0};
  const std::string file = viewer.Work() + "/region.dcm";
  ASSERT_TRUE(toolfixtures::WriteDiscDicom(sequence, file));
  const std::string at = " -i '(0018,6011)[0].";
  std::string output;
  ASSERT_TRUE(toolfixtures::RunTool("dcmodify -nb" + at + "(0018,6012)=1'" + at + "(0018,6014)=1'" + at + "(0018,6018)=0'" + at +
                          "(0018,601a)=0'" + at + "(0018,601c)=63'" + at + "(0018,601e)=47'" + at + "(0018,6024)=3'" + at +
                          "(0018,6026)=3'" + at + "(0018,602c)=0.02'" + at + "(0018,602e)=0.01'" + at + "(0018,6022)=0'" +
                          at + "(0018,602a)=0.305' '" + file + "'",
                      &output))
      << output;
  setenv("QUILLON_REPLAY", file.c_str(), 1);
  viewer.Start();
  unsetenv("QUILLON_REPLAY");
  // The first image row's centre at 3.05 mm: its top edge, buffer row 0, at 3 mm.
  const auto tickX = [](double mm) { return 768 - (mm - 3.0) / 0.025 / 2; };
  const auto yellowNear = [](const Screenshot& shot, double x, int y) {
    for (int dx = -1; dx <= 1; ++dx)
      if (shot.At(static_cast<int>(std::lround(x)) + dx, y).Near(255, 217, 0, 40)) return true;
    return false;
  };
  // White pixels in a run from (x, y) one way and the other.
  const auto run = [](const Screenshot& shot, int x, int y, int stepX, int stepY) {
    int n = 1;
    for (int k = 1; k < 200 && shot.At(x + k * stepX, y + k * stepY).Near(255, 255, 255, 60); ++k) ++n;
    for (int k = 1; k < 200 && shot.At(x - k * stepX, y - k * stepY).Near(255, 255, 255, 60); ++k) ++n;
    return n;
  };
  // The disc of frame 0 at image (12, 10): buffer row 41.5, column 99.5.
  const int discX = static_cast<int>(std::lround(768 - 41.5 / 2)), discY = static_cast<int>(std::lround(268.8 + 0.75 * 99.5));
  EXPECT_EQ(viewer.WaitForScreen([&](const Screenshot& shot) {
    if (shot.width != 1024) return std::string("no screen");
    std::string missing;
    for (int mm = 3; mm <= 7; ++mm)
      if (!yellowNear(shot, tickX(mm), 274)) missing += "no tick at " + std::to_string(mm) + " mm; ";
    if (yellowNear(shot, tickX(8), 274)) missing += "a tick at 8 mm, past the picture's end; ";
    if (yellowNear(shot, tickX(2), 274)) missing += "a tick at 2 mm, above the picture; ";
    const int left = static_cast<int>(std::lround(tickX(5) - 20)) + 2;
    const std::string label = reader.Line(shot, left, 289 + 2);
    if (label != "5 mm") missing += "label \"" + label + "\"; ";
    // Radius 6 image pixels: 1.2 mm deep (48 rows, 24 screen pixels), 2.4 mm across (96 columns, 72).
    const int deep = run(shot, discX, discY, 1, 0), across = run(shot, discX, discY, 0, 1);
    if (std::abs(deep - 24) > 3 || std::abs(across - 72) > 4)
      missing += "disc " + std::to_string(deep) + " deep x " + std::to_string(across) + " across; ";
    return missing;
  }), "") << viewer.Output();
  EXPECT_NE(viewer.Output().find("Replay source: spacing 0.2 x 0.1 mm, shown at 0.025 x 0.025 mm per buffer pixel"),
            std::string::npos)
      << viewer.Output();
  viewer.Signal(SIGTERM);
  EXPECT_EQ(viewer.Exit(), 0);
}
