// The simulated scanner's picture of a scene (SimulatedScene.h): B-mode speckle with depth,
// tissue layers and a few drifting vessels (dark lumen, bright wall); in Color Doppler mode
// pulsatile flow colour in the lumens, sparse colour noise and occasional flashes.
// Deterministic for a given scene and seed.
//
// Frame layout (what a frame receiver hands over):
//   bitmapInfo: BITMAPINFOHEADER (40 bytes: width 640, height -1040 = rows stored top-down,
//               8 bits) | 256 x {blue, green, red, 0}
//   bits:       1040 rows of 640 palette indices; row 0 is the skin, rows run with depth.
// Display pixel (row r, column c) is bits[38 + 640 r + c]: the viewer shows columns 38..549.
#pragma once

#include "sources/FrameForms.h"
#include "sources/simulated/SimulatedScene.h"

#include <cstdint>
#include <vector>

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
  // Echo levels, quarter dB from -40 dB.
  static constexpr int kEchoLevels = 640;

  // The classic scene; the seed fixes the speckle and the noise.
  explicit SimulatedPicture(uint32_t seed);
  // Any scene; its seed fixes the speckle and the noise as well.
  explicit SimulatedPicture(const SimulatedScene& scene);

  // Renders frame frameNumber at time seconds: the 40-byte bitmap header and palette into
  // bitmapInfo (kInfoBytes) and the 8-bit pixel rows into bits (kWidth * kHeight).
  void Render(const ScannerImaging& imaging, long frameNumber, double seconds,
              unsigned char* bitmapInfo, unsigned char* bits);

  // mm per pixel of its frames: the scanner's depth over the frame's rows down (60 mm / 1040
  // rows = 0.0577 mm by default), and across a constant of the simulated probe, 0.0577 mm
  // (the 512 shown columns span 29.5 mm), so that pixels are square at the default depth.
  static constexpr double kMillimetresPerColumn = 60.0 / kHeight;
  static FrameSpacing Spacing(const ScannerImaging& imaging);

  // Where the vessels are at time seconds.
  std::vector<SimulatedVessel> VesselsAt(double seconds) const;
  const SimulatedScene& Scene() const { return m_Scene; }
  // The stationary speckle per bitmap pixel (row by row), quarter dB, -96..32.
  const std::vector<int8_t>& Speckle() const { return m_Speckle; }

 private:
  void BuildTissue();
  void BuildSpeckle();
  static bool SameShaping(const ScannerImaging& a, const ScannerImaging& b);
  void ShapeLevels(const ScannerImaging& imaging);
  void WriteHeaderAndPalette(const ScannerImaging& imaging, unsigned char* bitmapInfo) const;
  void PaintFlow(const std::vector<SimulatedVessel>& vessels, long frameNumber, double seconds, uint64_t& random,
                 unsigned char* bits) const;

  SimulatedScene m_Scene;
  uint64_t m_Seed;
  // Echo level of the tissue per bitmap pixel, in quarter dB; static for the whole run.
  std::vector<int16_t> m_Tissue;
  // Stationary speckle per bitmap pixel, quarter dB around 0 (Rayleigh statistics, grains a
  // few pixels long laterally).
  std::vector<int8_t> m_Speckle;
  // The tissue as the current settings shape it (remade when they change).
  struct Levels {
    bool valid = false;
    ScannerImaging imaging;
    std::vector<uint16_t> index;          // per bitmap pixel: echo level + 16 - 8, held in range
    unsigned char grayOfIndex[kEchoLevels + 32];  // log compression of index - 16, clamped to the map
  } m_Levels;
};
