// The simulated scanner's ground truth (one CSV line per frame: frame number, imaging mode,
// then row, column and lumen radius of each vessel) and where a buffer pixel lands on a
// 1024 x 768 screen with the identity calibration.
#pragma once

#include "support/Viewer.h"

#include <sstream>
#include <string>
#include <vector>

namespace e2e {

struct TruthVessel {
  double row, column, radius;
};

struct TruthFrame {
  long frame = -1;
  int mode = -1;
  std::vector<TruthVessel> vessels;
};

inline std::vector<TruthFrame> ReadTruth(const std::string& path) {
  std::vector<TruthFrame> frames;
  for (const std::string& line : Lines(ReadFile(path))) {
    std::istringstream in(line);
    TruthFrame frame;
    char comma;
    if (!(in >> frame.frame >> comma >> frame.mode)) continue;
    TruthVessel vessel;
    while (in >> comma >> vessel.row >> comma >> vessel.column >> comma >> vessel.radius) frame.vessels.push_back(vessel);
    if (!frame.vessels.empty()) frames.push_back(frame);
  }
  return frames;
}

// Buffer row 0 runs along the right edge, column 0 along the top.
inline int ScreenX(double row) { return static_cast<int>(1024.0 - row + 0.5); }
inline int ScreenY(double column) { return static_cast<int>(column * 768.0 / 512.0 + 0.5); }

// Whether some pixel within radius of (x, y) is near the colour.
inline bool ColourNear(const Screenshot& shot, int x, int y, int radius, int r, int g, int b, int tolerance = 60) {
  for (int dy = -radius; dy <= radius; ++dy)
    for (int dx = -radius; dx <= radius; ++dx) {
      int px = x + dx, py = y + dy;
      if (px >= 0 && py >= 0 && px < shot.width && py < shot.height && shot.At(px, py).Near(r, g, b, tolerance)) return true;
    }
  return false;
}

}  // namespace e2e
