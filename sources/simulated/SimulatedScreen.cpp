#include "sources/simulated/SimulatedScreen.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

const int W = SimulatedScreen::kWidth;
const int H = SimulatedScreen::kHeight;
// The linear image's area on the screen, pixels (left, top, right, bottom, all inside).
const int kImageLeft = 480, kImageTop = 96, kImageRight = 1439, kImageBottom = 1007;
// The colour bar and the ECG strip.
const int kBarLeft = 1480, kBarRight = 1503, kBarTop = 300, kBarBottom = 700;
const int kEcgTop = 1015, kEcgBottom = 1070;
// mm per screen pixel of the image (40 mm over its rows).
const double kScreenMillimetres = 40.0 / (kImageBottom - kImageTop + 1);
const int kNoiseTable = 1 << 20;

class Draw {
 public:
  explicit Draw(uint64_t seed) : m_State(seed) {}
  uint64_t Next() { return SplitMix(m_State); }
  int Between(int lo, int hi) { return lo + static_cast<int>(((Next() >> 32) * static_cast<uint64_t>(hi - lo + 1)) >> 32); }
  double Unit() { return static_cast<double>(Next() >> 11) / 9007199254740992.0; }

 private:
  uint64_t m_State;
};

inline void Put(std::vector<unsigned char>& screen, int x, int y, int r, int g, int b) {
  if (x < 0 || x >= W || y < 0 || y >= H) return;
  unsigned char* p = &screen[(static_cast<size_t>(y) * W + x) * 3];
  p[0] = static_cast<unsigned char>(std::clamp(r, 0, 255));
  p[1] = static_cast<unsigned char>(std::clamp(g, 0, 255));
  p[2] = static_cast<unsigned char>(std::clamp(b, 0, 255));
}

void Fill(std::vector<unsigned char>& screen, int left, int top, int right, int bottom, int r, int g, int b) {
  for (int y = top; y <= bottom; ++y)
    for (int x = left; x <= right; ++x) Put(screen, x, y, r, g, b);
}

// A line of blocky characters, 3 screen pixels a dot of a 5 x 7 cell, each drawn from the draw.
void Text(std::vector<unsigned char>& screen, Draw& draw, int x, int y, int characters, int r, int g, int b) {
  for (int c = 0; c < characters; ++c) {
    const uint64_t dots = draw.Next();
    for (int row = 0; row < 7; ++row)
      for (int column = 0; column < 5; ++column)
        if (dots >> (row * 5 + column) & 1) Fill(screen, x + 18 * c + 3 * column, y + 3 * row, x + 18 * c + 3 * column + 2, y + 3 * row + 2, r, g, b);
  }
}

// The flow map: speed 0..1 towards the probe red to orange, away blue to light blue.
void MapColour(bool towards, double speed, int* r, int* g, int* b) {
  const int strong = static_cast<int>(120 + 135 * speed), light = static_cast<int>(100 * speed);
  *r = towards ? strong : 0;
  *g = light;
  *b = towards ? 0 : strong;
}

// The ECG trace's height (0 baseline .. 1 the R peak) at phase 0..1 of a beat.
double Ecg(double phase) {
  const auto bump = [](double x, double at, double width) { return std::exp(-(x - at) * (x - at) / (width * width)); };
  return 0.15 * bump(phase, 0.12, 0.03) + bump(phase, 0.3, 0.012) - 0.25 * bump(phase, 0.33, 0.01) + 0.3 * bump(phase, 0.55, 0.05);
}

}  // namespace

