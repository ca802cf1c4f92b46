#include "processing/BinaryMorphology.h"

#include <itkRescaleIntensityImageFilter.h>

#include <algorithm>
#include <map>
#include <numeric>

namespace morphology {

namespace {

// Per row of a 0/1 source, the running count of its members: count[pad + x] holds the members
// in columns [0, x), the pad on either side answers for columns outside the image (none there).
// "Any member in columns [lo, hi]" is then one subtraction, branch-free for the compiler.
class RowCounts {
 public:
  RowCounts(const uint8_t* member, int width, int height, int pad)
      : m_Width(width), m_Pad(pad), m_Stride(width + 2 * pad + 1), m_Counts(static_cast<size_t>(m_Stride) * height) {
    for (int y = 0; y < height; ++y) {
      uint16_t* counts = &m_Counts[static_cast<size_t>(y) * m_Stride];
      const uint8_t* row = member + static_cast<size_t>(y) * width;
      uint16_t total = 0;
      for (int j = 0; j <= pad; ++j) counts[j] = 0;
      for (int x = 0; x < width; ++x) counts[pad + x + 1] = total = static_cast<uint16_t>(total + row[x]);
      for (int j = pad + width + 1; j < m_Stride; ++j) counts[j] = total;
    }
  }
  const uint16_t* Row(int y) const { return &m_Counts[static_cast<size_t>(y) * m_Stride] + m_Pad; }
  bool Empty(int y) const { return Row(y)[m_Width] == 0; }

 private:
  int m_Width, m_Pad, m_Stride;
  std::vector<uint16_t> m_Counts;
};

int PadFor(const Kernel& kernel) {
  int pad = 0;
  for (const KernelRow& row : kernel) pad = std::max({pad, std::abs(row.first), std::abs(row.last)});
  return pad + 1;
}

// hit[p] = 1 when, for some kernel row, the source row y + sign * dy has a member in the columns
// x + sign * [first, last] (sign -1 reflects the kernel).
void HitByKernel(const uint8_t* member, uint8_t* hit, int width, int height, const Kernel& kernel, int sign) {
  const RowCounts counts(member, width, height, PadFor(kernel));
  std::fill_n(hit, static_cast<size_t>(width) * height, 0);
  for (int y = 0; y < height; ++y) {
    uint8_t* out = hit + static_cast<size_t>(y) * width;
    for (const KernelRow& row : kernel) {
      const int source = y + sign * row.dy;
      if (source < 0 || source >= height || counts.Empty(source)) continue;
      const int lo = sign > 0 ? row.first : -row.last;
      const int hi = sign > 0 ? row.last : -row.first;
      const uint16_t* before = counts.Row(source) + lo;    // members in [0, x + lo)
      const uint16_t* through = counts.Row(source) + hi + 1;  // members in [0, x + hi]
      for (int x = 0; x < width; ++x) out[x] |= static_cast<uint8_t>(through[x] != before[x]);
    }
  }
}

}  // namespace

bool KernelOf(const itk::BinaryBallStructuringElement<unsigned char, 2>& ball, Kernel* kernel) {
  std::map<int, std::vector<int>> columns;  // per dy, the active dx in order
  for (unsigned int i = 0; i < ball.Size(); ++i) {
    if (!ball[i]) continue;
    const auto offset = ball.GetOffset(i);
    columns[static_cast<int>(offset[1])].push_back(static_cast<int>(offset[0]));
  }
  kernel->clear();
  for (auto& [dy, dx] : columns) {
    std::sort(dx.begin(), dx.end());
    if (dx.back() - dx.front() + 1 != static_cast<int>(dx.size())) return false;
    kernel->push_back({dy, dx.front(), dx.back()});
  }
  return true;
}

void Erode(const uint8_t* in, uint8_t* out, int width, int height, const Kernel& kernel) {
  const size_t pixels = static_cast<size_t>(width) * height;
  std::vector<uint8_t> background(pixels);
  for (size_t i = 0; i < pixels; ++i) background[i] = in[i] != 1;
  // The kernel placed on p covers p + offset.
  HitByKernel(background.data(), out, width, height, kernel, +1);
  for (size_t i = 0; i < pixels; ++i) out[i] = in[i] == 1 && out[i] ? 0 : in[i];
}

void Dilate(const uint8_t* in, uint8_t* out, int width, int height, const Kernel& kernel) {
  const size_t pixels = static_cast<size_t>(width) * height;
  std::vector<uint8_t> foreground(pixels);
  for (size_t i = 0; i < pixels; ++i) foreground[i] = in[i] == 1;
  // q is covered when some q - offset is foreground.
  HitByKernel(foreground.data(), out, width, height, kernel, -1);
  for (size_t i = 0; i < pixels; ++i) out[i] = out[i] ? 1 : in[i];
}

unsigned long LabelBySize(const uint8_t* in, unsigned int* labels, int width, int height) {
  // First pass: provisional labels in raster order, joined where regions meet. A root is always
  // the smallest provisional label of its region, that of the region's first pixel.
  std::vector<unsigned int> parent(1, 0);
  const auto root = [&parent](unsigned int label) {
    while (parent[label] != label) label = parent[label] = parent[parent[label]];
    return label;
  };
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = in + static_cast<size_t>(y) * width;
    unsigned int* label = labels + static_cast<size_t>(y) * width;
    const unsigned int* above = y > 0 ? label - width : nullptr;
    for (int x = 0; x < width; ++x) {
      if (!row[x]) {
        label[x] = 0;
        continue;
      }
      const unsigned int left = x > 0 ? label[x - 1] : 0;
      const unsigned int up = above ? above[x] : 0;
      if (!left && !up) {
        label[x] = static_cast<unsigned int>(parent.size());
        parent.push_back(label[x]);
      } else if (left && up && left != up) {
        const unsigned int a = root(left), b = root(up);
        parent[std::max(a, b)] = std::min(a, b);
        label[x] = std::min(a, b);
      } else {
        label[x] = left ? left : up;
      }
    }
  }

