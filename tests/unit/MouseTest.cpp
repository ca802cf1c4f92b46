// Mouse presses on a 1024 x 768 window with the uncalibrated picture: window x maps to buffer
// row 1024 - x and window y to column 2y/3, so (512,384) is (512,256).
#include "calibration/AffineCalibration.h"
#include "display/Display.h"
#include "input/Input.h"
#include "support/TestSupport.h"

#include <GL/glut.h>
#include <gtest/gtest.h>

#include <climits>

namespace {

class MouseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    windowWidth = 1024;
    windowHeight = 768;
    displayCorners = {{{-1, -1, 1, 1}, {-1, 1, 1, -1}, {1, 1, 1, 1}}};
  }
  void TearDown() override {
    windowWidth = m_WindowWidth;
    windowHeight = m_WindowHeight;
  }

  const int m_WindowWidth = windowWidth;
  const int m_WindowHeight = windowHeight;

  ScratchFolder folder;
  RunLogToFile log{folder.Path() + "/log.txt"};
};

TEST_F(MouseTest, PressRemovesANearMarkAndPlacesAnyOther) {
  struct Case { bool visible; int row; int column; int x; int y; bool visibleAfter; int rowAfter; int columnAfter; };
  const Case cases[] = {
      {true, 516, 256, 512, 384, false, 516, 256},  // 4 rows away: removed, position kept
      {true, 512, 259, 512, 384, false, 512, 259},  // 3 columns away
      {true, 517, 256, 512, 384, true, 512, 256},   // 5 rows away: moved
      {true, 515, 260, 512, 384, true, 512, 256},   // 3 and 4 away: 25 is not near
      {false, 512, 256, 512, 384, true, 512, 256},  // a hidden mark is shown again where pressed
      {false, 0, 0, 300, 600, true, 724, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.row) + "," + std::to_string(c.column));
    vesselMarkVisible = c.visible;
    vesselMarkRow = c.row;
    vesselMarkColumn = c.column;
    ConsoleCapture console;
    OnMouse(GLUT_LEFT_BUTTON, GLUT_DOWN, c.x, c.y);
    const std::string line = "(" + std::to_string(c.x) + "," + std::to_string(c.y) + ") clicked";
    EXPECT_EQ(console.Text(), line + "\n");
    EXPECT_EQ(log.Messages().back(), line);
    EXPECT_EQ(vesselMarkVisible, c.visibleAfter);
    EXPECT_EQ(vesselMarkRow, c.rowAfter);
    EXPECT_EQ(vesselMarkColumn, c.columnAfter);
  }
}

TEST_F(MouseTest, EveryButtonActsTheSame) {
  for (int button : {GLUT_MIDDLE_BUTTON, GLUT_RIGHT_BUTTON}) {
    vesselMarkVisible = false;
    OnMouse(button, GLUT_DOWN, 512, 384);
    EXPECT_TRUE(vesselMarkVisible);
    EXPECT_EQ(vesselMarkRow, 512);
    EXPECT_EQ(vesselMarkColumn, 256);
  }
}

TEST_F(MouseTest, ReleaseDoesNothing) {
  vesselMarkVisible = true;
  vesselMarkRow = 512;
  vesselMarkColumn = 256;
  ConsoleCapture console;
  OnMouse(GLUT_LEFT_BUTTON, GLUT_UP, 512, 384);
  OnMouse(GLUT_LEFT_BUTTON, GLUT_UP, 100, 100);
  EXPECT_EQ(console.Text(), "");
  EXPECT_TRUE(log.Messages().empty());
  EXPECT_TRUE(vesselMarkVisible);
  EXPECT_EQ(vesselMarkRow, 512);
  EXPECT_EQ(vesselMarkColumn, 256);
}

// Where no pixel is under the pointer (a quad collapsed to a line, a minimised window), a press
// is logged and leaves the mark as it is, shown or hidden.
TEST_F(MouseTest, PressOnACollapsedQuadLeavesTheMarkAlone) {
  const Matrix3x4 collapsed = {{{0, 0, 0, 0}, {0, 0, 0, 0}, {1, 1, 1, 1}}};
  for (bool visible : {true, false}) {
    SCOPED_TRACE(visible ? "shown" : "hidden");
    displayCorners = collapsed;
    vesselMarkVisible = visible;
    vesselMarkRow = 512;
    vesselMarkColumn = 256;
    ConsoleCapture console;
    OnMouse(GLUT_LEFT_BUTTON, GLUT_DOWN, 512, 384);
    EXPECT_EQ(console.Text(), "(512,384) clicked\n");
    EXPECT_EQ(vesselMarkVisible, visible);
    EXPECT_EQ(vesselMarkRow, 512);
    EXPECT_EQ(vesselMarkColumn, 256);
  }
}

// A nearly flat quad maps the window's two ends about 4e9 rows apart; such presses never count
// as near the mark, whatever its row.
TEST_F(MouseTest, FarPressesAreNeverTakenForPressesOnTheMark) {
  displayCorners = {{{-1, -1, 1, 1}, {-5.12e-7, 0, 0, -5.12e-7}, {1, 1, 1, 1}}};
  OnMouse(GLUT_LEFT_BUTTON, GLUT_DOWN, 1024, 384);  // places the mark far on one side
  ASSERT_TRUE(vesselMarkVisible);
  const int placed = vesselMarkRow;
  EXPECT_LT(placed, -1024);
  OnMouse(GLUT_LEFT_BUTTON, GLUT_DOWN, 0, 384);  // far on the other side: moves it
  EXPECT_TRUE(vesselMarkVisible);
  EXPECT_GT(vesselMarkRow, 1024);

  displayCorners = {{{-1, -1, 1, 1}, {-1, 1, 1, -1}, {1, 1, 1, 1}}};
  for (int markRow : {INT_MIN, INT_MAX}) {
    vesselMarkVisible = true;
    vesselMarkRow = markRow;
    vesselMarkColumn = INT_MIN;
    OnMouse(GLUT_LEFT_BUTTON, GLUT_DOWN, 512, 384);
    EXPECT_TRUE(vesselMarkVisible) << markRow;
    EXPECT_EQ(vesselMarkRow, 512);
  }
}

}  // namespace
