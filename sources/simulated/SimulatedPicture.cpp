// Renders the simulated scanner's frames: a static tissue map and stationary speckle built once
// from the seed, shaped per frame by TGC, focus and contrast, with the vessels and the colour
// flow drawn on top. One frame is a few single-pass loops over 640 x 1040 bytes.
#include "sources/simulated/SimulatedPicture.h"

#include "platform/Win32.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

const double kPi = 3.14159265358979323846;

// Echo levels are handled in quarter dB; kLevelOffset keeps the sum of tissue, speckle, gain
// and noise non-negative before the look-up into the display map.
const int kLevelsPerDb = 4;
const int kLevelOffset = 40 * kLevelsPerDb;
const int kLevels = SimulatedPicture::kEchoLevels;  // 160 dB

const double kMidGrayDb = 30.0;              // echo level shown as gray 128
const double kAttenuationDbPerMm = 0.35;     // two-way tissue attenuation
const double kFocusGainDb = 5.0;             // extra echo in the focal zone
const double kFocusHalfWidthMm = 6.0;
const double kTgcDbPerStep = 0.35;           // per slider step away from the middle (30)

// Lumen and wall grays: the lumen stays near-black (< 35), the wall a bright ~3 px ring.
const int kLumenGrayMin = 3, kLumenGraySpread = 16;
const int kWallGrayMin = 175, kWallGraySpread = 20, kWallSpecularGray = 30;
const double kWallThickness = kVesselWallThickness;

// Colour flow: share of lumen pixels coloured per frame (248 / 256), sparse colour noise
// (one pixel in 1000) and a flash patch about one frame in 60.
const int kNoisePixels = SimulatedPicture::kWidth * SimulatedPicture::kHeight / 1000;
const int kFlashEvery = 60;

const double kHeartPeriodSeconds = 0.85;
const double kBreathPeriodSeconds = 4.0;

// xorshift64: a few cycles per 64 random bits.
inline uint64_t Next(uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

uint64_t StreamSeed(uint64_t seed, uint64_t stream) {
  uint64_t state = seed * 0x2545F4914F6CDD1Dull + stream;
  uint64_t value = SplitMix(state);
  return value ? value : 1;
}

double Uniform(uint64_t& state) {
  return ((Next(state) >> 11) + 0.5) * (1.0 / 9007199254740992.0);  // (0, 1)
}

// Display gray (0..255) after log compression: contrast narrows the dynamic range.
double DynamicRangeDb(short contrast) {
  const double c = std::min(4095, std::max(100, static_cast<int>(contrast)));
  return 30.0 + 50.0 * (4095.0 - c) / 3995.0;
}

double TgcGainDb(short position) {
  return (std::min(60, std::max(1, static_cast<int>(position))) - 30) * kTgcDbPerStep;
}

// Gain of the eight TGC zones (equal row bands), blended linearly between zone centres.
double BlendedTgcDb(const short tgc[8], int row) {
  const double zoneRows = SimulatedPicture::kHeight / 8.0;
  const double u = (row + 0.5) / zoneRows - 0.5;
  if (u <= 0.0) return TgcGainDb(tgc[0]);
  if (u >= 7.0) return TgcGainDb(tgc[7]);
  const int zone = static_cast<int>(u);
  const double t = u - zone;
  return (1.0 - t) * TgcGainDb(tgc[zone]) + t * TgcGainDb(tgc[zone + 1]);
}

// Blood speed profile in 0..1: parabolic across the lumen, scaled by the heart and breath cycles.
double FlowSpeed(const SceneVessel& path, double seconds, double relativeRadius) {
  const double cardiac = std::fmod(seconds, kHeartPeriodSeconds) / kHeartPeriodSeconds;
  const double systole = cardiac < 0.3 ? std::sin(kPi * cardiac / 0.3) : 0.0;
  const double breath = 0.5 + 0.5 * std::sin(2.0 * kPi * seconds / kBreathPeriodSeconds);
  const double amplitude = (1.0 - path.pulsatility) * (0.55 + 0.25 * breath) + path.pulsatility * (0.35 + 0.65 * systole);
  return std::max(0.0, 1.0 - relativeRadius * relativeRadius) * amplitude;
}

unsigned char FlowIndex(bool towardsProbe, double speed) {
  const int shade = std::min(15, std::max(0, static_cast<int>(speed * 16.0)));
  return static_cast<unsigned char>((towardsProbe ? SimulatedPicture::kFirstRedEntry : SimulatedPicture::kFirstBlueEntry) + shade);
}

}  // namespace

