#include "sources/FrameForms.h"

#include "platform/Settings.h"
#include "base/VectorPath.h"
#include "platform/Win32.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <set>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#include <immintrin.h>
#endif

namespace FrameForm {

void WriteHeader(unsigned char* info, int bitCount, FrameSpacing spacing) {
  BITMAPINFOHEADER header{};
  header.biSize = 40;
  header.biWidth = kFrameWidth;
  header.biHeight = -kFrameHeight;  // top-down: the first stored row is the skin
  header.biPlanes = 1;
  header.biBitCount = static_cast<uint16_t>(bitCount);
  header.biSizeImage = static_cast<uint32_t>(bitCount == 24 ? kRowBytes24 * kFrameHeight : kFrameWidth * kFrameHeight);
  SetBitmapSpacing(&header, spacing);
  header.biClrUsed = header.biClrImportant = bitCount == 8 ? 256 : 0;
  std::memcpy(info, &header, sizeof header);
}

// The size is the same on each call, so a reused frame keeps its buffer. The header is rewritten
// with unknown spacing, so SetSpacing has to come after this call, and after Fit or FitIndexed,
// which prepare the frame themselves.
void PrepareGray8(SourceFrame* frame) {
  frame->info.resize(kInfoBytes8);
  frame->bits.resize(static_cast<size_t>(kFrameWidth) * kFrameHeight);
  WriteHeader(frame->info.data(), 8, FrameSpacing{});
  RGBQUAD* palette = reinterpret_cast<RGBQUAD*>(frame->info.data() + 40);
  for (int k = 0; k < 256; ++k) palette[k] = RGBQUAD{static_cast<uint8_t>(k), static_cast<uint8_t>(k), static_cast<uint8_t>(k), 0};
}

void PrepareRgb24(SourceFrame* frame) {
  frame->info.resize(kInfoBytes24);
  frame->bits.resize(static_cast<size_t>(kRowBytes24) * kFrameHeight);
  WriteHeader(frame->info.data(), 24, FrameSpacing{});
}

void SetSpacing(SourceFrame* frame, FrameSpacing spacing) {
  if (frame->info.size() < sizeof(BITMAPINFOHEADER)) return;
  BITMAPINFOHEADER header;
  std::memcpy(&header, frame->info.data(), sizeof header);
  SetBitmapSpacing(&header, spacing);
  std::memcpy(frame->info.data(), &header, sizeof header);
}

FrameSpacing BufferSpacing(FrameSpacing source, double scale, double columnScale) {
  if (!(columnScale > 0.0)) columnScale = scale;
  if (!source.Known() || !(scale > 0.0)) return FrameSpacing{};
  return FrameSpacing{source.x / columnScale, source.y / scale};
}

FrameSpacing GivenSpacing(double x, double y, FrameSpacing setting) {
  const bool usable = PlausibleSpacing(x) && PlausibleSpacing(y) && !(x == 1.0 && y == 1.0);
  return usable ? FrameSpacing{x, y} : setting;
}

std::string SpacingGivenText(double x, double y, const std::string& who) {
  if (!(x > 0.0) && !(y > 0.0)) return who + " gives none";
  char text[160];
  snprintf(text, sizeof text, " gives %g x %g mm", x, y);
  std::string given = who + text;
  if (x > 0.0 && y > 0.0 && std::isfinite(x) && std::isfinite(y) && !(PlausibleSpacing(x) && PlausibleSpacing(y))) {
    snprintf(text, sizeof text, ", outside %g to %g mm per pixel", kMinPixelMillimetres, kMaxPixelMillimetres);
    given += text;
  }
  return given;
}

FrameSpacing SpacingSetting() {
  const std::string value = GetSettingString("QUILLON_SPACING");
  if (value.empty()) return FrameSpacing{};
  const char* text = value.c_str();
  char* end = nullptr;
  const double x = std::strtod(text, &end);
  double y = 0.0;
  // strtod moves end past what it read, so end == text means no number. The first number has to
  // stop at the comma and the second at the end of the text: 0.2,0.2 passes, 0.2 and 0.2,0.2mm do
  // not.
  bool read = end != text && *end == ',';
  if (read) {
    const char* second = end + 1;
    y = std::strtod(second, &end);
    read = end != second && *end == '\0';
  }
  if (read && std::isfinite(x) && std::isfinite(y) && x > 0.0 && y > 0.0) return FrameSpacing{x, y};
  // Said once per value: every source that starts reads it again.
  static std::mutex reportedMutex;
  static std::set<std::string>* reported = new std::set<std::string>;  // lives until the end
  std::lock_guard<std::mutex> lock(reportedMutex);
  if (reported->insert(value).second)
    std::cout << "Setting QUILLON_SPACING=" << value
              << " rejected: it takes x,y, mm per pixel across and down, both above 0 (e.g. 0.2,0.2); "
                 "unknown spacing stays unknown"
              << std::endl;
  return FrameSpacing{};
}

}  // namespace FrameForm

