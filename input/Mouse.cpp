// Mouse presses: a press on the vessel mark removes it, a press anywhere else puts it there.
#include "display/Display.h"
#include "display/Overlays.h"
#include "input/Input.h"
#include "shell/Globals.h"
#include "shell/RunLog.h"

#include <GL/glut.h>


namespace {

const int kMarkHitRadiusSquared = 25;  // a press closer than 5 buffer pixels hits the mark

}  // namespace

void OnMouse(int, int state, int x, int y) {
  if (state != GLUT_DOWN) return;
  const int row = RowFromWindowX(x);
  const int column = ColumnFromWindowY(y);
  const long long dRow = static_cast<long long>(row) - vesselMarkRow;
  const long long dColumn = static_cast<long long>(column) - vesselMarkColumn;
  if (vesselMarkVisible && dRow * dRow + dColumn * dColumn < kMarkHitRadiusSquared) {
    vesselMarkVisible = false;  // the position stays for the next time the mark is shown
  } else {
    vesselMarkRow = row;
    vesselMarkColumn = column;
    vesselMarkVisible = true;
  }
  runLog->WriteLine(true, "(%d,%d) clicked", x, y);
}