SimulatedPicture::SimulatedPicture(uint32_t seed) : SimulatedPicture(ClassicScene(seed)) {}

SimulatedPicture::SimulatedPicture(const SimulatedScene& scene) : m_Scene(scene), m_Seed(scene.seed) {
  BuildTissue();
  BuildSpeckle();
}

std::vector<SimulatedVessel> SimulatedPicture::VesselsAt(double seconds) const {
  return m_Scene.VesselsAt(seconds);
}

namespace {

// Where a phase falls within its period [0, period).
double PhaseIn(double phase, double period) {
  const double turns = phase / period;
  return (turns - std::floor(turns)) * period;
}

// |sin(phase)| > 0.97, by where the phase falls in its half-turn: no sine per pixel.
bool InSeptum(double phase) {
  static const double from = std::asin(0.97);
  const double at = PhaseIn(phase, kPi);
  return at > from && at < kPi - from;
}

// sin(phase) > 0.6, likewise.
bool InStriation(double phase) {
  static const double from = std::asin(0.6);
  const double at = PhaseIn(phase, 2.0 * kPi);
  return at > from && at < kPi - from;
}

}  // namespace

// Layers from the skin down, with gently wavy boundaries: skin, fat with septa, fascia, muscle
// with striations, deep fascia, deep tissue, and a bright interface that shadows what lies below.
void SimulatedPicture::BuildTissue() {
  m_Tissue.resize(static_cast<size_t>(kWidth) * kHeight);
  uint64_t random = StreamSeed(m_Seed, 1);
  for (int column = 0; column < kWidth; ++column) {
    const double x = column;
    const double skinEnd = m_Scene.skinEnd + 3.0 * std::sin(x / 70.0);
    const double fatEnd = m_Scene.fatEnd + 15.0 * std::sin(x / 110.0 + 1.0) + 6.0 * std::sin(x / 37.0);
    const double muscleEnd = m_Scene.muscleEnd + 20.0 * std::sin(x / 150.0 + 2.0);
    const double interface = m_Scene.interfaceRow + 25.0 * std::sin(x / 200.0 + 0.5);
    for (int row = 0; row < kHeight; ++row) {
      const double y = row;
      double db;
      if (y < 6.0) {
        db = 48.0;
      } else if (y < skinEnd) {
        db = 42.0;
      } else if (y < fatEnd) {
        db = InSeptum((y - 0.25 * x) / 9.0) ? 33.0 : 24.0;
      } else if (y < fatEnd + 4.0) {
        db = 46.0;
      } else if (y < muscleEnd) {
        db = InStriation(y * 0.35 + x * 0.06) ? 34.0 : 30.0;
      } else if (y < muscleEnd + 4.0) {
        db = 45.0;
      } else if (y < interface) {
        db = 28.0;
      } else if (y < interface + 4.0) {
        db = 52.0;
      } else {
        db = 14.0;
      }
      db += Uniform(random) - 0.5;  // slight tissue inhomogeneity
      // Rounded half away from zero, as lround: db is above 13.
      m_Tissue[static_cast<size_t>(row) * kWidth + column] = static_cast<int16_t>(db * kLevelsPerDb + 0.5);
    }
  }
}