using namespace FrameForm;

namespace {

// Red, green, blue pixels to the bitmap's blue, green, red.
void SwapRedBlue(const unsigned char* source, unsigned char* target, int pixels) {
  for (int i = 0; i < pixels; ++i, source += 3, target += 3) {
    target[0] = source[2];
    target[1] = source[1];
    target[2] = source[0];
  }
}

#if defined(__SSE2__)
// Each output byte is the input byte 2 later (blue's place), the same byte (green) or the one 2
// earlier (red's place): three loads of the row, 2 bytes apart, each masked to its bytes. The
// masks repeat every 3 bytes, so a step is 3 vectors; byte k of them is pixel byte k % 3.
struct SwapMasks {
  alignas(16) unsigned char later[48];
  alignas(16) unsigned char same[48];
  alignas(16) unsigned char earlier[48];
};
constexpr SwapMasks MakeSwapMasks() {
  SwapMasks masks{};
  for (int k = 0; k < 48; ++k) {
    masks.later[k] = k % 3 == 0 ? 0xff : 0;
    masks.same[k] = k % 3 == 1 ? 0xff : 0;
    masks.earlier[k] = k % 3 == 2 ? 0xff : 0;
  }
  return masks;
}
constexpr SwapMasks kSwapMasks = MakeSwapMasks();

inline __m128i MaskedSse2(const unsigned char* in, int at) {
  const auto mask = [at](const unsigned char* masks) { return _mm_load_si128(reinterpret_cast<const __m128i*>(masks + at)); };
  const auto row = [in, at](int offset) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + at + offset)); };
  return _mm_or_si128(_mm_or_si128(_mm_and_si128(row(2), mask(kSwapMasks.later)), _mm_and_si128(row(0), mask(kSwapMasks.same))),
                      _mm_and_si128(row(-2), mask(kSwapMasks.earlier)));
}

inline void StepSse2(const unsigned char* in, unsigned char* out) {
  for (int at = 0; at < 48; at += 16) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at), MaskedSse2(in, at));
}

// Sixteen pixels (48 bytes) a step in 16-byte vectors, from pixel 1 (the load 2 bytes earlier
// stays in the row); the last step is moved back to end before the last pixel (it rewrites what
// the one before wrote: source and target do not overlap); the first and last pixel one by one.
void SwapRedBlueSse2(const unsigned char* source, unsigned char* target, int pixels) {
  if (pixels < 16 + 2) return SwapRedBlue(source, target, pixels);
  SwapRedBlue(source, target, 1);
  const int last = pixels - 16 - 1;
  for (int i = 1; i < last; i += 16) StepSse2(source + 3 * i, target + 3 * i);
  StepSse2(source + 3 * last, target + 3 * last);
  SwapRedBlue(source + 3 * (pixels - 1), target + 3 * (pixels - 1), 1);
}
#endif

#if defined(__x86_64__) || defined(__i386__)
// The same bytes by in-lane byte shuffles of two loads, 2 bytes before and 2 bytes after the 32
// output bytes: each 16-byte lane of the output finds the input bytes it needs (at most 2 before
// and 2 after its own) in the two loads' same lanes. Per vector of a 96-byte step, the shuffles
// of the first load and of the second (index 0x80: a zero byte).
struct SwapShuffles {
  alignas(32) unsigned char first[3][32];
  alignas(32) unsigned char second[3][32];
};
constexpr SwapShuffles MakeSwapShuffles() {
  SwapShuffles shuffles{};
  for (int v = 0; v < 3; ++v)
    for (int k = 0; k < 32; ++k) {
      const int at = 32 * v + k, lane = k / 16 * 16;
      const int from = at + (at % 3 == 0 ? 2 : at % 3 == 2 ? -2 : 0);
      const int inFirst = from - (32 * v - 2 + lane), inSecond = from - (32 * v + 2 + lane);
      const bool first = inFirst >= 0 && inFirst < 16;
      shuffles.first[v][k] = static_cast<unsigned char>(first ? inFirst : 0x80);
      shuffles.second[v][k] = static_cast<unsigned char>(first ? 0x80 : inSecond);
    }
  return shuffles;
}
constexpr SwapShuffles kSwapShuffles = MakeSwapShuffles();

