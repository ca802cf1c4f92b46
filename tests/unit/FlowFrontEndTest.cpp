// The flow front end on small screens made pixel by pixel: what counts as a map colour, what is
// furniture, what a flash or a speck is, and which vessel is the artery; and the screen scene
// through the study, where the front end meets the whole screen as the viewer's frame event
// hands it over.
#include "processing/FlowFrontEnd.h"
#include "study/AccuracyStudy.h"
#include "support/TestSupport.h"
#include "support/VectorPaths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <vector>

namespace {

TEST(FlowFrontEndTest, OnlyDopplerMapColoursAboveTheChromaThresholdAreFlow) {
  struct Case {
    int r, g, b;
    bool flow;
  } cases[] = {
      {200, 40, 0, true},     // red flow
      {255, 140, 0, true},    // orange, the red map's fast end
      {0, 60, 220, true},     // blue flow
      {80, 160, 255, true},   // light blue, the blue map's fast end
      {0, 220, 0, false},     // green ECG
      {240, 230, 0, false},   // yellow text
      {0, 230, 230, false},   // cyan text
      {240, 240, 240, false}, // white text
      {90, 90, 97, false},    // tinted gray B-mode
      {96, 84, 105, false},   // the same with compression noise
      {120, 100, 60, false},  // a brown tint below the threshold
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b));
    EXPECT_EQ(FlowFrontEnd::FlowHue(c.r, c.g, c.b), c.flow);
  }
  const unsigned char tinted[] = {90, 90, 97, 96, 84, 105, 10, 12, 20};
  EXPECT_FALSE(FlowFrontEnd::AnyChroma(tinted, 3));
  const unsigned char green[] = {90, 90, 97, 0, 220, 0};
  EXPECT_TRUE(FlowFrontEnd::AnyChroma(green, 2));
}

// A 64 x 48 screen: tinted noisy gray, an orange bar at columns 2..5 (furniture), a green line
// that moves, a colour box at columns 20..59, rows 8..43 with a steady red disc (the vein, at
// column 30) and a blue disc coloured in 13 of 40 frames (the artery, at column 48), a speck and
// one flash frame that colours the box's lower half.
struct Screen {
  static const int kWidth = 64, kHeight = 48;
  std::vector<unsigned char> rgb = std::vector<unsigned char>(kWidth * kHeight * 3);
  void Put(int x, int y, int r, int g, int b) {
    unsigned char* p = &rgb[(y * kWidth + x) * 3];
    p[0] = static_cast<unsigned char>(r);
    p[1] = static_cast<unsigned char>(g);
    p[2] = static_cast<unsigned char>(b);
  }
  static bool InDisc(int x, int y, int cx, int cy) { return (x - cx) * (x - cx) + (y - cy) * (y - cy) < 36; }
  void Frame(int f) {
    uint32_t state = 12345u + 977u * f;
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        state = state * 1664525u + 1013904223u;
        const int n = static_cast<int>(state >> 28) - 8;
        Put(x, y, 80 + n, 80 + n / 2, 88 - n);
        if (x >= 2 && x <= 5) Put(x, y, 255, 140, 0);
        if (y == 46 && x == 8 + (f * 3) % 50) Put(x, y, 0, 220, 0);
        if (InDisc(x, y, 30, 24)) Put(x, y, 200, 40 + f % 3, 0);
        if (f % 3 == 0 && InDisc(x, y, 48, 24)) Put(x, y, 0, 60, 220 - f);
      }
    if (f == 17)
      for (int y = 30; y <= 43; ++y)
        for (int x = 20; x <= 59; ++x) Put(x, y, 150, 40, 20);
    // Colour noise across the box, a pixel here and there; marks the box's corners.
    Put(20 + (f * 7) % 40, 8 + (f * 5) % 36, 180, 20, 0);
    Put(20, 8 + f % 36, 0, 30, 200 - f);
    Put(59, 8 + (f * 11) % 36, 0, 30, 200 - f);
    Put(20 + (f * 13) % 40, 8, 190 - f, 30, 0);
    Put(20 + (f * 3) % 40, 43, 190 - f, 30, 0);
  }
};

