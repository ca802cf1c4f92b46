// A rectangle of a source image in its own pixels (x across, y down from the first row).
#pragma once

struct ImageRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  bool Empty() const { return width <= 0 || height <= 0; }
};