// 32 bytes at in (out) with the shuffles of vector v of a step.
__attribute__((target("avx2"))) inline void VectorAvx2(const unsigned char* in, unsigned char* out, int v) {
  const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in - 2));
  const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 2));
  const __m256i bytes = _mm256_or_si256(
      _mm256_shuffle_epi8(first, _mm256_load_si256(reinterpret_cast<const __m256i*>(kSwapShuffles.first[v]))),
      _mm256_shuffle_epi8(second, _mm256_load_si256(reinterpret_cast<const __m256i*>(kSwapShuffles.second[v]))));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), bytes);
}

__attribute__((target("avx2"))) inline void StepAvx2(const unsigned char* in, unsigned char* out) {
  for (int v = 0; v < 3; ++v) VectorAvx2(in + 32 * v, out + 32 * v, v);
}

// Thirty-two pixels (96 bytes) a step in 32-byte vectors from pixel 1, as SwapRedBlueSse2; then
// single vectors (each with its place's shuffles) while they fit, and one last vector moved back
// to end 2 bytes before the row's end (its bytes start 2 after a pixel's: the second vector's
// shuffles), so that at most 31 bytes are written twice; the last pixel one by one.
__attribute__((target("avx2"))) void SwapRedBlueAvx2(const unsigned char* source, unsigned char* target, int pixels) {
  if (pixels < 32 + 2) return SwapRedBlueSse2(source, target, pixels);
  SwapRedBlue(source, target, 1);
  const int bytes = 3 * pixels;
  int at = 3;
  for (; at + 96 + 2 <= bytes; at += 96) StepAvx2(source + at, target + at);
  for (int v = 0; at + 32 + 2 <= bytes; at += 32, ++v) VectorAvx2(source + at, target + at, v);
  VectorAvx2(source + bytes - 34, target + bytes - 34, 1);
  SwapRedBlue(source + bytes - 3, target + bytes - 3, 1);
}

// Sixteen pixels (48 bytes) a step: each output byte comes from 2 bytes later, the same byte or
// 2 bytes earlier, so each of the three output vectors is shuffled together from its own input
// vector and the neighbouring ones.
__attribute__((target("ssse3"))) void SwapRedBlueShuffled(const unsigned char* source, unsigned char* target, int pixels) {
  const __m128i m00 = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, -1);
  const __m128i m01 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1);
  const __m128i m10 = _mm_setr_epi8(-1, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i m11 = _mm_setr_epi8(0, -1, 4, 3, 2, 7, 6, 5, 10, 9, 8, 13, 12, 11, -1, 15);
  const __m128i m12 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, -1);
  const __m128i m21 = _mm_setr_epi8(14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i m22 = _mm_setr_epi8(-1, 3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10, 15, 14, 13);
  int i = 0;
  for (; i + 16 <= pixels; i += 16) {
    const __m128i* in = reinterpret_cast<const __m128i*>(source + 3 * i);
    __m128i* out = reinterpret_cast<__m128i*>(target + 3 * i);
    const __m128i a = _mm_loadu_si128(in), b = _mm_loadu_si128(in + 1), c = _mm_loadu_si128(in + 2);
    _mm_storeu_si128(out, _mm_or_si128(_mm_shuffle_epi8(a, m00), _mm_shuffle_epi8(b, m01)));
    _mm_storeu_si128(out + 1, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, m10), _mm_shuffle_epi8(b, m11)),
                                           _mm_shuffle_epi8(c, m12)));
    _mm_storeu_si128(out + 2, _mm_or_si128(_mm_shuffle_epi8(b, m21), _mm_shuffle_epi8(c, m22)));
  }
  // Then five pixels a step while 16 bytes stay inside the row (the 16th is the next pixel's,
  // rewritten by it).
  for (; i + 6 <= pixels; i += 5) {
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + 3 * i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(target + 3 * i), _mm_shuffle_epi8(in, m00));
  }
  SwapRedBlue(source + 3 * i, target + 3 * i, pixels - i);
}
#endif

