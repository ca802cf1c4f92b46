// What the screen shows, read back from screenshots of the running viewer on the simulated
// scanner: orientation and true colours of the picture, the vessel mark, the reference dots,
// the border, the calibration targets, the aligning and measuring shifts, and a picture placed
// by a calibration, whether completed on screen or loaded from the file at start.
#include "support/Truth.h"
#include "support/Viewer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using namespace e2e;

class DisplayTest : public ::testing::Test {
 protected:
  void Start() {
    viewer.Start();
    ASSERT_TRUE(viewer.WaitForPicture()) << viewer.Output() << viewer.Errors();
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

// Where a point in display units lands on the 1024 x 768 screen: drawing x runs down, y right.
int ScreenXOf(double y) { return static_cast<int>((y + 1) * 512 + 0.5); }
int ScreenYOf(double x) { return static_cast<int>((x + 1) * 384 + 0.5); }

// "" when the rectangle is black (no picture), else what it shows.
std::string Black(const Screenshot& shot, int x0, int y0, int x1, int y1) {
  double mean = Mean(shot, x0, y0, x1, y1);
  if (mean < 3) return "";
  std::ostringstream text;
  text << "(" << x0 << "," << y0 << ")-(" << x1 << "," << y1 << ") has mean " << mean << ", not black; ";
  return text.str();
}
// "" when the rectangle shows the picture's speckle.
std::string Picture(const Screenshot& shot, int x0, int y0, int x1, int y1) {
  double mean = Mean(shot, x0, y0, x1, y1);
  if (mean > 15) return "";
  std::ostringstream text;
  text << "(" << x0 << "," << y0 << ")-(" << x1 << "," << y1 << ") has mean " << mean << ", no picture; ";
  return text.str();
}
// "" when a red target cross shows at (x, y).
std::string Cross(const Screenshot& shot, int x, int y) {
  return ColourNear(shot, x, y, 2, 255, 0, 0, 40) ? "" : "no cross at " + std::to_string(x) + "," + std::to_string(y) + "; ";
}
std::string NoCross(const Screenshot& shot, int x, int y) {
  return ColourNear(shot, x, y, 2, 255, 0, 0, 60) ? "a cross at " + std::to_string(x) + "," + std::to_string(y) + "; " : "";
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

  // Every vessel's dark lumen sits where its (row, column) lands, ringed by a brighter wall.
  // The screenshot and the newest truth line may be a frame apart: look until they agree.
  std::string missing = viewer.WaitForScreen([&](const Screenshot& shot) {
    TruthFrame truth = Latest();
    if (truth.vessels.empty()) return std::string("no truth yet");
    std::ostringstream text;
    for (const TruthVessel& v : truth.vessels) {
      int x = ScreenX(v.row), y = ScreenY(v.column);
      int wall = static_cast<int>(v.radius + 4);
      double lumen = Mean(shot, x - 3, y - 3, x + 4, y + 4);
      double ring = (Mean(shot, x - wall - 3, y - 2, x - wall + 3, y + 3) + Mean(shot, x + wall - 3, y - 2, x + wall + 3, y + 3)) / 2;
      if (lumen >= 45 || ring <= 90) text << "vessel at " << v.row << "," << v.column << ": lumen " << lumen << ", ring " << ring << "; ";
    }
    // The picture reaches the edges (speckle, not the black background), inside the border.
    text << Picture(shot, 20, 20, 60, 60) << Picture(shot, 960, 700, 1000, 745);
    // The border is white; the dots show cyan (their painted (255, 0, 0) complemented).
    if (!shot.At(512, 2).Near(255, 255, 255) || !shot.At(2, 384).Near(255, 255, 255)) text << "border not white; ";
    if (!ColourNear(shot, ScreenX(900), ScreenY(400), 1, 0, 255, 255, 50)) text << "no cyan dots; ";
    return text.str();
  });
  EXPECT_EQ(missing, "");
}

TEST_F(DisplayTest, ClickedMarkShowsGreenOnTheVesselAndCaptureTintsTheBorder) {
  Start();
  TruthFrame truth = Latest();
  ASSERT_FALSE(truth.vessels.empty());
  const TruthVessel& v = truth.vessels.front();
  // A click a few pixels off the centre: the mark re-centres on the vessel wall's ring.
  viewer.Click(ScreenX(v.row) + 4, ScreenY(v.column) - 3);
  EXPECT_EQ(viewer.WaitForScreen([&](const Screenshot& shot) {
    const TruthVessel moved = Latest().vessels.front();
    return ColourNear(shot, ScreenX(moved.row), ScreenY(moved.column), 2, 0, 255, 0) ? "" : "no green mark on the vessel";
  }), "") << viewer.Output();
  viewer.Key("o");
  EXPECT_EQ(viewer.WaitForScreen([](const Screenshot& shot) {
    return shot.At(512, 2).Near(255, 128, 255, 30) ? "" : "border not pink while capturing";
  }), "");
  viewer.Key("o");
  EXPECT_EQ(viewer.WaitForScreen([](const Screenshot& shot) {
    return shot.At(512, 2).Near(255, 255, 255, 30) ? "" : "border not white after capture";
  }), "");
}

// The border's four edges: top, bottom, left and the doubled right, all white; b hides and
// shows them.
TEST_F(DisplayTest, BorderRunsAlongAllFourEdgesAndBTogglesIt) {
  Start();
  // Along each edge, the share of white pixels: all with the border, few without (speckle).
  const auto whiteShares = [](const Screenshot& shot) {
    std::vector<double> shares;
    const int lines[4][4] = {{100, 4, 1, 0}, {100, 763, 1, 0}, {4, 100, 0, 1}, {1016, 100, 0, 1}};  // x, y, dx, dy
    for (const auto& line : lines) {
      int white = 0;
      for (int i = 0; i < 560; ++i) white += shot.At(line[0] + i * line[2], line[1] + i * line[3]).Near(255, 255, 255, 20);
      shares.push_back(white / 560.0);
    }
    return shares;
  };
  const auto border = [&](bool shown) {
    return [&, shown](const Screenshot& shot) {
      std::ostringstream text;
      const char* names[] = {"top", "bottom", "left", "right"};
      std::vector<double> shares = whiteShares(shot);
      for (int edge = 0; edge < 4; ++edge)
        if (shown ? shares[edge] < 0.99 : shares[edge] > 0.5) text << names[edge] << " edge " << shares[edge] << " white; ";
      return text.str();
    };
  };
  EXPECT_EQ(viewer.WaitForScreen(border(true)), "");
  viewer.Key("b");
  EXPECT_EQ(viewer.WaitForScreen(border(false)), "");
  viewer.Key("b");
  EXPECT_EQ(viewer.WaitForScreen(border(true)), "");
}

// Each target moves on its own while it is placed (target 0 starts right of the centre, target
// 2 left of it); then each aligning state shows the picture shifted with the targets over it;
// the solved calibration moves the picture, and w saves it.
TEST_F(DisplayTest, TargetsArePlacedInOrderThenThePictureIsAlignedWithEach) {
  mkdir((viewer.Work() + "/CalibrationLog").c_str(), 0777);
  Start();
  viewer.Key("z C");  // steps of 0.01
  EXPECT_EQ(viewer.WaitForScreen([](const Screenshot& shot) {
    // Initial targets (0, 0.1), (0, 0), (0, -0.1) on a black screen.
    return Cross(shot, 563, 384) + Cross(shot, 512, 384) + Cross(shot, 461, 384) + Black(shot, 100, 100, 400, 300) +
           Black(shot, 600, 500, 900, 700);
  }), "");
  // Target 0 down by 0.1, target 1 up by 0.1, target 2 left by 0.1.
  viewer.Key("Right Right Right Right Right Right Right Right Right Right Return");
  viewer.Key("Left Left Left Left Left Left Left Left Left Left Return");
  viewer.Key("Up Up Up Up Up Up Up Up Up Up");
  const int x0 = ScreenXOf(0.1), y0 = ScreenYOf(0.1), x1 = ScreenXOf(0), y1 = ScreenYOf(-0.1);
  const int x2 = ScreenXOf(-0.2), y2 = ScreenYOf(0);
  const auto movedTargets = [&](const Screenshot& shot) {
    return Cross(shot, x0, y0) + Cross(shot, x1, y1) + Cross(shot, x2, y2) + NoCross(shot, 563, 384) +
           NoCross(shot, 512, 384) + NoCross(shot, 461, 384);
  };
  EXPECT_EQ(viewer.WaitForScreen([&](const Screenshot& shot) { return movedTargets(shot) + Black(shot, 100, 100, 400, 300); }), "");

  // Aligning with each target: the picture shows shifted 0.1 down (38 pixels of black above
  // it, below the border) with the targets over it; Enter takes the point and the shift is
  // gone.
  viewer.Key("Return");
  for (int target = 0; target < 3; ++target) {
    SCOPED_TRACE(target);
    EXPECT_EQ(viewer.WaitForScreen([&](const Screenshot& shot) { return Picture(shot, 100, 14, 900, 30) + movedTargets(shot); }), "");
    viewer.Key("Right Right Right Right Right Right Right Right Right Right");
    EXPECT_EQ(viewer.WaitForScreen([&](const Screenshot& shot) {
      return Black(shot, 100, 14, 900, 30) + Picture(shot, 100, 45, 900, 60) + movedTargets(shot);
    }), "");
    viewer.Key("Return");
  }
  // Solved: every measured point is its target less (0.1, 0), so the picture stays 0.1 down,
  // now without targets.
  ASSERT_TRUE(viewer.WaitForOutput("affine transform")) << viewer.Output();
  EXPECT_EQ(viewer.WaitForScreen([&](const Screenshot& shot) {
    return Black(shot, 100, 14, 900, 30) + Picture(shot, 100, 45, 900, 60) + NoCross(shot, x0, y0) + NoCross(shot, x2, y2);
  }), "");
  viewer.Key("w");
  ASSERT_TRUE(viewer.WaitForOutput("calibration file written")) << viewer.Output();
  std::istringstream file(ReadFile(viewer.Work() + "/QLAffineTransform.txt"));
  double a[9] = {};
  for (double& entry : a) ASSERT_TRUE(file >> entry);
  EXPECT_NEAR(a[0], 1, 0.05);
  EXPECT_NEAR(a[2], 0.1, 0.005);  // x moved by the picture's shift
  EXPECT_NEAR(a[4], 1, 0.05);
  EXPECT_EQ(a[8], 1);
  EXPECT_EQ(Lines(ReadFile(viewer.Work() + "/CalibrationLog/transforms.log")).size(), 5u);  // three rows, two empty lines
}

// A calibration file in the working folder places the picture from the start: halved and
// moved 0.2 down, it leaves black all around it.
TEST_F(DisplayTest, CalibrationFileAtStartPlacesThePicture) {
  std::ofstream(viewer.Work() + "/QLAffineTransform.txt") << "0.5 0 0.2 \n0 0.5 0 \n0 0 1 \n\n";
  Start();
  EXPECT_EQ(viewer.Output().find("No calibration file found"), std::string::npos);
  // Corners at x -0.3 .. 0.7 and y -0.5 .. 0.5: screen x 256 .. 768, y 269 .. 653.
  EXPECT_EQ(viewer.WaitForScreen([](const Screenshot& shot) {
    return Picture(shot, 280, 290, 744, 630) + Black(shot, 20, 300, 230, 600) + Black(shot, 795, 300, 1000, 600) +
           Black(shot, 300, 20, 700, 245) + Black(shot, 300, 680, 700, 750);
  }), "");
}

TEST_F(DisplayTest, MeasuringShiftsThePictureWithoutTargets) {
  Start();
  // z makes the step 0.01; ten Right presses shift the picture 0.1 down the screen (38
  // pixels), uncovering black above it.
  viewer.Key("m z Right Right Right Right Right Right Right Right Right Right");
  EXPECT_EQ(viewer.WaitForScreen([](const Screenshot& shot) {
    return Black(shot, 100, 14, 900, 30) + Picture(shot, 100, 45, 900, 60) + NoCross(shot, 563, 384) + NoCross(shot, 461, 384);
  }), "");
  viewer.Key("Return");
  EXPECT_TRUE(viewer.WaitForOutput("measurement offsets (x,y):\t1.6615, \t0\n")) << viewer.Output();
  EXPECT_EQ(viewer.WaitForScreen([](const Screenshot& shot) { return Picture(shot, 100, 14, 900, 30); }), "");
}

}  // namespace
