#include "processing/FlowFrontEnd.h"

#include "platform/Settings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>

namespace {

const uint8_t kChanged = 1;  // the pixel's colour differed from its first frame's
const uint8_t kOffMap = 2;   // it had chroma in a colour no Doppler map uses

struct FlowSettings {
  bool read = false;
  bool on = true;
  FlowFrontEnd::Target target = FlowFrontEnd::Target::kLargest;
};

FlowSettings& Settings() {
  static FlowSettings settings;
  if (settings.read) return settings;
  settings.read = true;
  const std::string mode = GetSettingString("QUILLON_FLOW");
  if (mode == "off") settings.on = false;
  else if (!mode.empty() && mode != "screen")
    std::cout << "Setting QUILLON_FLOW=" << mode << " rejected: it takes screen or off; screen is used" << std::endl;
  const std::string mark = GetSettingString("QUILLON_FLOW_MARK");
  if (mark == "vein") settings.target = FlowFrontEnd::Target::kVein;
  else if (mark == "artery") settings.target = FlowFrontEnd::Target::kArtery;
  else if (!mark.empty() && mark != "largest")
    std::cout << "Setting QUILLON_FLOW_MARK=" << mark << " rejected: it takes largest, vein or artery; largest is used"
              << std::endl;
  if (settings.on)
    std::cout << "Flow: true-colour frames go through the flow front end (QUILLON_FLOW=screen): flow counts only in "
                 "Doppler map colours inside the colour box; the mark goes to the "
              << (settings.target == FlowFrontEnd::Target::kLargest ? "largest vessel"
                                                                     : std::string("largest ") + FlowFrontEnd::TargetName(settings.target))
              << " (QUILLON_FLOW_MARK=" << FlowFrontEnd::TargetName(settings.target) << ")" << std::endl;
  else
    std::cout << "Flow: the flow front end is off (QUILLON_FLOW=off): every coloured pixel counts" << std::endl;
  return settings;
}

int Popcount(uint64_t bits) { return __builtin_popcountll(bits); }

}  // namespace

bool FlowFrontEnd::On() { return Settings().on; }
FlowFrontEnd::Target FlowFrontEnd::MarkTarget() { return Settings().target; }
void FlowFrontEnd::SetMarkTarget(Target target) { Settings().target = target; }

const char* FlowFrontEnd::TargetName(Target target) {
  return target == Target::kVein ? "vein" : target == Target::kArtery ? "artery" : "largest";
}

bool FlowFrontEnd::AnyChroma(const unsigned char* rgb, size_t pixels) {
  for (size_t i = 0; i < pixels; ++i, rgb += 3) {
    const int hi = std::max(rgb[0], std::max(rgb[1], rgb[2])), lo = std::min(rgb[0], std::min(rgb[1], rgb[2]));
    if (hi - lo >= kChroma) return true;
  }
  return false;
}

void FlowFrontEnd::Begin(int width, int height) {
  m_Width = width;
  m_Height = height;
  const size_t pixels = static_cast<size_t>(width) * height;
  m_Coloured.assign(pixels, 0);
  m_First.assign(pixels, 0);
  m_Flags.assign(pixels, 0);
  m_FramePixels.assign(kFrames, 0);
  m_Frames = 0;
  m_Vessels.clear();
}

void FlowFrontEnd::Accumulate(const unsigned char* rgb) {
  if (m_Frames >= kFrames) return;
  const size_t pixels = m_Coloured.size();
  const uint64_t bit = uint64_t(1) << m_Frames;
  const bool first = m_Frames == 0;
  long coloured = 0;
  for (size_t i = 0; i < pixels; ++i, rgb += 3) {
    const int r = rgb[0], g = rgb[1], b = rgb[2];
    const uint32_t packed = static_cast<uint32_t>(r | g << 8 | b << 16);
    if (first) m_First[i] = packed;
    else if (packed != m_First[i]) m_Flags[i] |= kChanged;
    const int hi = std::max(r, std::max(g, b)), lo = std::min(r, std::min(g, b));
    if (hi - lo < kChroma) continue;
    if (FlowHue(r, g, b)) {
      m_Coloured[i] |= bit;
      ++coloured;
    } else {
      m_Flags[i] |= kOffMap;
    }
  }
  m_FramePixels[m_Frames] = coloured;
  ++m_Frames;
}