#if defined(__x86_64__) || defined(__i386__)
// Twenty-one pixels (63 bytes) a step, one byte permute each; the 64th byte stored is the next
// pixel's, rewritten by the next step. The last step is masked to the row's end.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void SwapRedBluePermuted(const unsigned char* source,
                                                                                 unsigned char* target, int pixels) {
  alignas(64) static const unsigned char order[64] = {
      2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 17,
      16, 15, 20, 19, 18, 23, 22, 21, 26, 25, 24, 29, 28, 27, 32, 31,
      30, 35, 34, 33, 38, 37, 36, 41, 40, 39, 44, 43, 42, 47, 46, 45,
      50, 49, 48, 53, 52, 51, 56, 55, 54, 59, 58, 57, 62, 61, 60, 63,
  };
  const __m512i swap = _mm512_load_si512(order);
  int i = 0;
  for (; i + 22 <= pixels; i += 21)
    _mm512_storeu_si512(target + 3 * i, _mm512_maskz_permutexvar_epi8(~0ULL, swap, _mm512_loadu_si512(source + 3 * i)));
  if (i < pixels) {
    const __mmask64 rest = ~0ULL >> (64 - 3 * (pixels - i));
    _mm512_mask_storeu_epi8(target + 3 * i, rest, _mm512_maskz_permutexvar_epi8(~0ULL, swap, _mm512_maskz_loadu_epi8(rest, source + 3 * i)));
  }
}
#endif

}  // namespace

void FrameForm::CopyRgbRow(const unsigned char* source, unsigned char* target, int pixels) {
#if defined(__x86_64__) || defined(__i386__)
  switch (ActiveVectorPath()) {
    case VectorPath::kAvx512:
      return SwapRedBluePermuted(source, target, pixels);
    case VectorPath::kAvx2:
      return SwapRedBlueAvx2(source, target, pixels);
    case VectorPath::kSsse3:
      return SwapRedBlueShuffled(source, target, pixels);
    case VectorPath::kSse2:
      break;
  }
#endif
#if defined(__SSE2__)
  SwapRedBlueSse2(source, target, pixels);
#else
  SwapRedBlue(source, target, pixels);
#endif
}

namespace {

#if defined(__SSE2__)
// One RGB output pixel from the blended row, x65536 plus the rounding half, in the low 16 bits'
// upper half of lanes 0 to 2 (lane 3 is the next pixel's, unused). The pairs (a, b) of the two
// columns' values times (256 - weight, weight) in one multiply-add; it multiplies signed, so
// the values are taken less 32768 and 32768 * 256 added back: the sums are exact.
template <typename Step>
inline __m128i BlendPixel(const uint16_t* line, const Step& step) {
  // Flipping the top bit equals taking 32768 away, and the weights sum to 256, so 32768 * 256 = 1
  // << 23 restores the sum; the other 32768 is the rounding half. Values 25600 and 51200 with
  // weight 64 give 8192000, or 125 after the shift by 16.
  const __m128i less = _mm_set1_epi16(static_cast<short>(0x8000));
  const __m128i back = _mm_set1_epi32((1 << 23) + 32768);
  const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(line + step.first));
  const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(line + step.second));
  const __m128i weights = _mm_loadu_si128(reinterpret_cast<const __m128i*>(step.weights));
  return _mm_add_epi32(_mm_madd_epi16(_mm_xor_si128(_mm_unpacklo_epi16(a, b), less), weights), back);
}
#endif