SimulatedScene ScreenScene(uint32_t seed) {
  SimulatedScene scene;
  scene.name = "screen";
  scene.seed = seed;
  Draw draw(static_cast<uint64_t>(seed) * 0xD1B54A32D192ED03ull ^ 0x5C7EE75C7EEull);
  // The colour box inside the image.
  const int boxWidth = draw.Between(440, 640), boxHeight = draw.Between(320, 460);
  scene.boxLeft = draw.Between(kImageLeft + 20, kImageRight - 20 - boxWidth);
  scene.boxTop = draw.Between(kImageTop + 40, kImageBottom - 20 - boxHeight);
  scene.boxRight = scene.boxLeft + boxWidth - 1;
  scene.boxBottom = scene.boxTop + boxHeight - 1;
  // In display pixels: an artery and a vein side by side, kept wholly inside the box; one scene
  // in four has a second, smaller vein.
  const double left = SimulatedScreen::DisplayOf(scene.boxLeft), right = SimulatedScreen::DisplayOf(scene.boxRight);
  const double top = SimulatedScreen::DisplayOf(scene.boxTop), bottom = SimulatedScreen::DisplayOf(scene.boxBottom);
  const bool arteryRed = draw.Between(0, 1) == 0;
  const bool arteryLeft = draw.Between(0, 1) == 0;
  const double veinRadius = draw.Between(80, 140) / 10.0, arteryRadius = draw.Between(50, 90) / 10.0;
  const double span = right - left;
  const double margin = 3.0;
  for (int k = 0; k < 2; ++k) {
    const bool artery = (k == 0) == arteryLeft;
    SceneVessel v{0, 0, artery ? arteryRadius : veinRadius};
    const double outer = v.radius + kVesselWallThickness + margin;
    const double lo = k == 0 ? left + outer : left + span / 2 + outer;
    const double hi = k == 0 ? left + span / 2 - outer : right - outer;
    v.column = lo + (hi - lo) * draw.Unit();
    v.row = top + outer + (bottom - top - 2 * outer) * (0.2 + 0.6 * draw.Unit());
    v.endRow = v.row;
    v.endColumn = v.column;
    v.artery = artery;
    v.towardsProbe = artery == arteryRed;
    if (artery) {
      v.pulseSeconds = draw.Between(75, 110) / 100.0;
      v.duty = draw.Between(30, 40) / 100.0;
      v.pulsePhase = v.pulseSeconds * draw.Unit();
      v.pulsatility = 1.0;
    } else {
      v.pulsatility = 0.0;
    }
    scene.vessels.push_back(v);
  }
  if (draw.Between(0, 3) == 0) {
    // Below the two, in the middle, when there is room.
    SceneVessel v{0, 0, draw.Between(50, 70) / 10.0};
    const double lowest = std::max(scene.vessels[0].row + scene.vessels[0].radius, scene.vessels[1].row + scene.vessels[1].radius);
    v.row = lowest + 2 * kVesselWallThickness + 12 + v.radius;
    v.column = left + span / 2 + (draw.Unit() - 0.5) * span * 0.3;
    if (v.row + v.radius + kVesselWallThickness + margin < bottom) {
      v.endRow = v.row;
      v.endColumn = v.column;
      v.towardsProbe = !arteryRed;
      v.pulsatility = 0.0;
      scene.vessels.push_back(v);
    }
  }
  scene.kind = scene.vessels.size() > 2 ? "two-veins" : "artery-vein";
  scene.flowThreshold = 240;
  scene.noisePer10000 = draw.Between(5, 25);
  scene.flashEvery = 45;
  return scene;
}

double SimulatedScreen::Scale() {
  return std::min(static_cast<double>(FrameForm::kShownRows) / kHeight, static_cast<double>(FrameForm::kShownColumns) / kWidth);
}

bool SimulatedScreen::Flowing(const SceneVessel& vessel, double seconds) {
  if (!vessel.artery) return true;
  const double phase = std::fmod(seconds + vessel.pulsePhase, vessel.pulseSeconds) / vessel.pulseSeconds;
  return phase < vessel.duty;
}

SimulatedScreen::SimulatedScreen(const SimulatedScene& scene)
    : m_Scene(scene), m_Base(static_cast<size_t>(W) * H * 3), m_Screen(m_Base.size()), m_Noise(kNoiseTable + W * 3) {
  Draw noise(static_cast<uint64_t>(scene.seed) ^ 0xC0FFEEull);
  // Compression noise: mostly small, a few larger steps, in each channel on its own.
  for (int8_t& value : m_Noise) {
    const int a = noise.Between(-4, 4), b = noise.Between(-3, 3);
    value = static_cast<int8_t>(a + b);
  }
  BuildBase();
}