TEST(FlowFrontEndTest, FurnitureFlashesAndSpecksAreLeftOutAndThePulsingDiscIsTheArtery) {
  Screen screen;
  FlowFrontEnd front;
  front.Begin(Screen::kWidth, Screen::kHeight);
  for (int f = 0; f < FlowFrontEnd::kFrames; ++f) {
    screen.Frame(f);
    front.Accumulate(screen.rgb.data());
  }
  std::ostringstream sink;
  std::streambuf* console = std::cout.rdbuf(sink.rdbuf());
  std::vector<unsigned char> counts(Screen::kWidth * Screen::kHeight);
  front.WriteCounts(counts.data());
  const FlowFrontEnd::Removed removed = front.LastRemoved();
  EXPECT_EQ(removed.boxLeft, 20);
  EXPECT_EQ(removed.boxRight, 59);
  EXPECT_EQ(removed.boxTop, 8);
  EXPECT_EQ(removed.boxBottom, 43);
  EXPECT_EQ(removed.furniture, 4 * Screen::kHeight);  // the orange bar
  EXPECT_EQ(removed.flashFrames, 1);
  EXPECT_GT(removed.offMap, 0);  // the green line
  EXPECT_GT(removed.specks, 0);  // the noise
  for (int y = 0; y < Screen::kHeight; ++y)
    for (int x = 0; x < Screen::kWidth; ++x) {
      const bool disc = Screen::InDisc(x, y, 30, 24) || Screen::InDisc(x, y, 48, 24);
      if (disc) {
        EXPECT_EQ(counts[y * Screen::kWidth + x], 255) << x << "," << y;
      }
      if (x < 20 || y > 44) {
        EXPECT_EQ(counts[y * Screen::kWidth + x], 0) << x << "," << y;
      }
    }
  // Labels as detection gives them, largest first: 1 the vein's disc, 2 the artery's.
  std::vector<unsigned int> labels(counts.size(), 0);
  for (int y = 0; y < Screen::kHeight; ++y)
    for (int x = 0; x < Screen::kWidth; ++x)
      labels[y * Screen::kWidth + x] = Screen::InDisc(x, y, 30, 24) ? 1 : Screen::InDisc(x, y, 48, 24) ? 2 : 0;
  struct Case {
    FlowFrontEnd::Target target;
    size_t marked;
  } cases[] = {{FlowFrontEnd::Target::kLargest, 0}, {FlowFrontEnd::Target::kVein, 0}, {FlowFrontEnd::Target::kArtery, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(FlowFrontEnd::TargetName(c.target));
    FlowFrontEnd::SetMarkTarget(c.target);
    size_t marked = 99;
    const std::vector<FlowFrontEnd::Vessel> vessels = front.Classify(labels.data(), 2, 0.2, 0.2, &marked);
    ASSERT_EQ(vessels.size(), 2u);
    EXPECT_FALSE(vessels[0].artery);
    EXPECT_TRUE(vessels[1].artery);
    EXPECT_DOUBLE_EQ(vessels[0].column, 30);
    EXPECT_DOUBLE_EQ(vessels[1].column, 48);
    EXPECT_EQ(marked, c.marked);
  }
  FlowFrontEnd::SetMarkTarget(FlowFrontEnd::Target::kLargest);
  std::cout.rdbuf(console);
  const std::string text = sink.str();
  EXPECT_NE(text.find("Flow: colour box 40 x 36 at (20, 8), found from the frames\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Flow: 192 pixels of furniture ignored (one colour in all 40 frames, outside the colour box)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Vessel 1: vein, 2.4 mm across, 4.9 mm deep, steady flow (coloured in 100 % of frames)\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Vessel 2: artery, 2.4 mm across, 4.9 mm deep, pulsatile flow"), std::string::npos) << text;
}

// Screen scenes through the viewer's frame event: the vessel of the asked kind (vein for even
// seeds, artery for odd), its kind, no mark outside the lumens.
TEST(FlowFrontEndTest, ScreenScenesMarkTheAskedKind) {
  ScratchFolder folder;
  StudyOptions options;
  options.scene = "screen";
  options.lastSeconds = 0.5;
  for (uint32_t seed : {3u, 8u, 21u}) {
    SCOPED_TRACE(seed);
    const SeedResult result = RunSeed(seed, options);
    EXPECT_EQ(result.asked, seed % 2 == 0 ? "vein" : "artery");
    EXPECT_TRUE(result.found);
    EXPECT_TRUE(result.right);
    EXPECT_FALSE(result.furnitureMark);
    EXPECT_GE(result.kindsJudged, 2);
    EXPECT_EQ(result.kindsRight, result.kindsJudged);
    EXPECT_LE(result.centreError, 3.0);
  }
}


// Every vector path tells flow, off-map colour and change as the per-pixel rule does: colours
// on a grid through both thresholds, on an image whose pixels end mid-word, some of them changed
// or grayed in later frames.
class FlowFrontEndPathTest : public OnVectorPath<> {};

TEST_P(FlowFrontEndPathTest, EveryPathFindsTheSameFlowAsThePixelRule) {
  const int width = 211, height = 157;  // 33,127 pixels: the last word half full
  std::vector<unsigned char> grid(width * height * 3);
  for (int i = 0; i < width * height; ++i) {
    grid[3 * i] = static_cast<unsigned char>((i * 7) % 256);
    grid[3 * i + 1] = static_cast<unsigned char>((i / 256 * 29) % 256);
    grid[3 * i + 2] = static_cast<unsigned char>((i * 13 + i / 97) % 256);
  }
  std::vector<std::vector<unsigned char>> frames;
  for (int f = 0; f < FlowFrontEnd::kFrames; ++f) {
    std::vector<unsigned char> frame = grid;
    for (int i = f % 5; i < width * height; i += 5 + f % 3) frame[3 * i + 1] = static_cast<unsigned char>(frame[3 * i + 1] ^ 1);
    if (f == 3)
      for (int i = 0; i < width * height; i += 2) frame[3 * i] = frame[3 * i + 1] = frame[3 * i + 2] = 128;
    frames.push_back(frame);
  }
  // The pixel rule's count: off the map in some frame, flow-coloured in none.
  long offMap = 0;
  for (int i = 0; i < width * height; ++i) {
    bool off = false, flow = false;
    for (const std::vector<unsigned char>& frame : frames) {
      const int r = frame[3 * i], g = frame[3 * i + 1], b = frame[3 * i + 2];
      const int hi = std::max(r, std::max(g, b)), lo = std::min(r, std::min(g, b));
      flow = flow || FlowFrontEnd::FlowHue(r, g, b);
      off = off || (hi - lo >= FlowFrontEnd::kChroma && !FlowFrontEnd::FlowHue(r, g, b));
    }
    offMap += off && !flow;
  }
  const auto run = [&](std::vector<unsigned char>* counts) {
    FlowFrontEnd front;
    front.Begin(width, height);
    for (const std::vector<unsigned char>& frame : frames) front.Accumulate(frame.data());
    counts->assign(width * height, 7);
    front.WriteCounts(counts->data());
    return front.LastRemoved();
  };
  std::ostringstream sink;
  std::streambuf* console = std::cout.rdbuf(sink.rdbuf());
  std::vector<unsigned char> counts, reference;
  const FlowFrontEnd::Removed removed = run(&counts);
  UseVectorPath(VectorPath::kSse2);
  const FlowFrontEnd::Removed plain = run(&reference);
  std::cout.rdbuf(console);
  EXPECT_GT(offMap, 0);
  EXPECT_EQ(removed.offMap, offMap);
  EXPECT_EQ(plain.offMap, offMap);
  EXPECT_EQ(removed.furniture, plain.furniture);
  EXPECT_EQ(removed.changingOutside, plain.changingOutside);
  EXPECT_EQ(removed.specks, plain.specks);
  EXPECT_EQ(removed.flashFrames, plain.flashFrames);
  EXPECT_EQ(removed.boxLeft, plain.boxLeft);
  EXPECT_EQ(removed.boxRight, plain.boxRight);
  EXPECT_EQ(removed.boxTop, plain.boxTop);
  EXPECT_EQ(removed.boxBottom, plain.boxBottom);
  EXPECT_EQ(counts, reference);
  EXPECT_NE(std::count(counts.begin(), counts.end(), 255), 0);
}

INSTANTIATE_VECTOR_PATHS(FlowFrontEndPathTest);

}  // namespace