#if defined(__x86_64__) || defined(__i386__)
// Four RGB pixels a step, gathered into one 16-byte store in the bitmap's blue, green, red
// order (its last 4 bytes rewritten by the next step); stops while at least two pixels are
// left, so that no store passes the covered columns. Returns the pixels done.
template <typename Step>
__attribute__((target("ssse3"))) size_t BlendAcrossRgbShuffled(const uint16_t* line, const Step* steps, size_t columns,
                                                              unsigned char* out) {
  const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  size_t i = 0;
  for (; i + 6 <= columns; i += 4) {
    const __m128i p0 = _mm_srli_epi32(BlendPixel(line, steps[i]), 16);
    const __m128i p1 = _mm_srli_epi32(BlendPixel(line, steps[i + 1]), 16);
    const __m128i p2 = _mm_srli_epi32(BlendPixel(line, steps[i + 2]), 16);
    const __m128i p3 = _mm_srli_epi32(BlendPixel(line, steps[i + 3]), 16);
    const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(p0, p1), _mm_packs_epi32(p2, p3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * i), _mm_shuffle_epi8(bytes, order));
  }
  return i;
}
#endif

}  // namespace

bool ImageFitter::SquarePixels(FrameSpacing spacing) {
  // Within a relative 1e-4 (a sender's float rounding) the pixels are square.
  return !spacing.Known() || std::fabs(spacing.x - spacing.y) <= 1e-4 * std::max(spacing.x, spacing.y);
}

void ImageFitter::SetSpacing(FrameSpacing spacing) {
  // Only the aspect matters to the tables: square spacings of any size are one geometry.
  m_Spacing = SquarePixels(spacing) ? FrameSpacing{} : spacing;
}

double ImageFitter::FrameRow(double imageRow) const {
  return (imageRow - (m_Crop.Empty() ? 0 : m_Crop.y)) * m_Scale;
}

// True only when an earlier call recorded this buffer for the frame with the same component count.
// The record is written before the clearing is done, so a caller that gets false has to clear the
// margins in the same pass.
bool ImageFitter::RestIsBlack(const SourceFrame* frame, int components) {
  for (Filled& filled : m_Filled)
    if (filled.frame == frame) {
      const bool black = filled.bits == frame->bits.data() && filled.components == components;
      filled = Filled{frame, frame->bits.data(), components};
      return black;
    }
  // Four frames are remembered; a fifth replaces the oldest entry, and the only cost is that the
  // replaced frame is cleared again.
  m_Filled[m_NextFilled] = Filled{frame, frame->bits.data(), components};
  m_NextFilled = (m_NextFilled + 1) % 4;
  return false;
}

// One output row from two source rows: blended down (x256) into m_Line, then across by the
// column taps, rounded.
void ImageFitter::BlendRow(const unsigned char* above, const unsigned char* below, int weight, int components,
                           unsigned char* out) {
  const size_t lineValues = static_cast<size_t>(m_Width) * components;
  const int w1 = weight, w0 = 256 - w1;
  uint16_t* line = m_Line.data();
  for (size_t i = 0; i < lineValues; ++i) line[i] = static_cast<uint16_t>(above[i] * w0 + below[i] * w1);
  if (components == 1) {
    for (const Tap& c : m_Columns) {
      const uint32_t value = line[c.first] * static_cast<uint32_t>(256 - c.weight) + line[c.second] * static_cast<uint32_t>(c.weight);
      *out++ = static_cast<unsigned char>((value + 32768) >> 16);
    }
    return;
  }
  const size_t columns = m_Columns.size();
#if defined(__SSE2__)
  const RgbStep* steps = m_RgbSteps.data();
  size_t i = 0;
#if defined(__x86_64__) || defined(__i386__)
  if (ActiveVectorPath() >= VectorPath::kSsse3) i = BlendAcrossRgbShuffled(line, steps, columns, out);
#endif
  for (; i < columns; ++i) {
    __m128i sum = BlendPixel(line, steps[i]);
    // Red, green, blue become the bitmap's blue, green, red.
    sum = _mm_shuffle_epi32(_mm_srli_epi32(sum, 16), _MM_SHUFFLE(3, 0, 1, 2));
    sum = _mm_packus_epi16(_mm_packs_epi32(sum, sum), sum);
    const uint32_t pixel = static_cast<uint32_t>(_mm_cvtsi128_si32(sum));
    std::memcpy(out + 3 * i, &pixel, i + 1 < columns ? 4 : 3);
  }
#else
  for (const Tap& c : m_Columns) {
    const uint16_t* a = &line[3 * static_cast<size_t>(c.first)];
    const uint16_t* b = &line[3 * static_cast<size_t>(c.second)];
    const uint32_t v0 = 256 - c.weight, v1 = c.weight;
    // Image red, green, blue become the bitmap's blue, green, red order.
    out[2] = static_cast<unsigned char>((a[0] * v0 + b[0] * v1 + 32768) >> 16);
    out[1] = static_cast<unsigned char>((a[1] * v0 + b[1] * v1 + 32768) >> 16);
    out[0] = static_cast<unsigned char>((a[2] * v0 + b[2] * v1 + 32768) >> 16);
    out += 3;
  }
#endif
}

