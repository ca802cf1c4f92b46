// Mouse presses: a press on the vessel mark removes it, a press anywhere else puts it there;
// while the caliper is on, presses place its points instead.
#include "calibration/Caliper.h"
#include "display/Display.h"
#include "display/Overlays.h"
#include "input/Input.h"
#include "base/RunLog.h"

#include <GL/glut.h>

#include <string>


namespace {

const int kMarkHitRadius = 5;  // a press closer than 5 buffer pixels hits the mark

// (row, column) lies within the hit radius of the mark. Differences of two ints fit a long
// long; only small ones are squared.
bool NearTheMark(int row, int column) {
  const long long dRow = static_cast<long long>(row) - vesselMarkRow;
  const long long dColumn = static_cast<long long>(column) - vesselMarkColumn;
  return dRow > -kMarkHitRadius && dRow < kMarkHitRadius && dColumn > -kMarkHitRadius &&
         dColumn < kMarkHitRadius && dRow * dRow + dColumn * dColumn < kMarkHitRadius * kMarkHitRadius;
}

}  // namespace

void OnMouse(int, int state, int x, int y) {
  if (state != GLUT_DOWN) return;
  if (caliperActive) {
    runLog->WriteLine(true, "(%d,%d) clicked", x, y);
    CaliperPress(x + 0.5, y + 0.5, windowWidth, windowHeight);  // the pixel's centre
    return;
  }
  const int row = RowFromWindowX(x);
  const int column = ColumnFromWindowY(y);
  std::string change;  // the mark's new state, a record of its own
  if (row == kNoPixel || column == kNoPixel) {
    // A collapsed quad shows no pixel under the pointer: the mark stays as it is.
  } else if (vesselMarkVisible && NearTheMark(row, column)) {
    vesselMarkVisible = false;  // the position stays for the next time the mark is shown
    change = "vessel mark removed";
  } else {
    change = vesselMarkVisible ? "vessel mark moved by the operator to row " : "vessel mark placed by the operator at row ";
    change += std::to_string(row) + ", column " + std::to_string(column);
    vesselMarkRow = row;
    vesselMarkColumn = column;
    vesselMarkVisible = true;
  }
  // The mark's record first: the click's stays the last record of the press.
  if (!change.empty()) runLog->WriteRecord(change);
  runLog->WriteLine(true, "(%d,%d) clicked", x, y);
}
