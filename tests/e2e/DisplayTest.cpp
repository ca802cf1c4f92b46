// What the screen shows, read back from screenshots of the running viewer on the simulated
// scanner: orientation and true colours of the picture, the vessel mark, the reference dots,
// the border, the calibration targets and the measurement shift.
#include "support/Truth.h"
#include "support/Viewer.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace e2e;

class DisplayTest : public ::testing::Test {
 protected:
  void Start() {
    viewer.Start();
    ASSERT_TRUE(viewer.WaitForOutput("Exam Name")) << viewer.Output() << viewer.Errors();
    Sleep(1.5);
  }
  TruthFrame Latest() const {
    std::vector<TruthFrame> frames = ReadTruth(viewer.Work() + "/truth.csv");
    return frames.empty() ? TruthFrame{} : frames.back();
  }
  void TearDown() override {
    viewer.Signal(SIGTERM);
    EXPECT_EQ(viewer.Exit(), 0);
  }

  VirtualDisplay display;
  Viewer viewer{display.Name(), {{"QUILLON_SIM_TRUTH", "truth.csv"}}};
};

// Mean brightness of a screen rectangle.
double Mean(const Screenshot& shot, int x0, int y0, int x1, int y1) {
  double sum = 0;
  int n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x, ++n) {
      Rgb p = shot.At(x, y);
      sum += (p.r + p.g + p.b) / 3.0;
    }
  return n ? sum / n : 0;
}

TEST_F(DisplayTest, PictureFillsTheScreenWithRowZeroRightAndColumnZeroTop) {
  // Reference dots of focus zone 1 (the zone at start): a 5 x 5 block around row 900, column 400.
  for (int z = 0; z < 6; ++z) {
    std::ofstream file(viewer.Work() + "/coloredPixels" + std::to_string(z) + ".txt");
    for (int r = 898; z == 1 && r <= 902; ++r)
      for (int c = 398; c <= 402; ++c) file << r << ' ' << c << '\n';
  }
  Start();
  ASSERT_TRUE(viewer.Output().find("coloredPixels1.txt with 25 pixels loaded") != std::string::npos) << viewer.Output();
  Screenshot shot = viewer.Capture();
  TruthFrame truth = Latest();
  ASSERT_EQ(shot.width, 1024);
  ASSERT_EQ(shot.height, 768);
  ASSERT_FALSE(truth.vessels.empty());

  // Every vessel's dark lumen sits where its (row, column) lands, ringed by a brighter wall.
  for (const TruthVessel& v : truth.vessels) {
    SCOPED_TRACE(std::to_string(v.row) + "," + std::to_string(v.column));
    int x = ScreenX(v.row), y = ScreenY(v.column);
    EXPECT_LT(Mean(shot, x - 3, y - 3, x + 4, y + 4), 45);
    int wall = static_cast<int>(v.radius + 4);
    double ring = (Mean(shot, x - wall - 3, y - 2, x - wall + 3, y + 3) + Mean(shot, x + wall - 3, y - 2, x + wall + 3, y + 3)) / 2;
    EXPECT_GT(ring, 90);
  }
  // The picture reaches the edges (speckle, not the black background), inside the border.
  EXPECT_GT(Mean(shot, 20, 20, 60, 60), 20);
  EXPECT_GT(Mean(shot, 960, 700, 1000, 745), 20);
  // The border is white; the dots show cyan (their painted (255, 0, 0) complemented).
  EXPECT_TRUE(shot.At(512, 2).Near(255, 255, 255));
  EXPECT_TRUE(shot.At(2, 384).Near(255, 255, 255));
  EXPECT_TRUE(ColourNear(shot, ScreenX(900), ScreenY(400), 1, 0, 255, 255, 50));
}

TEST_F(DisplayTest, ClickedMarkShowsGreenOnTheVesselAndCaptureTintsTheBorder) {
  Start();
  TruthFrame truth = Latest();
  ASSERT_FALSE(truth.vessels.empty());
  const TruthVessel& v = truth.vessels.front();
  // A click a few pixels off the centre: the mark re-centres on the vessel wall's ring.
  viewer.Click(ScreenX(v.row) + 4, ScreenY(v.column) - 3);
  Sleep(1.0);
  Viewer& w = viewer;
  w.Key("o");
  Sleep(0.8);
  Screenshot shot = viewer.Capture();
  TruthFrame now = Latest();
  const TruthVessel& moved = now.vessels.front();
  EXPECT_TRUE(ColourNear(shot, ScreenX(moved.row), ScreenY(moved.column), 2, 0, 255, 0)) << viewer.Output();
  EXPECT_TRUE(shot.At(512, 2).Near(255, 128, 255, 30));
  w.Key("o");
  Sleep(0.5);
  EXPECT_TRUE(viewer.Capture().At(512, 2).Near(255, 255, 255, 30));
}

TEST_F(DisplayTest, TargetsAloneWhilePlacedThenShiftedPictureWhileMeasuring) {
  Start();
  viewer.Key("C");
  Sleep(0.8);
  Screenshot targets = viewer.Capture();
  // The initial targets (0, 0.1), (0, 0), (0, -0.1): a row of red crosses through the centre.
  for (int x : {563, 512, 461}) EXPECT_TRUE(ColourNear(targets, x, 384, 1, 255, 0, 0, 40)) << x;
  EXPECT_LT(Mean(targets, 100, 100, 400, 300), 3);
  EXPECT_LT(Mean(targets, 600, 500, 900, 700), 3);

  viewer.Key("Escape");
  Sleep(0.5);
  double before = Mean(viewer.Capture(), 100, 14, 900, 30);
  EXPECT_GT(before, 15);
  // Measuring: z makes the step 0.01; ten Right presses shift the picture 0.1 down the screen
  // (38 pixels), uncovering black above it.
  viewer.Key("m z Right Right Right Right Right Right Right Right Right Right");
  Sleep(0.8);
  Screenshot shifted = viewer.Capture();
  EXPECT_LT(Mean(shifted, 100, 14, 900, 30), 3);
  EXPECT_GT(Mean(shifted, 100, 45, 900, 60), 15);
  viewer.Key("Return");
  EXPECT_TRUE(viewer.WaitForOutput("measurement offsets (x,y):\t1.6615, \t0\n", 5)) << viewer.Output();
}

}  // namespace