void FlowFrontEnd::WriteCounts(unsigned char* counts) {
  m_Removed = Removed();
  const size_t pixels = m_Coloured.size();
  // Flashes: far above the cycle's median of flow-coloured pixels.
  std::vector<long> sorted(m_FramePixels.begin(), m_FramePixels.begin() + m_Frames);
  std::sort(sorted.begin(), sorted.end());
  const long median = sorted.empty() ? 0 : sorted[sorted.size() / 2];
  m_Kept = 0;
  for (int f = 0; f < m_Frames; ++f) {
    if (m_FramePixels[f] > 2 * median + 200) ++m_Removed.flashFrames;
    else m_Kept |= uint64_t(1) << f;
  }
  // The colour box: rows and columns holding kBoxLine or more pixels whose flow colour changes.
  std::vector<int> rows(m_Height, 0), columns(m_Width, 0);
  for (size_t i = 0; i < pixels; ++i)
    if ((m_Coloured[i] & m_Kept) && (m_Flags[i] & kChanged)) {
      ++rows[i / m_Width];
      ++columns[i % m_Width];
    }
  const auto extent = [](const std::vector<int>& line, int* first, int* last) {
    *first = 0;
    *last = -1;
    for (int k = 0; k < static_cast<int>(line.size()); ++k)
      if (line[k] >= kBoxLine) {
        if (*last < 0) *first = k;
        *last = k;
      }
  };
  extent(columns, &m_Removed.boxLeft, &m_Removed.boxRight);
  extent(rows, &m_Removed.boxTop, &m_Removed.boxBottom);
  // Nothing changes (a still picture): there is no telling flow from furniture, so the whole
  // frame is the box.
  const bool boxFound = m_Removed.boxRight >= m_Removed.boxLeft && m_Removed.boxBottom >= m_Removed.boxTop;
  if (!boxFound) {
    m_Removed.boxLeft = m_Removed.boxTop = 0;
    m_Removed.boxRight = m_Width - 1;
    m_Removed.boxBottom = m_Height - 1;
  }
  m_Flow.assign(pixels, 0);
  for (size_t i = 0; i < pixels; ++i) {
    const uint64_t kept = m_Coloured[i] & m_Kept;
    counts[i] = 0;
    if (!kept) {
      m_Removed.offMap += (m_Flags[i] & kOffMap) && !m_Coloured[i];
      continue;
    }
    const int column = static_cast<int>(i % m_Width), row = static_cast<int>(i / m_Width);
    const bool inside = column >= m_Removed.boxLeft && column <= m_Removed.boxRight && row >= m_Removed.boxTop &&
                        row <= m_Removed.boxBottom;
    if (!inside) {
      if (m_Flags[i] & kChanged) ++m_Removed.changingOutside;
      else ++m_Removed.furniture;
      continue;
    }
    if (Popcount(kept) < 2) {
      ++m_Removed.specks;
      continue;
    }
    m_Flow[i] = 1;
    counts[i] = 255;
  }
  const Removed& r = m_Removed;
  char line[256];
  if (boxFound)
    snprintf(line, sizeof line, "Flow: colour box %d x %d at (%d, %d), found from the frames", r.boxRight - r.boxLeft + 1,
             r.boxBottom - r.boxTop + 1, r.boxLeft, r.boxTop);
  else
    snprintf(line, sizeof line, "Flow: no colour box in the frames (no pixel's flow colour changes): map colours count everywhere");
  std::cout << line << std::endl;
  snprintf(line, sizeof line,
           "Flow: %ld pixels of furniture ignored (one colour in all %d frames, outside the colour box); %ld changing "
           "pixels outside it ignored",
           r.furniture, m_Frames, r.changingOutside);
  std::cout << line << std::endl;
  snprintf(line, sizeof line,
           "Flow: %ld pixels in colours no Doppler map uses ignored (green, white, cyan, yellow; gray and tinted gray "
           "below chroma %d)",
           r.offMap, kChroma);
  std::cout << line << std::endl;
  snprintf(line, sizeof line, "Flow: %d flash frame%s of %d left out; %ld pixels coloured in one frame only ignored",
           r.flashFrames, r.flashFrames == 1 ? "" : "s", m_Frames, r.specks);
  std::cout << line << std::endl;
}