namespace {

// The standard normal quantile at p in (0, 1): Acklam's rational approximation (relative error
// below 1.2e-9), the tails through sqrt(-2 log p).
double NormalQuantile(double p) {
  static const double a[] = {-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02,
                             1.383577518672690e+02, -3.066479806614716e+01, 2.506628277459239e+00};
  static const double b[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                             6.680131188771972e+01, -1.328068155288572e+01};
  static const double c[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                             -2.549671010405286e+00, 4.374664141464968e+00, 2.938163982698783e+00};
  static const double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                             3.754408661907416e+00};
  const auto tail = [&](double q) {
    return (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
           ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
  };
  if (p < 0.02425) return tail(std::sqrt(-2.0 * std::log(p)));
  if (p > 1.0 - 0.02425) return -tail(std::sqrt(-2.0 * std::log(1.0 - p)));
  const double q = p - 0.5, r = q * q;
  return (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
         (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0);
}

// Standard normal values by 12 random bits: the quantiles at the centres of 4096 equal
// probability bins (to +-3.49), made once per process. Five values per 64 random bits.
constexpr int kNormalBits = 12;
const float* NormalTable() {
  static const std::vector<float> table = [] {
    std::vector<float> values(1 << kNormalBits);
    for (size_t k = 0; k < values.size(); ++k) values[k] = static_cast<float>(NormalQuantile((k + 0.5) / values.size()));
    return values;
  }();
  return table.data();
}

// A row of complex scatter (real and imaginary parts standard normal), blurred across by the
// point spread's lateral taps 1 2 3 2 1, the edges held.
void ScatterRow(uint64_t& random, float* re, float* im) {
  const int width = SimulatedPicture::kWidth;
  const float* normal = NormalTable();
  float raw[2][SimulatedPicture::kWidth + 4];
  int left = 0;
  uint64_t bits = 0;
  for (int part = 0; part < 2; ++part)
    for (int x = 0; x < width; ++x) {
      if (left == 0) {
        bits = Next(random);
        left = 64 / kNormalBits;
      }
      raw[part][x + 2] = normal[bits & ((1u << kNormalBits) - 1)];
      bits >>= kNormalBits;
      --left;
    }
  for (float* values : {raw[0], raw[1]}) {
    values[0] = values[1] = values[2];
    values[width + 2] = values[width + 3] = values[width + 1];
  }
  for (int x = 0; x < width; ++x) {
    const float* r = raw[0] + x;
    const float* i = raw[1] + x;
    re[x] = r[0] + 2 * r[1] + 3 * r[2] + 2 * r[3] + r[4];
    im[x] = i[0] + 2 * i[1] + 3 * i[2] + 2 * i[3] + i[4];
  }
}

}  // namespace

// Fully developed speckle: complex Gaussian scatter blurred by a point spread wider laterally
// than axially (lateral taps 1 2 3 2 1, axial 1 2 1); its intensity in dB relative to the mean,
// in quarter dB. The scatter comes from a table of normal values, and the dB by comparing each
// intensity with the level boundaries, so no pixel takes a logarithm or a sine.
void SimulatedPicture::BuildSpeckle() {
  const size_t pixels = static_cast<size_t>(kWidth) * kHeight;
  uint64_t random = StreamSeed(m_Seed, 2);
  // Three laterally blurred rows at a time (above, this, below; the edges held), then down.
  std::vector<float> rows(6 * static_cast<size_t>(kWidth));
  const auto re = [&](int row) { return rows.data() + static_cast<size_t>(row % 3) * 2 * kWidth; };
  const auto im = [&](int row) { return re(row) + kWidth; };
  std::vector<float> intensity(pixels);
  ScatterRow(random, re(0), im(0));
  ScatterRow(random, re(1), im(1));
  double meanIntensity = 0;
  for (int row = 0; row < kHeight; ++row) {
    if (row + 1 < kHeight && row >= 1) ScatterRow(random, re(row + 1), im(row + 1));
    const int above = std::max(0, row - 1), below = std::min(kHeight - 1, row + 1);
    const float *reAbove = re(above), *reHere = re(row), *reBelow = re(below);
    const float *imAbove = im(above), *imHere = im(row), *imBelow = im(below);
    float* out = intensity.data() + static_cast<size_t>(row) * kWidth;
    double rowSum = 0;
    for (int x = 0; x < kWidth; ++x) {
      const float sumRe = reAbove[x] + 2 * reHere[x] + reBelow[x];
      const float sumIm = imAbove[x] + 2 * imHere[x] + imBelow[x];
      out[x] = sumRe * sumRe + sumIm * sumIm;
      rowSum += out[x];
    }
    meanIntensity += rowSum;
  }
  meanIntensity /= pixels;

  // Level q (quarter dB, -96..32) is the rounded 4 (10 log10(intensity / mean) + 2.5), held
  // within -24..8 dB: it steps up at the intensities mean 10^(((q + 0.5) / 4 - 2.5) / 10).
  // Those boundaries are found through each intensity's float bits: binary exponent and top 7
  // mantissa bits pick a bin 0.0235 dB wide, which holds at most one boundary.
  const int lowest = -24 * kLevelsPerDb, highest = 8 * kLevelsPerDb;
  std::vector<float> boundary;
  for (int q = lowest; q < highest; ++q)
    boundary.push_back(static_cast<float>(meanIntensity * std::pow(10.0, ((q + 0.5) / kLevelsPerDb - 2.5) / 10.0)));
  const auto binOf = [](float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return static_cast<int32_t>(bits >> 16);
  };
  const int32_t firstBin = binOf(boundary.front()), lastBin = binOf(boundary.back());
  struct Bin {
    int8_t level;  // at the bin's start
    float next;    // the boundary within the bin (infinity: none)
  };
  std::vector<Bin> bins(static_cast<size_t>(lastBin - firstBin + 1));
  size_t passed = 0;  // boundaries below the bin
  for (int32_t bin = firstBin; bin <= lastBin; ++bin) {
    while (passed < boundary.size() && binOf(boundary[passed]) < bin) ++passed;
    const bool within = passed < boundary.size() && binOf(boundary[passed]) == bin;
    bins[bin - firstBin] = Bin{static_cast<int8_t>(lowest + passed), within ? boundary[passed] : INFINITY};
  }
  m_Speckle.resize(pixels);
  for (size_t i = 0; i < pixels; ++i) {
    const float value = intensity[i];
    const int32_t bin = binOf(value);
    if (bin < firstBin) {
      m_Speckle[i] = static_cast<int8_t>(lowest);
    } else if (bin > lastBin) {
      m_Speckle[i] = static_cast<int8_t>(highest);
    } else {
      const Bin& b = bins[bin - firstBin];
      m_Speckle[i] = static_cast<int8_t>(b.level + (value >= b.next));
    }
  }
}

FrameSpacing SimulatedPicture::Spacing(const ScannerImaging& imaging) {
  return FrameSpacing{kMillimetresPerColumn, std::max<short>(1, imaging.depth) / static_cast<double>(kHeight)};
}

void SimulatedPicture::WriteHeaderAndPalette(const ScannerImaging& imaging, unsigned char* bitmapInfo) const {
  FrameForm::WriteHeader(bitmapInfo, 8, Spacing(imaging));

  RGBQUAD* palette = reinterpret_cast<RGBQUAD*>(bitmapInfo + 40);
  const bool doppler = imaging.imagingMode == 3;
  for (int k = 0; k < 256; ++k) {
    RGBQUAD entry{};
    if (!doppler) {
      entry.rgbRed = entry.rgbGreen = entry.rgbBlue = static_cast<uint8_t>(k);
    } else if (k < kGrayEntries) {
      entry.rgbRed = entry.rgbGreen = entry.rgbBlue = static_cast<uint8_t>((k * 255 + (kGrayEntries - 1) / 2) / (kGrayEntries - 1));
    } else if (k < kFirstBlueEntry) {
      const int shade = k - kFirstRedEntry;
      entry.rgbRed = static_cast<uint8_t>(110 + 9 * shade);
      entry.rgbGreen = static_cast<uint8_t>(4 * shade);
      entry.rgbBlue = 0;
    } else {
      const int shade = k - kFirstBlueEntry;
      entry.rgbRed = 0;
      entry.rgbGreen = static_cast<uint8_t>(20 + 6 * shade);
      entry.rgbBlue = static_cast<uint8_t>(110 + 9 * shade);
    }
    palette[k] = entry;
  }
}

bool SimulatedPicture::SameShaping(const ScannerImaging& a, const ScannerImaging& b) {
  return std::equal(a.tgc, a.tgc + 8, b.tgc) && a.contrast == b.contrast && a.brightness == b.brightness &&
         a.focusDepth == b.focusDepth && a.depth == b.depth;
}

// What the settings make of the static tissue and speckle, kept until they change: per pixel the
// echo level (tissue + speckle, crisper near the focus, + TGC, attenuation and focal gain) as an
// index into the log-compression map, which is widened by the noise's span at both ends so the
// per-frame noise needs no clamping.
void SimulatedPicture::ShapeLevels(const ScannerImaging& imaging) {
  // Per row: TGC, attenuation and the focal gain (quarter dB), and how crisp the speckle is.
  int rowLevel[kHeight];
  int speckleScale[kHeight];  // 1/256
  const double millimetresPerRow = std::max<short>(1, imaging.depth) / static_cast<double>(kHeight);
  for (int row = 0; row < kHeight; ++row) {
    const double millimetres = (row + 0.5) * millimetresPerRow;
    const double focus = std::exp(-std::pow((millimetres - imaging.focusDepth) / kFocusHalfWidthMm, 2.0));
    const double gainDb = BlendedTgcDb(imaging.tgc, row) - kAttenuationDbPerMm * millimetres + kFocusGainDb * focus;
    rowLevel[row] = static_cast<int>(std::lround(gainDb * kLevelsPerDb)) + kLevelOffset;
    speckleScale[row] = static_cast<int>(std::lround(256.0 * (0.6 + 0.4 * focus)));
  }

  // Log compression: echo level -> gray; index i stands for level i - 16.
  const double rangeDb = DynamicRangeDb(imaging.contrast);
  for (int i = 0; i < kLevels + 32; ++i) {
    const int level = std::min(kLevels - 1, std::max(0, i - 16));
    const double db = static_cast<double>(level - kLevelOffset) / kLevelsPerDb;
    const double gray = 128.0 + 255.0 * (db - kMidGrayDb) / rangeDb + imaging.brightness;
    m_Levels.grayOfIndex[i] = static_cast<unsigned char>(std::min(255.0, std::max(0.0, std::round(gray))));
  }

  // A frame's level is this one + noise (0..15) - 8: index = level + 8 + noise, with the level
  // held within the noise's reach of the map's ends, where it no longer changes the gray.
  m_Levels.index.resize(static_cast<size_t>(kWidth) * kHeight);
  for (int row = 0; row < kHeight; ++row) {
    const size_t start = static_cast<size_t>(row) * kWidth;
    for (int column = 0; column < kWidth; ++column) {
      const int level = m_Tissue[start + column] + ((m_Speckle[start + column] * speckleScale[row]) >> 8) + rowLevel[row];
      m_Levels.index[start + column] = static_cast<uint16_t>(std::min(kLevels + 7, std::max(-8, level)) + 8);
    }
  }
  m_Levels.imaging = imaging;
  m_Levels.valid = true;
}

void SimulatedPicture::Render(const ScannerImaging& imaging, long frameNumber, double seconds,
                              unsigned char* bitmapInfo, unsigned char* bits) {
  WriteHeaderAndPalette(imaging, bitmapInfo);
  uint64_t random = StreamSeed(m_Seed, 1000 + static_cast<uint64_t>(frameNumber));

  if (!m_Levels.valid || !SameShaping(m_Levels.imaging, imaging)) ShapeLevels(imaging);

  // Tissue: the shaped level + per-frame noise of -2..+1.75 dB, through the display map.
  const unsigned char* grayOfIndex = m_Levels.grayOfIndex;
  for (int row = 0; row < kHeight; ++row) {
    const size_t start = static_cast<size_t>(row) * kWidth;
    const uint16_t* index = &m_Levels.index[start];
    unsigned char* out = bits + start;
    for (int column = 0; column < kWidth; column += 8) {
      uint64_t noise = Next(random);
      for (int k = 0; k < 8; ++k, noise >>= 8) out[column + k] = grayOfIndex[index[column + k] + (noise & 15)];
    }
  }

  // Vessels: brighter tissue beneath each (less attenuation in blood), then lumen and wall.
  const std::vector<SimulatedVessel> vessels = VesselsAt(seconds);
  for (const SimulatedVessel& vessel : vessels) {
    const int centreColumn = static_cast<int>(std::lround(vessel.column)) + kFirstShownColumn;
    const int firstRow = static_cast<int>(vessel.row + vessel.radius + kWallThickness) + 1;
    const int enhancedRows = 60;
    for (int row = std::max(0, firstRow); row < std::min(kHeight, firstRow + enhancedRows); ++row) {
      const int boost = 14 * (enhancedRows - (row - firstRow)) / enhancedRows;
      const int halfWidth = static_cast<int>(vessel.radius * 0.8);
      unsigned char* out = bits + static_cast<size_t>(row) * kWidth;
      for (int column = std::max(0, centreColumn - halfWidth); column <= std::min(kWidth - 1, centreColumn + halfWidth); ++column)
        out[column] = static_cast<unsigned char>(std::min(254, out[column] + boost));
    }
  }
  for (const SimulatedVessel& vessel : vessels) {
    const double outer = vessel.radius + kWallThickness;
    const double centreColumn = vessel.column + kFirstShownColumn;
    const int rowFrom = std::max(0, static_cast<int>(std::floor(vessel.row - outer)));
    const int rowTo = std::min(kHeight - 1, static_cast<int>(std::ceil(vessel.row + outer)));
    const int columnFrom = std::max(0, static_cast<int>(std::floor(centreColumn - outer)));
    const int columnTo = std::min(kWidth - 1, static_cast<int>(std::ceil(centreColumn + outer)));
    for (int row = rowFrom; row <= rowTo; ++row) {
      unsigned char* out = bits + static_cast<size_t>(row) * kWidth;
      const double dy = row - vessel.row;
      for (int column = columnFrom; column <= columnTo; ++column) {
        const double dx = column - centreColumn;
        const double distance = std::sqrt(dx * dx + dy * dy);
        if (distance >= outer) continue;
        const unsigned noise = static_cast<unsigned>(Next(random) >> 40);
        if (distance < vessel.radius) {
          out[column] = static_cast<unsigned char>(kLumenGrayMin + noise % kLumenGraySpread);
        } else {
          // Top and bottom of the wall reflect more strongly than its sides.
          const int specular = static_cast<int>(kWallSpecularGray * std::fabs(dy) / distance);
          out[column] = static_cast<unsigned char>(kWallGrayMin + specular + noise % kWallGraySpread);
        }
      }
    }
  }

  if (imaging.imagingMode != 3) return;

  // Color Doppler: the grays move onto the 224-entry ramp, then the flow colours go on top.
  unsigned char indexOfGray[256];
  for (int gray = 0; gray < 256; ++gray) indexOfGray[gray] = static_cast<unsigned char>((gray * (kGrayEntries - 1) + 127) / 255);
  const size_t pixels = static_cast<size_t>(kWidth) * kHeight;
  for (size_t i = 0; i < pixels; ++i) bits[i] = indexOfGray[bits[i]];
  PaintFlow(vessels, frameNumber, seconds, random, bits);
}

void SimulatedPicture::PaintFlow(const std::vector<SimulatedVessel>& vessels, long frameNumber, double seconds,
                                 uint64_t& random, unsigned char* bits) const {
  const bool classic = m_Scene.name == "classic";
  for (size_t v = 0; v < vessels.size(); ++v) {
    const SimulatedVessel& vessel = vessels[v];
    const SceneVessel& path = m_Scene.vessels[v];
    const double centreColumn = vessel.column + kFirstShownColumn;
    const int rowFrom = std::max(0, static_cast<int>(std::floor(vessel.row - vessel.radius)));
    const int rowTo = std::min(kHeight - 1, static_cast<int>(std::ceil(vessel.row + vessel.radius)));
    const int columnFrom = std::max(0, static_cast<int>(std::floor(centreColumn - vessel.radius)));
    const int columnTo = std::min(kWidth - 1, static_cast<int>(std::ceil(centreColumn + vessel.radius)));
    for (int row = rowFrom; row <= rowTo; ++row) {
      const double dy = row - vessel.row;
      for (int column = columnFrom; column <= columnTo; ++column) {
        const double dx = column - centreColumn;
        const double relativeRadius = std::sqrt(dx * dx + dy * dy) / vessel.radius;
        if (relativeRadius >= 1.0) continue;
        if ((Next(random) & 255) >= m_Scene.flowThreshold) continue;  // a dropout: stays gray
        bits[static_cast<size_t>(row) * kWidth + column] = FlowIndex(path.towardsProbe, FlowSpeed(path, seconds, relativeRadius));
      }
    }
  }

  // Sparse colour noise anywhere in the frame.
  const size_t pixels = static_cast<size_t>(kWidth) * kHeight;
  const int noisePixels = classic ? kNoisePixels : static_cast<int>(pixels * m_Scene.noisePer10000 / 10000);
  for (int n = 0; n < noisePixels; ++n) {
    const uint64_t value = Next(random);
    bits[(value >> 16) % pixels] = static_cast<unsigned char>(kFirstRedEntry + (value & 31));
  }

  // A flash: the probe moved, and a whole patch lights up for one frame. A random scene's
  // flashes come one per slot of flashEvery frames, at a place and for a number of frames
  // (1..flashFrames) fixed by the seed and the slot.
  uint64_t flash = 0;
  if (classic) {
    if (Next(random) % kFlashEvery != 0) return;
    flash = random;
  } else {
    const long every = std::max(1, m_Scene.flashEvery);
    bool active = false;
    for (long slot = frameNumber / every; slot >= 0 && slot >= frameNumber / every - 1 && !active; --slot) {
      uint64_t slotRandom = StreamSeed(m_Seed, 1u << 31 | static_cast<uint64_t>(slot));
      const long start = slot * every + static_cast<long>(Next(slotRandom) % every);
      const long frames = 1 + static_cast<long>(Next(slotRandom) % std::max(1, m_Scene.flashFrames));
      if (frameNumber >= start && frameNumber < start + frames) {
        active = true;
        flash = slotRandom;
      }
    }
    if (!active) return;
  }
  const int centreRow = 100 + static_cast<int>(Next(flash) % 800);
  const int centreColumn = kFirstShownColumn + 60 + static_cast<int>(Next(flash) % 390);
  const int halfRows = 25 + static_cast<int>(Next(flash) % 21);
  const int halfColumns = 35 + static_cast<int>(Next(flash) % 36);
  const bool towards = Next(flash) & 1;
  if (classic) random = flash;
  for (int row = std::max(0, centreRow - halfRows); row <= std::min(kHeight - 1, centreRow + halfRows); ++row) {
    for (int column = std::max(0, centreColumn - halfColumns); column <= std::min(kWidth - 1, centreColumn + halfColumns); ++column) {
      const double u = static_cast<double>(row - centreRow) / halfRows;
      const double w = static_cast<double>(column - centreColumn) / halfColumns;
      if (u * u + w * w >= 1.0) continue;
      const uint64_t value = Next(random);
      if ((value & 255) < 40) continue;
      bits[static_cast<size_t>(row) * kWidth + column] = FlowIndex(towards, ((value >> 8) & 255) / 256.0);
    }
  }
}