void SimulatedScreen::BuildBase() {
  std::vector<unsigned char>& s = m_Base;
  std::fill(s.begin(), s.end(), 0);
  Draw draw(static_cast<uint64_t>(m_Scene.seed) * 0x9E3779B97F4A7C15ull ^ 0xBA5Eull);
  // Header: a tinted gray bar, an orange logo, the patient and settings in white, cyan, yellow.
  Fill(s, 0, 0, W - 1, 70, 28, 32, 44);
  Fill(s, 16, 8, 76, 62, 255, 140, 0);
  Text(s, draw, 100, 12, 24, 240, 240, 240);
  Text(s, draw, 100, 42, 16, 0, 230, 230);
  Text(s, draw, 700, 12, 20, 240, 230, 0);
  // The settings panel on the left and the measurement panel on the right.
  for (int line = 0; line < 24; ++line) {
    const int colour = line % 3;
    Text(s, draw, 40, 120 + 34 * line, 12 + line % 5, colour == 0 ? 240 : colour == 1 ? 0 : 240, colour == 2 ? 230 : 240,
         colour == 0 ? 240 : colour == 1 ? 240 : 0);
  }
  for (int line = 0; line < 8; ++line) Text(s, draw, 1560, 760 + 34 * line, 10, 240, 240, 240);
  // The colour bar: towards the probe above the middle, away below, strongest at the ends.
  const int middle = (kBarTop + kBarBottom) / 2;
  for (int y = kBarTop; y <= kBarBottom; ++y) {
    const bool towards = y < middle;
    const double speed = towards ? static_cast<double>(middle - y) / (middle - kBarTop) : static_cast<double>(y - middle) / (kBarBottom - middle);
    int r, g, b;
    MapColour(towards, speed, &r, &g, &b);
    Fill(s, kBarLeft, y, kBarRight, y, r, g, b);
  }
  Text(s, draw, kBarLeft - 4, kBarTop - 30, 3, 240, 240, 240);
  Text(s, draw, kBarLeft - 4, kBarBottom + 10, 3, 240, 240, 240);
  // The B-mode image: speckle brighter in the middle depths, dark lumens with bright walls; a map
  // that is not quite gray (tissue a little bluer).
  const std::vector<SimulatedVessel> vessels = m_Scene.VesselsAt(0.0);
  for (int y = kImageTop; y <= kImageBottom; ++y) {
    const double depth = static_cast<double>(y - kImageTop) / (kImageBottom - kImageTop);
    const double level = 70 + 60 * std::sin(3.0 * depth + 0.3) - 30 * depth;
    for (int x = kImageLeft; x <= kImageRight; ++x) {
      double v = level * (0.35 + 1.3 * draw.Unit() * draw.Unit());
      const double row = DisplayOf(y), column = DisplayOf(x);
      for (const SimulatedVessel& vessel : vessels) {
        const double d = std::hypot(row - vessel.row, column - vessel.column);
        if (d < vessel.radius) v = 6 + 6 * draw.Unit();
        else if (d < vessel.radius + kVesselWallThickness) v = 170 + 50 * draw.Unit();
      }
      const int gray = static_cast<int>(v);
      Put(s, x, y, gray, gray, gray + 7);
    }
  }
  // The colour box's outline, just outside it.
  for (int k = 1; k <= 3; ++k) {
    Fill(s, m_Scene.boxLeft - k, m_Scene.boxTop - k, m_Scene.boxRight + k, m_Scene.boxTop - k, 230, 200, 60);
    Fill(s, m_Scene.boxLeft - k, m_Scene.boxBottom + k, m_Scene.boxRight + k, m_Scene.boxBottom + k, 230, 200, 60);
    Fill(s, m_Scene.boxLeft - k, m_Scene.boxTop - k, m_Scene.boxLeft - k, m_Scene.boxBottom + k, 230, 200, 60);
    Fill(s, m_Scene.boxRight + k, m_Scene.boxTop - k, m_Scene.boxRight + k, m_Scene.boxBottom + k, 230, 200, 60);
  }
}