std::vector<FlowFrontEnd::Vessel> FlowFrontEnd::Classify(const unsigned int* labels, unsigned long regions, double spacingX,
                                                         double spacingY, size_t* marked) {
  const unsigned long kept = std::min(regions, kVessels);
  std::vector<Vessel> vessels(kept);
  std::vector<uint64_t> columnSum(kept + 1), rowSum(kept + 1), pixels(kept + 1);
  std::vector<std::vector<long>> area(kept + 1, std::vector<long>(m_Frames, 0));
  const size_t all = m_Coloured.size();
  for (size_t i = 0; i < all; ++i) {
    const unsigned int label = labels[i];
    if (label < 1 || label > kept) continue;
    columnSum[label] += i % m_Width;
    rowSum[label] += i / m_Width;
    ++pixels[label];
    if (!m_Flow[i]) continue;
    ++vessels[label - 1].flowPixels;
    for (uint64_t bits = m_Coloured[i] & m_Kept; bits; bits &= bits - 1) ++area[label][__builtin_ctzll(bits)];
  }
  const int keptFrames = Popcount(m_Kept);
  for (unsigned long k = 1; k <= kept; ++k) {
    Vessel& v = vessels[k - 1];
    v.label = static_cast<int>(k);
    v.column = static_cast<double>(columnSum[k] / pixels[k]);
    v.row = static_cast<double>(rowSum[k] / pixels[k]);
    const long largest = *std::max_element(area[k].begin(), area[k].end());
    int full = 0;
    for (int f = 0; f < m_Frames; ++f) full += (m_Kept >> f & 1) && largest > 0 && 2 * area[k][f] >= largest;
    v.share = keptFrames ? static_cast<double>(full) / keptFrames : 0.0;
    v.artery = v.share < kArteryShare;
    char line[200];
    const int percent = static_cast<int>(std::lround(100 * v.share));
    const char* flow = v.artery ? "pulsatile flow" : "steady flow";
    if (spacingX > 0 && spacingY > 0) {
      const double across = 2.0 * std::sqrt(v.flowPixels * spacingX * spacingY / 3.14159265358979323846);
      snprintf(line, sizeof line, "Vessel %lu: %s, %.1f mm across, %.1f mm deep, %s (coloured in %d %% of frames)", k,
               v.artery ? "artery" : "vein", across, (v.row + 0.5) * spacingY, flow, percent);
    } else {
      const double across = 2.0 * std::sqrt(v.flowPixels / 3.14159265358979323846);
      snprintf(line, sizeof line, "Vessel %lu: %s, %.0f px across, at (%.0f, %.0f), %s (coloured in %d %% of frames)", k,
               v.artery ? "artery" : "vein", across, v.column, v.row, flow, percent);
    }
    std::cout << line << std::endl;
  }
  *marked = 0;
  const Target target = MarkTarget();
  if (target != Target::kLargest && !vessels.empty()) {
    const bool artery = target == Target::kArtery;
    size_t found = vessels.size();
    for (size_t k = 0; k < vessels.size() && found == vessels.size(); ++k)
      if (vessels[k].artery == artery) found = k;
    if (found == vessels.size())
      std::cout << "Flow: no " << TargetName(target) << " among the vessels; the mark goes to the largest" << std::endl;
    else
      *marked = found;
  }
  m_Vessels = vessels;
  return vessels;
}