  // Regions numbered by their first pixels, then ordered by size (equal sizes keep that order).
  const size_t provisional = parent.size();
  std::vector<unsigned int> region(provisional, 0);
  unsigned int regions = 0;
  for (size_t l = 1; l < provisional; ++l) region[l] = parent[l] == l ? ++regions : region[root(static_cast<unsigned int>(l))];
  const size_t pixels = static_cast<size_t>(width) * height;
  std::vector<uint64_t> size(regions + 1, 0);
  for (size_t i = 0; i < pixels; ++i) ++size[region[labels[i]]];
  std::vector<unsigned int> order(regions);
  std::iota(order.begin(), order.end(), 1u);
  std::stable_sort(order.begin(), order.end(), [&size](unsigned int a, unsigned int b) { return size[a] > size[b]; });
  std::vector<unsigned int> bySize(regions + 1, 0);
  for (unsigned int k = 0; k < regions; ++k) bySize[order[k]] = k + 1;
  for (size_t l = 1; l < provisional; ++l) region[l] = bySize[region[l]];
  for (size_t i = 0; i < pixels; ++i) labels[i] = region[labels[i]];
  return regions;
}

std::vector<uint8_t> StretchTable(unsigned long minimum, unsigned long maximum) {
  // The factor and offset as RescaleIntensityImageFilter derives them; its own functor maps.
  typedef itk::NumericTraits<unsigned int>::RealType Real;
  Real scale = 0.0;
  if (minimum != maximum)
    scale = 255.0 / (static_cast<Real>(maximum) - static_cast<Real>(minimum));
  else if (maximum != 0)
    scale = 255.0 / static_cast<Real>(maximum);
  itk::Functor::IntensityLinearTransform<unsigned int, unsigned char> stretch;
  stretch.SetFactor(scale);
  stretch.SetOffset(0.0 - static_cast<Real>(minimum) * scale);
  stretch.SetMinimum(0);
  stretch.SetMaximum(255);
  std::vector<uint8_t> table(maximum - minimum + 1);
  for (unsigned long value = minimum; value <= maximum; ++value)
    table[value - minimum] = stretch(static_cast<unsigned int>(value));
  return table;
}

}  // namespace morphology
