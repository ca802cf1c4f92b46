// The simulated scanner's picture: B-mode speckle with depth, tissue layers and a few drifting
// vessels (dark lumen, bright wall); in Color Doppler mode pulsatile flow colour in the lumens,
// sparse colour noise and occasional flashes. Deterministic for a given seed.
#pragma once

#include <cstdint>
#include <vector>

// One vessel at a moment, in display-buffer coordinates (row 0..1023, column 0..511), pixels.
struct SimulatedVessel {
  double row;
  double column;
  double radius;  // lumen radius
};

// The scanner settings that shape the picture.
struct SimulatedImaging {
  short imagingMode = 0;  // 0 B-mode, 3 Color Doppler
  short tgc[8] = {30, 30, 30, 30, 30, 30, 30, 30};  // 1..60, one per depth zone
  short contrast = 1000;  // 100..4095
  short brightness = 0;   // -80..80
  short focusDepth = 13;  // mm
  short depth = 60;       // mm shown over the frame's rows
};

class SimulatedPicture {
 public:
  static const int kWidth = 640;    // bitmap width, pixels (wider than the 512 shown)
  static const int kHeight = 1040;  // bitmap rows
  static const int kInfoBytes = 40 + 256 * 4;  // bitmap header + palette

  explicit SimulatedPicture(uint32_t seed);

  // Renders frame frameNumber at time seconds: the 40-byte bitmap header and palette into
  // bitmapInfo (kInfoBytes) and the 8-bit pixel rows into bits (kWidth * kHeight).
  void Render(const SimulatedImaging& imaging, long frameNumber, double seconds,
              unsigned char* bitmapInfo, unsigned char* bits);

  // Where the vessels are at time seconds.
  std::vector<SimulatedVessel> VesselsAt(double seconds) const;

 private:
  uint64_t m_Seed;
  // (implementation state added by the simulator)
};
