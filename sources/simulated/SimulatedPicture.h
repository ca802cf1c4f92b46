// The simulated scanner's picture: B-mode speckle with depth, tissue layers and a few drifting
// vessels (dark lumen, bright wall); in Color Doppler mode pulsatile flow colour in the lumens,
// sparse colour noise and occasional flashes. Deterministic for a given seed.
//
// Frame layout (what a frame receiver hands over):
//   bitmapInfo: BITMAPINFOHEADER (40 bytes: width 640, height -1040 = rows stored top-down,
//               8 bits) | 256 x {blue, green, red, 0}
//   bits:       1040 rows of 640 palette indices; row 0 is the skin, rows run with depth.
// Display pixel (row r, column c) is bits[38 + 640 r + c]: the viewer shows columns 38..549.
#pragma once

#include "sources/FrameForms.h"

#include <cstdint>
#include <vector>

// One vessel at a moment, in display-buffer coordinates (row 0..1023, column 0..511), pixels.
struct SimulatedVessel {
  double row;
  double column;
  double radius;  // lumen radius
};

class SimulatedPicture {
 public:
  static constexpr int kWidth = FrameForm::kFrameWidth;    // bitmap width, pixels (wider than the 512 shown)
  static constexpr int kHeight = FrameForm::kFrameHeight;  // bitmap rows
  static constexpr int kInfoBytes = FrameForm::kInfoBytes8;  // bitmap header + palette
  static constexpr int kFirstShownColumn = FrameForm::kFirstShownColumn;  // bitmap column of display column 0

  // Palette of a Color Doppler frame: gray ramp, then flow towards (red) and away (blue).
  static constexpr int kGrayEntries = 224;     // indices 0..223
  static constexpr int kFirstRedEntry = 224;   // 224..239
  static constexpr int kFirstBlueEntry = 240;  // 240..255

  explicit SimulatedPicture(uint32_t seed);

  // Renders frame frameNumber at time seconds: the 40-byte bitmap header and palette into
  // bitmapInfo (kInfoBytes) and the 8-bit pixel rows into bits (kWidth * kHeight).
  void Render(const ScannerImaging& imaging, long frameNumber, double seconds,
              unsigned char* bitmapInfo, unsigned char* bits);

  // Where the vessels are at time seconds.
  std::vector<SimulatedVessel> VesselsAt(double seconds) const;

 private:
  void BuildTissue();
  void BuildSpeckle();
  void WriteHeaderAndPalette(const ScannerImaging& imaging, unsigned char* bitmapInfo) const;
  void PaintFlow(const std::vector<SimulatedVessel>& vessels, double seconds, uint64_t& random,
                 unsigned char* bits) const;

  uint64_t m_Seed;
  // Echo level of the tissue per bitmap pixel, in quarter dB; static for the whole run.
  std::vector<int16_t> m_Tissue;
  // Stationary speckle per bitmap pixel, quarter dB around 0 (Rayleigh statistics, grains a
  // few pixels long laterally).
  std::vector<int8_t> m_Speckle;
};
