// The painters, the vessel-mark refinement, the window-to-buffer mapping and the hand-over of
// a detected vessel, all on the global display buffer.
#include "calibration/AffineCalibration.h"
#include "display/Display.h"
#include "display/Overlays.h"
#include "processing/ColoredPixels.h"
#include "processing/FrameProcessor.h"
#include "scanner/Scanner.h"
#include "support/CalibrationState.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct Rgb {
  int r, g, b;
};
const Rgb kWall = {100, 100, 100};      // gray: shows as vessel wall
const Rgb kWhite = {0, 0, 0};           // buffer 0 shows white
const Rgb kDark = {230, 230, 230};      // above 220 shows near-black
const Rgb kFlow = {40, 180, 200};       // a coloured pixel
const Rgb kMarkColour = {255, 0, 255};

class OverlaysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_SavedBuffer = displayBuffer;
    displayBuffer = m_Buffer.data();
    Fill(kDark);
    vesselMarkRow = vesselMarkColumn = 0;
    vesselMarkVisible = true;
    coloredPixelsVisible = true;
    displayCorners = kUntransformedCorners;
    windowWidth = 1024;
    windowHeight = 768;
    frameProcessor->m_VesselFound = false;
  }
  void TearDown() override {
    displayBuffer = m_SavedBuffer;
    displayCorners = kUntransformedCorners;
    windowWidth = 512;
    windowHeight = 1024;
    vesselMarkRow = vesselMarkColumn = 0;
  }

  void Fill(Rgb c) {
    for (int p = 0; p < 1024 * 512; ++p) Set(p / 512, p % 512, c);
  }
  void Set(int row, int column, Rgb c) {
    unsigned char* pixel = displayBuffer + 3 * (row * 512 + column);
    pixel[0] = c.r;
    pixel[1] = c.g;
    pixel[2] = c.b;
  }
  bool Is(int row, int column, Rgb c) const {
    const unsigned char* pixel = displayBuffer + 3 * (row * 512 + column);
    return pixel[0] == c.r && pixel[1] == c.g && pixel[2] == c.b;
  }
  // (row, column) of every pixel of colour c, row by row.
  std::vector<std::pair<int, int>> Pixels(Rgb c) const {
    std::vector<std::pair<int, int>> found;
    for (int p = 0; p < 1024 * 512; ++p)
      if (Is(p / 512, p % 512, c)) found.push_back({p / 512, p % 512});
    return found;
  }
  // Wall pixels from radius inner to outer around (row, column), lumen inside.
  void Ring(int row, int column, double inner, double outer, Rgb lumen) {
    for (int r = row - 40; r <= row + 40; ++r)
      for (int c = column - 40; c <= column + 40; ++c) {
        const double d = std::hypot(r - row, c - column);
        if (d < inner) Set(r, c, lumen);
        else if (d <= outer) Set(r, c, kWall);
      }
  }
  double DistanceFrom(int row, int column) const {
    return std::hypot(vesselMarkRow - row, vesselMarkColumn - column);
  }

  std::vector<unsigned char> m_Buffer = std::vector<unsigned char>(kDisplayBufferBytes);
  unsigned char* m_SavedBuffer = nullptr;
};

TEST_F(OverlaysTest, PixelIndexClampsRowAndColumnEachOnItsOwn) {
  struct Case { int row, column, index; };
  const Case cases[] = {
      {-3, 700, 511},        {2000, -5, 1023 * 512}, {5, 7, 5 * 512 + 7},
      {0, 0, 0},             {1023, 511, 1023 * 512 + 511},
      {1024, 512, 1023 * 512 + 511}, {-1, -1, 0},   {300, -1, 300 * 512},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PixelIndex(c.row, c.column), c.index) << c.row << "," << c.column;
}