void SimulatedScreen::Render(const ScannerImaging& imaging, long frameNumber, double seconds, SourceFrame* frame) {
  std::vector<unsigned char>& s = m_Screen;
  std::memcpy(s.data(), m_Base.data(), s.size());
  Draw draw(static_cast<uint64_t>(m_Scene.seed) << 32 ^ static_cast<uint64_t>(frameNumber) * 0x9E3779B97F4A7C15ull);
  // Compression noise over the image, each channel from its own place in the table.
  const size_t offset = static_cast<size_t>(draw.Between(0, kNoiseTable / 2));
  for (int y = kImageTop; y <= kImageBottom; ++y) {
    unsigned char* p = &s[(static_cast<size_t>(y) * W + kImageLeft) * 3];
    const int8_t* n = &m_Noise[(offset + static_cast<size_t>(y) * 977) % (kNoiseTable / 2)];
    for (int i = 0; i < (kImageRight - kImageLeft + 1) * 3; ++i) p[i] = static_cast<unsigned char>(std::clamp(p[i] + n[i], 0, 255));
  }
  // The clock ticks once a second.
  Draw clock(static_cast<uint64_t>(seconds) + 77);
  Fill(s, 1700, 12, 1900, 40, 28, 32, 44);
  Text(s, clock, 1700, 12, 8, 240, 240, 240);
  // The ECG sweeps from left to right, 1.6 screens a second; a beat each of the first artery's cycles.
  double beat = 1.0;
  for (const SceneVessel& vessel : m_Scene.vessels)
    if (vessel.artery) beat = vessel.pulseSeconds;
  for (int x = kImageLeft; x <= kImageRight; ++x) {
    const double t = seconds - static_cast<double>(kImageRight - x) / 1500.0;
    const double phase = std::fmod(std::max(0.0, t) / beat + 10.0, 1.0);
    const int y = kEcgBottom - 8 - static_cast<int>(40 * Ecg(phase));
    Fill(s, x, y - 1, x, y + 1, 0, 220, 0);
  }
  if (imaging.imagingMode == 3) {
    const auto inBox = [&](int x, int y) {
      return x >= m_Scene.boxLeft && x <= m_Scene.boxRight && y >= m_Scene.boxTop && y <= m_Scene.boxBottom;
    };
    const std::vector<SimulatedVessel> at = m_Scene.VesselsAt(seconds);
    for (size_t v = 0; v < at.size(); ++v) {
      const SceneVessel& vessel = m_Scene.vessels[v];
      if (!SimulatedScreen::Flowing(vessel, seconds)) continue;
      const double radius = at[v].radius / Scale();
      const double cx = ScreenOf(at[v].column), cy = ScreenOf(at[v].row);
      // An artery's speed rises and falls over systole; a vein's is steady.
      double peak = 0.7;
      if (vessel.artery) {
        const double phase = std::fmod(seconds + vessel.pulsePhase, vessel.pulseSeconds) / vessel.pulseSeconds / vessel.duty;
        peak = 0.5 + 0.5 * std::sin(3.14159265358979 * phase);
      }
      for (int y = static_cast<int>(cy - radius) - 1; y <= static_cast<int>(cy + radius) + 1; ++y)
        for (int x = static_cast<int>(cx - radius) - 1; x <= static_cast<int>(cx + radius) + 1; ++x) {
          const double d = std::hypot(y - cy, x - cx) / radius;
          if (d >= 1.0 || !inBox(x, y) || (draw.Next() & 255) >= m_Scene.flowThreshold) continue;
          int r, g, b;
          MapColour(vessel.towardsProbe, peak * (1 - d * d) + 0.05, &r, &g, &b);
          Put(s, x, y, r, g, b);
        }
    }
    // Colour noise: small blobs in the box; now and then a flash over a band of it.
    const int boxWidth = m_Scene.boxRight - m_Scene.boxLeft + 1, boxHeight = m_Scene.boxBottom - m_Scene.boxTop + 1;
    const long blobs = static_cast<long>(boxWidth * Scale() * boxHeight * Scale() * m_Scene.noisePer10000 / 10000);
    for (long k = 0; k < blobs; ++k) {
      const int x = m_Scene.boxLeft + draw.Between(0, boxWidth - 4), y = m_Scene.boxTop + draw.Between(0, boxHeight - 4);
      int r, g, b;
      MapColour(draw.Between(0, 1) == 0, draw.Unit(), &r, &g, &b);
      Fill(s, x, y, x + 3, y + 3, r, g, b);
    }
    if (frameNumber % m_Scene.flashEvery == 17) {
      const int top = m_Scene.boxTop + draw.Between(0, boxHeight / 2);
      for (int y = top; y < top + boxHeight / 3 && y <= m_Scene.boxBottom; ++y)
        for (int x = m_Scene.boxLeft; x <= m_Scene.boxRight; ++x)
          if ((draw.Next() & 3) != 0) Put(s, x, y, 150, 40, 20);
    }
  }
  m_Fitter.Fit(s.data(), W, H, 3, static_cast<long>(W) * 3, frame);
  FrameForm::SetSpacing(frame, FrameForm::BufferSpacing(FrameSpacing{kScreenMillimetres, kScreenMillimetres}, m_Fitter.Scale()));
}