void ImageFitter::MakeTables(int width, int height) {
  m_Width = width;
  m_Height = height;
  m_TablesSpacing = m_Spacing;
  m_Scale = std::min(static_cast<double>(kShownRows) / height, static_cast<double>(kShownColumns) / width);
  m_ColumnScale = m_Scale;
  if (!SquarePixels(m_Spacing)) {
    // Square frame pixels of the larger of the two mm per pixel the image's sides would need.
    const double mm = std::max(height * m_Spacing.y / kShownRows, width * m_Spacing.x / kShownColumns);
    m_Scale = m_Spacing.y / mm;
    m_ColumnScale = m_Spacing.x / mm;
  }
  const int rows = std::clamp(static_cast<int>(std::lround(height * m_Scale)), 1, kShownRows);
  const int columns = std::clamp(static_cast<int>(std::lround(width * m_ColumnScale)), 1, kShownColumns);
  m_FirstColumn = (kShownColumns - columns) / 2;
  // Output pixel centres mapped back into the image, clamped at its edges.
  auto taps = [](int count, int size, double scale) {
    std::vector<Tap> result(count);
    for (int i = 0; i < count; ++i) {
      const double at = std::clamp((i + 0.5) / scale - 0.5, 0.0, static_cast<double>(size - 1));
      int first = static_cast<int>(at);
      int weight = static_cast<int>(std::lround((at - first) * 256));
      if (weight == 256) {
        ++first;
        weight = 0;
      }
      result[i] = Tap{first, std::min(first + 1, size - 1), weight};
    }
    return result;
  };
  m_Rows = taps(rows, height, m_Scale);
  m_Columns = taps(columns, width, m_ColumnScale);
  m_RgbSteps.resize(m_Columns.size());
  for (size_t i = 0; i < m_Columns.size(); ++i) {
    const Tap& c = m_Columns[i];
    const uint32_t pair = static_cast<uint32_t>(256 - c.weight) | static_cast<uint32_t>(c.weight) << 16;
    m_RgbSteps[i] = RgbStep{3 * c.first, 3 * c.second, {0, 0}, {pair, pair, pair, pair}};
  }
  // Four values more: a pixel's channels are read four at a time.
  m_Line.assign(static_cast<size_t>(width) * 3 + 4, 0);
  for (Filled& filled : m_Filled) filled = Filled{};
}

bool ImageFitter::Crop(const unsigned char** image, int* width, int* height, int components, long rowBytes) const {
  // The start has to lie inside the image, so a crop that is not empty keeps at least one pixel
  // each way: at x 600, 300 wide, it keeps 200 of 800 columns. rowBytes stays the source's own,
  // because the rows are still that far apart.
  if (m_Crop.x >= *width || m_Crop.y >= *height || m_Crop.x < 0 || m_Crop.y < 0) return false;
  *image += m_Crop.y * rowBytes + static_cast<long>(m_Crop.x) * components;
  *width = std::min(m_Crop.width, *width - m_Crop.x);
  *height = std::min(m_Crop.height, *height - m_Crop.y);
  return true;
}

bool ImageFitter::Fits(const unsigned char* image, int width, int height, int components, long rowBytes) {
  char text[160];
  if (!image || width <= 0 || height <= 0)
    snprintf(text, sizeof text, "an empty image (%d x %d)", width, height);
  else if (!m_Crop.Empty() && (m_Crop.x >= width || m_Crop.y >= height || m_Crop.x < 0 || m_Crop.y < 0))
    snprintf(text, sizeof text, "crop %d,%d,%d,%d lies outside the %d x %d frame", m_Crop.x, m_Crop.y, m_Crop.width,
             m_Crop.height, width, height);
  else if (std::min(width, m_Crop.Empty() ? width : std::min(m_Crop.width, width - m_Crop.x)) > kMaxSide ||
           std::min(height, m_Crop.Empty() ? height : std::min(m_Crop.height, height - m_Crop.y)) > kMaxSide)
    snprintf(text, sizeof text, "the %d x %d image is larger than %d pixels on a side", width, height, kMaxSide);
  else if (components != 1 && components != 3)
    snprintf(text, sizeof text, "%d components per pixel (1 or 3 are shown)", components);
  else if (rowBytes < static_cast<long>(width) * components)
    snprintf(text, sizeof text, "rows of %ld bytes, shorter than %d pixels", rowBytes, width);
  else
    return true;
  m_Refusal = text;
  return false;
}