TEST_F(OverlaysTest, PlusAndDiscPaintTheirPixelCounts) {
  struct Case {
    bool disc;
    int row, column, size;
    size_t painted;
  };
  const Case cases[] = {
      {false, 100, 100, 0, 1},  {false, 100, 100, 2, 9},  {false, 100, 100, -1, 0},
      {true, 100, 100, 5, 81},  {true, 100, 100, 0, 1},   {true, 100, 100, -2, 0},
      // At the corner the outer pixels clamp onto row 0 and column 0: the quarter disc of
      // rows and columns 0..5 remains, 6 + 5 + 5 + 5 + 4 + 1 pixels.
      {true, 0, 0, 5, 26},
      {false, 1023, 510, 3, 8},  // rows beyond 1023 and columns beyond 511 clamp: 4 + 5 - 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.disc ? "disc " : "plus ") << c.row << "," << c.column
                                    << " size " << c.size);
    Fill(kDark);
    if (c.disc) PaintDisc(c.row, c.column, c.size, 255, 0, 255);
    else PaintPlus(c.row, c.column, c.size, 255, 0, 255);
    const auto painted = Pixels(kMarkColour);
    EXPECT_EQ(painted.size(), c.painted);
    for (const auto& p : painted)
      EXPECT_LE(std::abs(p.first - c.row) + std::abs(p.second - c.column), 2 * c.size);
  }
  Fill(kDark);
  PaintPlus(10, 20, 2, 0x1FF, 0x100, 0x2FE);  // only the low byte of each channel is stored
  for (int i = -2; i <= 2; ++i) {
    EXPECT_TRUE(Is(10 + i, 20, {255, 0, 254}));
    EXPECT_TRUE(Is(10, 20 + i, {255, 0, 254}));
  }
}

TEST_F(OverlaysTest, MarkInTheLumenMovesToTheRingCentreAndPaintsItsHits) {
  const Rgb lumens[] = {kWhite, kDark, kFlow};
  for (Rgb lumen : lumens) {
    SCOPED_TRACE(testing::Message() << "lumen " << lumen.r << "," << lumen.g << "," << lumen.b);
    Fill(kDark);
    Ring(400, 200, 12, 30, lumen);
    // From the centre every ray finds wall; a hit is painted at once, so no two rays share
    // one and the centre of the hits is the ring's, up to a pixel of rounding.
    vesselMarkRow = 400;
    vesselMarkColumn = 200;
    RefineVesselMark();
    EXPECT_LE(DistanceFrom(400, 200), 1.5);
    auto hits = Pixels(kMarkColour);
    EXPECT_EQ(hits.size(), 128u);
    for (const auto& p : hits) {
      const double d = std::hypot(p.first - 400, p.second - 200);
      EXPECT_TRUE(d >= 12 && d <= 16) << p.first << "," << p.second;
    }

    // From a start 7.2 pixels off the centre the hits lie all around the ring, denser on the
    // near side, so one display about halves the offset; a new frame each display brings
    // the mark onto the centre, up to the rounding of the mean (one row and one column).
    vesselMarkRow = 406;
    vesselMarkColumn = 196;
    double distance = DistanceFrom(400, 200);
    for (int frame = 1; frame <= 4; ++frame) {
      Fill(kDark);
      Ring(400, 200, 12, 30, lumen);
      RefineVesselMark();
      EXPECT_LE(DistanceFrom(400, 200), distance / 2 + 1.0) << "frame " << frame;
      distance = DistanceFrom(400, 200);
    }
    EXPECT_LE(distance, 1.5);

    // A redisplay without a new frame starts from the moved mark and passes over the hits
    // painted before: 128 new hits, and the mark comes closer again.
    Fill(kDark);
    Ring(400, 200, 12, 30, lumen);
    vesselMarkRow = 406;
    vesselMarkColumn = 196;
    RefineVesselMark();
    const double afterFirst = DistanceFrom(400, 200);
    RefineVesselMark();
    EXPECT_EQ(Pixels(kMarkColour).size(), 256u);
    EXPECT_LT(DistanceFrom(400, 200), afterFirst);
  }
}

TEST_F(OverlaysTest, MarkOnAVesselCutByAnEdgeStaysOnItsCentre) {
  // Rays that leave the buffer find no wall; the mean of the other hits pulls the mark away
  // from the edge (7 to 10 pixels for a vessel of radius 12 whose centre is 3 pixels inside).
  struct Case { const char* name; int row, column; };
  const Case cases[] = {{"column 0", 400, 3}, {"column 511", 400, 508}, {"row 0", 3, 200},
                        {"row 1023", 1020, 200}, {"corner", 5, 6}, {"centre on column 511", 300, 511},
                        {"half a vessel at column 0, off by 6", 200, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vesselMarkRow = c.row;
    vesselMarkColumn = c.column + (c.column < 256 ? 6 : -6);  // the mark starts off-centre
    for (int frame = 0; frame < 5; ++frame) {
      Fill(kDark);
      for (int r = std::max(0, c.row - 40); r <= std::min(1023, c.row + 40); ++r)
        for (int q = std::max(0, c.column - 40); q <= std::min(511, c.column + 40); ++q) {
          const double d = std::hypot(r - c.row, q - c.column);
          if (d >= 12 && d <= 15) Set(r, q, kWall);
        }
      RefineVesselMark();
      EXPECT_LE(DistanceFrom(c.row, c.column), 1.5) << "frame " << frame;
      EXPECT_GE(Pixels(kMarkColour).size(), 20u) << "the hits are painted";
    }
  }
}

TEST_F(OverlaysTest, RefinementWithoutWallChangesNothing) {
  struct Case { const char* name; Rgb fill; int row, column; };
  const Case cases[] = {
      {"white", kWhite, 512, 256},           {"near-black", kDark, 512, 256},
      {"coloured", kFlow, 512, 256},          {"value 221", {221, 221, 221}, 512, 256},
      {"wall, mark at row 0", kWall, 0, 200}, {"wall, mark at column 0", kWall, 400, 0},
      {"wall, mark below the buffer", kWall, 1024, 200},
      {"wall, mark beyond the last column", kWall, 400, 512},
      {"wall, negative row", kWall, -3, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fill(c.fill);
    const std::vector<unsigned char> before = m_Buffer;
    vesselMarkRow = c.row;
    vesselMarkColumn = c.column;
    RefineVesselMark();
    EXPECT_EQ(vesselMarkRow, c.row);
    EXPECT_EQ(vesselMarkColumn, c.column);
    EXPECT_TRUE(m_Buffer == before);
  }
  // Wall buffer values 1 and 220 are the ends of the range that hits.
  for (int value : {1, 220}) {
    Fill({value, value, value});
    vesselMarkRow = 1023;  // every row and column of the buffer may hold the mark
    vesselMarkColumn = 511;
    RefineVesselMark();
    EXPECT_FALSE(Pixels(kMarkColour).empty()) << value;
  }
  Fill(kWall);
  vesselMarkRow = 700;
  vesselMarkColumn = 300;
  RefineVesselMark();
  EXPECT_EQ(Pixels(kMarkColour).size(), 128u);
}

TEST_F(OverlaysTest, RaysEndAtTheBufferEdgeOrAfter101Samples) {
  // Only the last row, from column 266 on, is wall. From the mark on that row the ray along
  // it (angle pi/2) reaches the wall at its 10th sample. The ray before it (angle 31 pi/64)
  // would reach the same pixel at row 1023.49 if it went on below the last row; it ends at
  // its first sample instead.
  for (int column = 266; column < 512; ++column) Set(1023, column, kWall);
  vesselMarkRow = 1023;
  vesselMarkColumn = 256;
  RefineVesselMark();
  EXPECT_EQ(Pixels(kMarkColour), (std::vector<std::pair<int, int>>{{1023, 266}}));
  EXPECT_EQ(vesselMarkRow, 1023);
  EXPECT_EQ(vesselMarkColumn, 266);

  // The same at the last column: only the ray at angle 2 pi reaches row 523; the one at
  // pi/64 would read it as column 512, clamped, at its 11th sample.
  Fill(kDark);
  for (int row = 523; row < 1024; ++row) Set(row, 511, kWall);
  vesselMarkRow = 512;
  vesselMarkColumn = 511;
  RefineVesselMark();
  EXPECT_EQ(Pixels(kMarkColour), (std::vector<std::pair<int, int>>{{523, 511}}));
  EXPECT_EQ(vesselMarkRow, 523);
  EXPECT_EQ(vesselMarkColumn, 511);

  // A ray takes 101 samples: the ray at angle 2 pi runs down the mark's column and reaches a
  // wall pixel 101 rows away, not one 102 rows away.
  for (int distance : {101, 102}) {
    Fill(kDark);
    Set(300 + distance, 200, kWall);
    vesselMarkRow = 300;
    vesselMarkColumn = 200;
    RefineVesselMark();
    EXPECT_EQ(vesselMarkRow, distance == 101 ? 401 : 300) << distance;
    EXPECT_EQ(Pixels(kMarkColour).size(), distance == 101 ? 1u : 0u) << distance;
  }
}

// The mapping for a window of 1024 x 768 pixels, as first worked out for the display.
int RowOn1024By768(int x) {
  const double yt = (displayCorners[1][1] + displayCorners[1][2]) * 0.5;
  const double yb = (displayCorners[1][0] + displayCorners[1][3]) * 0.5;
  return static_cast<int>(((2 * (512 - x) + 1024 * yt) * 1024) / ((yt - yb) * 1024));
}
int ColumnOn1024By768(int y) {
  const double xl = (displayCorners[0][1] + displayCorners[0][0]) * 0.5;
  const double xr = (displayCorners[0][3] + displayCorners[0][2]) * 0.5;
  return static_cast<int>((((-1 - xl) * 768 + 2 * y) * 512) / ((xr - xl) * 768));
}

TEST_F(OverlaysTest, ClickMappingOnA1024By768Window) {
  const Matrix3 transforms[] = {
      {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}},
      {{{1, 0, 0.02}, {0, 1, 0.03}, {0, 0, 1}}},
      {{{1, 0, 0.02}, {0.0127042, 0.998185, 0.0208076}, {0, 0, 1}}},
      {{{0.7, -0.2, -0.1}, {0.15, 1.3, 0.05}, {0, 0, 1}}},
  };
  const int xs[] = {-20, 0, 1, 100, 511, 512, 513, 777, 1023, 1024, 1100};
  const int ys[] = {-20, 0, 1, 100, 383, 384, 385, 600, 767, 768, 900};
  for (const Matrix3& transform : transforms) {
    displayCorners = MultiplyMatrix3x4(transform, kUntransformedCorners);
    for (int x : xs) EXPECT_EQ(RowFromWindowX(x), RowOn1024By768(x)) << "x " << x;
    for (int y : ys) EXPECT_EQ(ColumnFromWindowY(y), ColumnOn1024By768(y)) << "y " << y;
  }
  displayCorners = kUntransformedCorners;
  EXPECT_EQ(RowFromWindowX(512), 512);
  EXPECT_EQ(ColumnFromWindowY(384), 256);
}

TEST_F(OverlaysTest, ClickMappingFollowsTheRealWindowSize) {
  struct Case { int width, height, x, y, row, column; };
  const Case cases[] = {
      {1920, 1080, 960, 540, 512, 256},  {800, 600, 400, 300, 512, 256},
      {512, 1024, 256, 512, 512, 256},   {1920, 1080, 0, 0, 1024, 0},
      {1920, 1080, 1920, 1080, 0, 512},  {1920, 1080, 480, 270, 768, 128},
      {800, 600, 200, 450, 768, 384},
  };
  for (const Case& c : cases) {
    windowWidth = c.width;
    windowHeight = c.height;
    EXPECT_EQ(RowFromWindowX(c.x), c.row) << c.width << "x" << c.height << " at x " << c.x;
    EXPECT_EQ(ColumnFromWindowY(c.y), c.column) << c.width << "x" << c.height << " at y " << c.y;
  }
}

// A quad collapsed to a line has no pixel under the pointer; a very thin one maps far away, but
// never beyond the bound that keeps distances and painting within int arithmetic.
TEST_F(OverlaysTest, CollapsedQuadHasNoPixelAndAThinOneMapsWithinTheBound) {
  const double nan = std::nan("");
  enum Expect { kMapped, kNone, kBounded };
  struct Case {
    const char* name;
    Matrix3x4 corners;
    Expect rows, columns;
  };
  const Case cases[] = {
      {"all on one point", {{{0, 0, 0, 0}, {0, 0, 0, 0}, {1, 1, 1, 1}}}, kNone, kNone},
      {"row edges coincide", {{{-1, -1, 1, 1}, {0.5, 0.5, 0.5, 0.5}, {1, 1, 1, 1}}}, kNone, kMapped},
      {"column edges coincide", {{{0.2, 0.2, 0.2, 0.2}, {-1, 1, 1, -1}, {1, 1, 1, 1}}}, kMapped, kNone},
      {"not a number", {{{nan, -1, 1, 1}, {-1, 1, nan, -1}, {1, 1, 1, 1}}}, kNone, kNone},
      // Quotients far beyond the int range near the edges of a quad 1e-300 wide.
      {"edges 1e-300 apart", {{{0, 0, 1e-300, 1e-300}, {0, 1e-300, 1e-300, 0}, {1, 1, 1, 1}}}, kBounded, kBounded},
      // Rows of about +-2e9 at the window's edges, within the int range but not within the bound.
      {"row edges 5.12e-7 apart", {{{-1, -1, 1, 1}, {-5.12e-7, 0, 0, -5.12e-7}, {1, 1, 1, 1}}}, kBounded, kMapped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    displayCorners = c.corners;
    for (int x : {0, 1024}) {
      const int row = RowFromWindowX(x);
      const int expected = c.rows == kNone ? kNoPixel : c.rows == kMapped ? (x == 0 ? 1024 : 0) : kCoordinateBound;
      EXPECT_EQ(c.rows == kBounded ? std::abs(row) : row, expected) << "x " << x;
    }
    for (int y : {0, 768}) {
      const int column = ColumnFromWindowY(y);
      const int expected = c.columns == kNone ? kNoPixel : c.columns == kMapped ? (y == 0 ? 0 : 512) : kCoordinateBound;
      EXPECT_EQ(c.columns == kBounded ? std::abs(column) : column, expected) << "y " << y;
    }
  }
  displayCorners = kUntransformedCorners;
  windowWidth = windowHeight = 0;  // a minimised window
  EXPECT_EQ(RowFromWindowX(10), kNoPixel);
  EXPECT_EQ(ColumnFromWindowY(10), kNoPixel);
}

// A centre far outside the buffer (the ends of the int range) paints only the edge pixels
// nearest to it: no coordinate wraps around to the other side.
TEST_F(OverlaysTest, FarCentresPaintOnlyTheNearestEdge) {
  struct Case {
    bool disc;
    int row, column;
    std::vector<std::pair<int, int>> painted;
  };
  const Case cases[] = {
      {true, INT_MAX, INT_MIN, {{1023, 0}}},
      {true, INT_MIN, INT_MAX, {{0, 511}}},
      {false, INT_MAX, 100, {{1023, 97}, {1023, 98}, {1023, 99}, {1023, 100}, {1023, 101}, {1023, 102}, {1023, 103}}},
      {false, 500, INT_MIN, {{497, 0}, {498, 0}, {499, 0}, {500, 0}, {501, 0}, {502, 0}, {503, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.disc ? "disc at " : "plus at ") << c.row << "," << c.column);
    Fill(kDark);
    if (c.disc) PaintDisc(c.row, c.column, 5, 255, 0, 255);
    else PaintPlus(c.row, c.column, 3, 255, 0, 255);
    EXPECT_EQ(Pixels(kMarkColour), c.painted);
  }
}

TEST_F(OverlaysTest, DetectedVesselBecomesTheMarkRowFromYColumnFromX) {
  coloredPixelsVisible = false;
  vesselMarkVisible = false;  // taken over even after the operator removed the mark
  frameProcessor->m_VesselFound = true;
  frameProcessor->m_VesselX = 100;  // column
  frameProcessor->m_VesselY = 300;  // row
  PaintOverlays();
  EXPECT_EQ(vesselMarkRow, 300);
  EXPECT_EQ(vesselMarkColumn, 100);
  EXPECT_TRUE(vesselMarkVisible);
  EXPECT_FALSE(frameProcessor->m_VesselFound);
  const auto disc = Pixels(kMarkColour);
  EXPECT_EQ(disc.size(), 81u);
  EXPECT_TRUE(Is(300, 100, kMarkColour) && Is(295, 100, kMarkColour) && Is(300, 105, kMarkColour));

  // A hidden mark is neither refined nor painted.
  Fill(kWall);
  vesselMarkVisible = false;
  PaintOverlays();
  EXPECT_TRUE(Pixels(kMarkColour).empty());
  EXPECT_EQ(vesselMarkRow, 300);
}

TEST_F(OverlaysTest, ReferencePixelsOfTheCurrentZoneArePaintedAsDots) {
  int savedTable[kColoredPixelZones][kColoredPixelEntries][2];
  int savedLast[kColoredPixelZones];
  std::memcpy(savedTable, coloredPixelTable, sizeof savedTable);
  std::memcpy(savedLast, coloredPixelLastIndex, sizeof savedLast);
  const short savedFocus = focusIndex;

  const int zone2[3][2] = {{10, 20}, {500, 300}, {-5, 600}};  // the last clamps to (0, 511)
  std::memcpy(coloredPixelTable[2], zone2, sizeof zone2);
  coloredPixelTable[1][0][0] = 7;
  coloredPixelTable[1][0][1] = 8;
  coloredPixelLastIndex[1] = 0;
  coloredPixelLastIndex[2] = 2;
  coloredPixelLastIndex[3] = -1;
  vesselMarkVisible = false;
  const Rgb kDot = {255, 0, 0};

  focusIndex = 2;
  PaintOverlays();
  EXPECT_EQ(Pixels(kDot), (std::vector<std::pair<int, int>>{{0, 511}, {10, 20}, {500, 300}}));

  Fill(kDark);
  coloredPixelsVisible = false;
  PaintOverlays();
  EXPECT_TRUE(Pixels(kDot).empty());

  coloredPixelsVisible = true;
  focusIndex = 3;  // an empty zone
  PaintOverlays();
  EXPECT_TRUE(Pixels(kDot).empty());

  std::memcpy(coloredPixelTable, savedTable, sizeof savedTable);
  std::memcpy(coloredPixelLastIndex, savedLast, sizeof savedLast);
  focusIndex = savedFocus;
}

}  // namespace