bool ImageFitter::FitIndexed(const unsigned char* image, int width, int height, long rowBytes, const unsigned char* palette,
                             SourceFrame* frame) {
  if (!palette) {
    m_Refusal = "an indexed image without its palette";
    return false;
  }
  if (!Fits(image, width, height, 1, rowBytes)) return false;
  if (!image || !palette || width <= 0 || height <= 0 || rowBytes < width) return false;
  if (!m_Crop.Empty() && !Crop(&image, &width, &height, 1, rowBytes)) return false;
  if (width > kMaxSide || height > kMaxSide) return false;
  if (width != m_Width || height != m_Height || m_Spacing != m_TablesSpacing) MakeTables(width, height);
  PrepareGray8(frame);
  RGBQUAD* entries = reinterpret_cast<RGBQUAD*>(frame->info.data() + 40);
  for (int k = 0; k < 256; ++k) entries[k] = RGBQUAD{palette[3 * k + 2], palette[3 * k + 1], palette[3 * k], 0};
  unsigned char* bits = frame->bits.data();
  std::memset(bits, 0, frame->bits.size());
  for (size_t row = 0; row < m_Rows.size(); ++row) {
    const Tap& r = m_Rows[row];
    const unsigned char* source = image + (r.weight < 128 ? r.first : r.second) * rowBytes;
    unsigned char* out = bits + row * kFrameWidth + kFirstShownColumn + m_FirstColumn;
    for (const Tap& c : m_Columns) *out++ = source[c.weight < 128 ? c.first : c.second];
  }
  return true;
}

bool ImageFitter::Fit(const unsigned char* image, int width, int height, int components, long rowBytes, SourceFrame* frame) {
  if (!Fits(image, width, height, components, rowBytes)) return false;
  if (image && !m_Crop.Empty() && !Crop(&image, &width, &height, components, rowBytes)) return false;
  if (!image || width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) return false;
  if (components != 1 && components != 3) return false;
  if (rowBytes < static_cast<long>(width) * components) return false;
  if (width != m_Width || height != m_Height || m_Spacing != m_TablesSpacing) MakeTables(width, height);

  const bool gray = components == 1;
  if (gray)
    PrepareGray8(frame);
  else
    PrepareRgb24(frame);
  const long frameRowBytes = gray ? kFrameWidth : kRowBytes24;
  const size_t pixelBytes = gray ? 1 : 3;
  unsigned char* bits = frame->bits.data();
  const size_t left = (kFirstShownColumn + m_FirstColumn) * pixelBytes;
  const int columns = static_cast<int>(m_Columns.size());
  const size_t covered = columns * pixelBytes;
  const int rows = static_cast<int>(m_Rows.size());
  const bool black = RestIsBlack(frame, components);
  // At scale 1 every tap is its own pixel with weight 0: the blend would copy.
  const bool copy = m_Scale == 1.0 && m_ColumnScale == 1.0;

  for (int row = 0; row < kFrameHeight; ++row) {
    unsigned char* target = bits + row * frameRowBytes;
    if (row >= rows) {
      if (!black) std::memset(target, 0, frameRowBytes);
      continue;
    }
    if (!black) {
      std::memset(target, 0, left);
      std::memset(target + left + covered, 0, frameRowBytes - left - covered);
    }
    const Tap& r = m_Rows[row];
    const unsigned char* above = image + r.first * rowBytes;
    if (copy && gray)
      std::memcpy(target + left, above, columns);
    else if (copy)
      CopyRgbRow(above, target + left, columns);
    else
      BlendRow(above, image + r.second * rowBytes, r.weight, components, target + left);
  }
  return true;
}
