/*
 * Turns a cycle of RGB frames into a mask of flow pixels, then sorts the vessels found in that
 * mask into arteries and veins. Begin sizes and clears the bit planes, Accumulate adds a frame at
 * a time through one of four pass functions, WriteCounts applies the rules that need the whole
 * cycle, and Classify combines its result with a label image. They must run in that order, because
 * each reads member state left by the ones before. The pass functions differ in speed only: they
 * must set the same bits for the same frame, so a change to the map rule belongs in all of them
 * and in FlowHue. Bits past the last pixel stay 0, and the later loops over set bits rely on that.
 */
#include "processing/FlowFrontEnd.h"

#include "base/VectorPath.h"
#include "platform/Settings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

struct FlowSettings {
  bool read = false;
  bool on = true;
  FlowFrontEnd::Target target = FlowFrontEnd::Target::kLargest;
};

// The read flag is set on the first call, so the settings are parsed and announced once, and a
// target set later through SetMarkTarget is not overwritten.
FlowSettings& Settings() {
  static FlowSettings settings;
  if (settings.read) return settings;
  settings.read = true;
  const std::string mode = GetSettingString("QUILLON_FLOW");
  // Only the exact word off disables the front end; an empty value, screen or a rejected word
  // leaves the default in place.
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

// One frame's pass: per word of 64 pixels, its flow-coloured bits into plane, its off-map bits
// added to offMap; in the first frame (isFirst) the colours of words with flow colour kept in first
// (red, green, blue planes of 64 bytes), in later ones the words whose first frame had flow colour
// compared with it (plane0: the first frame's words) into changed. A pixel without flow colour in
// the first frame needs no comparison: where it has flow colour later its colour changed anyway,
// and elsewhere the front end never asks.
struct FramePass {
  const unsigned char* rgb;
  size_t pixels;
  bool isFirst;
  // Overwritten for each word, whereas offMap and changed are only ORed into and so must be zero
  // when a cycle starts.
  uint64_t* plane;
  // In the first frame this is the same memory as plane, so the passes read it only when isFirst
  // is false.
  const uint64_t* plane0;
  uint64_t* offMap;
  uint64_t* changed;
  // 192 bytes per word, meaningful only where the word's plane0 is not 0; elsewhere they may be
  // left from an earlier cycle.
  uint8_t* first;
};

// Words from word on, pixel by pixel: the sse2 and ssse3 paths, and the others' last part word.
void PassPlain(const FramePass& p, size_t word) {
  for (; word * 64 < p.pixels; ++word) {
    // The last word may be partly filled: with 100 pixels, word 1 handles 36 and its upper 28 bits
    // stay 0.
    const int count = static_cast<int>(std::min<size_t>(64, p.pixels - word * 64));
    const unsigned char* rgb = p.rgb + word * 64 * 3;
    uint8_t* first = &p.first[word * 192];
    uint64_t coloured = 0, off = 0, differs = 0;
    const uint64_t compare = p.isFirst ? 0 : p.plane0[word];
    for (int k = 0; k < count; ++k, rgb += 3) {
      const int r = rgb[0], g = rgb[1], b = rgb[2];
      const int hi = std::max(r, std::max(g, b)), lo = std::min(r, std::min(g, b));
      if (FlowFrontEnd::FlowHue(r, g, b)) coloured |= uint64_t(1) << k;
      else if (hi - lo >= FlowFrontEnd::kChroma) off |= uint64_t(1) << k;
      if (compare >> k & 1)
        differs |= static_cast<uint64_t>(r != first[k] || g != first[64 + k] || b != first[128 + k]) << k;
    }
    // Colours are copied in a second loop because only after the first is it known whether the
    // word holds any flow colour; most gray words then cost no writes.
    if (p.isFirst && coloured) {
      rgb = p.rgb + word * 64 * 3;
      for (int k = 0; k < count; ++k, rgb += 3) {
        first[k] = rgb[0];
        first[64 + k] = rgb[1];
        first[128 + k] = rgb[2];
      }
    }
    p.plane[word] = coloured;
    p.offMap[word] |= off;
    p.changed[word] |= differs;
  }
}

#if defined(__SSE2__)
// The sse2 and ssse3 paths: a word's red, green and blue apart by plain copies, then the rules
// 16 pixels at a time as in PassAvx2.
inline __m128i AtMost(__m128i v, __m128i bound) { return _mm_cmpeq_epi8(_mm_subs_epu8(v, bound), _mm_setzero_si128()); }

// Widens the 16 mask bits to 64 before shifting, so that the last group, at 48, lands in bits 48
// to 63.
uint64_t Bits(__m128i set, int at) { return static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(set))) << at; }

void PassSse2(const FramePass& p) {
  const size_t words = p.pixels / 64;
  // The vector tests ask for "above", the map rule for "at least", hence one less: a difference of
  // 48 passes against 47, and 24 passes against 23.
  const __m128i c47 = _mm_set1_epi8(FlowFrontEnd::kChroma - 1), c23 = _mm_set1_epi8(FlowFrontEnd::kChroma / 2 - 1);
  alignas(16) uint8_t planes[192];
  for (size_t word = 0; word < words; ++word) {
    const unsigned char* rgb = p.rgb + word * 192;
    uint8_t* first = &p.first[word * 192];
    // The planes use the layout of first (64 red, 64 green, 64 blue), so the first frame's colours
    // can be stored with one copy.
    for (int k = 0; k < 64; ++k) {
      planes[k] = rgb[3 * k];
      planes[64 + k] = rgb[3 * k + 1];
      planes[128 + k] = rgb[3 * k + 2];
    }
    const uint64_t compare = p.isFirst ? 0 : p.plane0[word];
    uint64_t notFlow = 0, grayish = 0, same = 0;
    for (int at = 0; at < 64; at += 16) {
      const __m128i r = _mm_load_si128(reinterpret_cast<const __m128i*>(planes + at));
      const __m128i g = _mm_load_si128(reinterpret_cast<const __m128i*>(planes + 64 + at));
      const __m128i b = _mm_load_si128(reinterpret_cast<const __m128i*>(planes + 128 + at));
      // Saturation turns a negative difference into 0, which is at most the bound, so a pixel
      // where blue exceeds red is rightly not red.
      const __m128i notRed = _mm_or_si128(AtMost(_mm_subs_epu8(r, b), c47), AtMost(_mm_subs_epu8(r, g), c23));
      const __m128i notBlue = _mm_or_si128(AtMost(_mm_subs_epu8(b, r), c47), AtMost(_mm_subs_epu8(b, g), c23));
      // hi is never below lo in any byte, so the plain subtraction further down cannot wrap.
      const __m128i hi = _mm_max_epu8(r, _mm_max_epu8(g, b)), lo = _mm_min_epu8(r, _mm_min_epu8(g, b));
      notFlow |= Bits(_mm_and_si128(notRed, notBlue), at);
      grayish |= Bits(AtMost(_mm_sub_epi8(hi, lo), c47), at);
      // Skipping a group leaves its same bits at 0, which would read as changed; the AND with
      // compare at the end of the word removes them.
      if (compare >> at & 0xffff) {
        const __m128i fr = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first + at));
        const __m128i fg = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first + 64 + at));
        const __m128i fb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first + 128 + at));
        same |= Bits(_mm_and_si128(_mm_cmpeq_epi8(r, fr), _mm_and_si128(_mm_cmpeq_epi8(g, fg), _mm_cmpeq_epi8(b, fb))), at);
      }
    }
    const uint64_t coloured = ~notFlow;
    if (p.isFirst && coloured) std::memcpy(first, planes, 192);
    p.plane[word] = coloured;
    p.offMap[word] |= ~grayish & notFlow;
    p.changed[word] |= compare & ~same;
  }
  // Finishes the pixels after the last full word; when the count is a multiple of 64 its loop does
  // not run.
  PassPlain(p, words);
}
#endif

#if defined(__x86_64__) || defined(__i386__)
// 32 pixels a half word: red, green and blue apart by byte shuffles within each 16-byte lane (a
// lane holds 16 pixels), the map rule by saturating differences: red leads blue by kChroma when
// red - blue saturated is above kChroma - 1, and so on.
// All ones in the bytes where v is at most bound.
__attribute__((target("avx2"))) inline __m256i AtMost(__m256i v, __m256i bound) {
  // The saturated difference is 0 exactly when v is at most bound; AVX2 has no unsigned byte
  // comparison to do this directly.
  return _mm256_cmpeq_epi8(_mm256_subs_epu8(v, bound), _mm256_setzero_si256());
}

// Each word is handled as two halves of 32 pixels, 96 bytes each, whose 32-bit results are joined
// into one 64-bit word.
__attribute__((target("avx2"))) void PassAvx2(const FramePass& p) {
  // Built once, on the first call. Each index row is 32 bytes long, so the alignment of the struct
  // holds for every row and the aligned loads below are allowed.
  alignas(32) static const struct Shuffles {
    uint8_t index[3][3][32];  // [channel][16-byte piece of 48]
    Shuffles() {
      for (int c = 0; c < 3; ++c)
        for (int j = 0; j < 3; ++j)
          for (int k = 0; k < 32; ++k) {
            // Finds where pixel k's channel byte lies within piece j. For k = 6 and c = 1 the byte
            // is 19 of 48, so piece 1 gets index 3 and pieces 0 and 2 get 0x80, which makes the
            // shuffle write 0. The three shuffled pieces can therefore simply be ORed.
            const int at = 3 * (k % 16) + c - 16 * j;
            index[c][j][k] = at >= 0 && at < 16 ? static_cast<uint8_t>(at) : 0x80;
          }
    }
  } shuffles;
  const size_t words = p.pixels / 64;
  const __m256i zero = _mm256_setzero_si256();
  const __m256i c47 = _mm256_set1_epi8(FlowFrontEnd::kChroma - 1), c23 = _mm256_set1_epi8(FlowFrontEnd::kChroma / 2 - 1);
  for (size_t word = 0; word < words; ++word) {
    const unsigned char* rgb = p.rgb + word * 192;
    uint8_t* first = &p.first[word * 192];
    const uint64_t compare = p.isFirst ? 0 : p.plane0[word];
    uint64_t coloured = 0, off = 0, differs = 0;
    __m256i channel[2][3];
    for (int half = 0; half < 2; ++half) {
      const unsigned char* in = rgb + half * 96;
      // The shuffle cannot cross a 16-byte lane, so the low lane takes the bytes of pixels 0 to 15
      // and the high lane those of pixels 16 to 31, 48 bytes further on.
      __m256i piece[3];
      for (int j = 0; j < 3; ++j)
        piece[j] = _mm256_set_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 48 + 16 * j)),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * j)));
      for (int c = 0; c < 3; ++c) {
        __m256i v = zero;
        for (int j = 0; j < 3; ++j)
          v = _mm256_or_si256(v, _mm256_shuffle_epi8(piece[j], _mm256_load_si256(reinterpret_cast<const __m256i*>(shuffles.index[c][j]))));
        channel[half][c] = v;
      }
      const __m256i r = channel[half][0], g = channel[half][1], b = channel[half][2];
      const __m256i notRed = _mm256_or_si256(AtMost(_mm256_subs_epu8(r, b), c47), AtMost(_mm256_subs_epu8(r, g), c23));
      const __m256i notBlue = _mm256_or_si256(AtMost(_mm256_subs_epu8(b, r), c47), AtMost(_mm256_subs_epu8(b, g), c23));
      const __m256i hi = _mm256_max_epu8(r, _mm256_max_epu8(g, b)), lo = _mm256_min_epu8(r, _mm256_min_epu8(g, b));
      const __m256i grayish = AtMost(_mm256_sub_epi8(hi, lo), c47);
      // The mask comes back as a signed int; going through uint32_t stops its top bit from
      // spreading into the upper half, and the final AND clears the ones that the inversion puts
      // there.
      const uint64_t flowBits = ~static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(notRed, notBlue)))) & 0xffffffffu;
      const uint64_t chromaBits = ~static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(grayish))) & 0xffffffffu;
      coloured |= flowBits << 32 * half;
      off |= (chromaBits & ~flowBits) << 32 * half;
      // The comparison covers all 32 pixels of the half, including those without flow colour in
      // the first frame; the AND with compare below drops these.
      if (compare >> 32 * half & 0xffffffffu) {
        __m256i same = _mm256_set1_epi8(-1);
        for (int c = 0; c < 3; ++c)
          same = _mm256_and_si256(same, _mm256_cmpeq_epi8(channel[half][c],
                                                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(first + 64 * c + 32 * half))));
        differs |= (~static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(same))) & 0xffffffffu) << 32 * half;
      }
    }
    if (p.isFirst && coloured)
      for (int half = 0; half < 2; ++half)
        for (int c = 0; c < 3; ++c)
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(first + 64 * c + 32 * half), channel[half][c]);
    p.plane[word] = coloured;
    p.offMap[word] |= off;
    p.changed[word] |= differs & compare;
  }
  PassPlain(p, words);
}

// 64 pixels a word: red, green and blue apart by byte permutes over the word's 192 bytes.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void PassWide(const FramePass& p) {
  // A two-register byte permute reaches 128 bytes, but a word has 192. Each channel is therefore
  // looked up twice, in bytes 0 to 127 and 64 to 191, and upper selects the second result where
  // the first cannot reach.
  alignas(64) static const struct Permutes {
    uint8_t low[3][64], high[3][64];  // [channel]: from bytes 0..127, from bytes 64..191
    uint64_t upper[3];                // [channel]: pixels whose byte is from 128 on
    Permutes() {
      for (int c = 0; c < 3; ++c) {
        upper[c] = 0;
        for (int k = 0; k < 64; ++k) {
          // For pixel 50 and channel 0 the byte is 150: high gets index 86, which is byte 22 of
          // the third register, and bit 50 of upper is set. The index in the table that is not
          // selected has no effect.
          const int at = 3 * k + c;
          low[c][k] = static_cast<uint8_t>(at & 127);
          high[c][k] = static_cast<uint8_t>((at - 64) & 127);
          if (at >= 128) upper[c] |= uint64_t(1) << k;
        }
      }
    }
  } permutes;
  const size_t words = p.pixels / 64;
  const __m512i c47 = _mm512_set1_epi8(FlowFrontEnd::kChroma - 1), c23 = _mm512_set1_epi8(FlowFrontEnd::kChroma / 2 - 1);
  __m512i low[3], high[3];
  for (int c = 0; c < 3; ++c) {
    low[c] = _mm512_load_si512(permutes.low[c]);
    high[c] = _mm512_load_si512(permutes.high[c]);
  }
  for (size_t word = 0; word < words; ++word) {
    const unsigned char* rgb = p.rgb + word * 192;
    uint8_t* first = &p.first[word * 192];
    const __m512i a = _mm512_loadu_si512(rgb), b64 = _mm512_loadu_si512(rgb + 64), c128 = _mm512_loadu_si512(rgb + 128);
    __m512i channel[3];
    for (int c = 0; c < 3; ++c)
      channel[c] = _mm512_mask_blend_epi8(permutes.upper[c], _mm512_permutex2var_epi8(a, low[c], b64),
                                          _mm512_permutex2var_epi8(b64, high[c], c128));
    const __m512i r = channel[0], g = channel[1], b = channel[2];
    const __mmask64 red = _mm512_cmpgt_epu8_mask(_mm512_subs_epu8(r, b), c47) & _mm512_cmpgt_epu8_mask(_mm512_subs_epu8(r, g), c23);
    const __mmask64 blue = _mm512_cmpgt_epu8_mask(_mm512_subs_epu8(b, r), c47) & _mm512_cmpgt_epu8_mask(_mm512_subs_epu8(b, g), c23);
    const __m512i hi = _mm512_max_epu8(r, _mm512_max_epu8(g, b)), lo = _mm512_min_epu8(r, _mm512_min_epu8(g, b));
    const uint64_t coloured = red | blue;
    const uint64_t chroma = _mm512_cmpgt_epu8_mask(_mm512_sub_epi8(hi, lo), c47);
    const uint64_t compare = p.isFirst ? 0 : p.plane0[word];
    // Compares a whole word at once, and only if the first frame had flow colour in it; in the
    // first frame itself compare is 0.
    if (compare) {
      const uint64_t same = _mm512_cmpeq_epu8_mask(r, _mm512_loadu_si512(first)) &
                            _mm512_cmpeq_epu8_mask(g, _mm512_loadu_si512(first + 64)) &
                            _mm512_cmpeq_epu8_mask(b, _mm512_loadu_si512(first + 128));
      p.changed[word] |= compare & ~same;
    }
    if (p.isFirst && coloured)
      for (int c = 0; c < 3; ++c) _mm512_storeu_si512(first + 64 * c, channel[c]);
    p.plane[word] = coloured;
    p.offMap[word] |= chroma & ~coloured;
  }
  PassPlain(p, words);
}
#endif

}  // namespace

bool FlowFrontEnd::On() { return Settings().on; }
FlowFrontEnd::Target FlowFrontEnd::MarkTarget() { return Settings().target; }
// Going through Settings() reads the environment first, so this value replaces the configured one
// for the rest of the run.
void FlowFrontEnd::SetMarkTarget(Target target) { Settings().target = target; }

const char* FlowFrontEnd::TargetName(Target target) {
  return target == Target::kVein ? "vein" : target == Target::kArtery ? "artery" : "largest";
}

// Tests chroma but not hue, so one green icon is enough for true; the scan stops at the first hit,
// and zero pixels give false.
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
  m_Pixels = static_cast<size_t>(width) * height;
  // Rounds up so that a partly filled last word has room: 100 pixels need 2 words.
  m_Words = (m_Pixels + 63) / 64;
  m_Planes.assign(kFrames * m_Words, 0);
  m_Changed.assign(m_Words, 0);
  m_OffMap.assign(m_Words, 0);
  // Not cleared, since the first frame writes the bytes of each word that later frames compare.
  m_First.resize(m_Words * 192);
  m_FramePixels.assign(kFrames, 0);
  m_Frames = 0;
  m_Vessels.clear();
}

// Needs Begin first and a frame of the size given there.
void FlowFrontEnd::Accumulate(const unsigned char* rgb) {
  // Frames beyond kFrames are dropped, because m_Planes has no room for them.
  if (m_Frames >= kFrames) return;
  uint64_t* plane = &m_Planes[m_Frames * m_Words];
  const FramePass pass{rgb, m_Pixels, m_Frames == 0, plane, m_Planes.data(), m_OffMap.data(), m_Changed.data(), m_First.data()};
#if defined(__x86_64__) || defined(__i386__)
  // The choice is made per frame; the planes have the same layout on every path.
  const VectorPath path = ActiveVectorPath();
  if (path == VectorPath::kAvx512) PassWide(pass);
  else if (path == VectorPath::kAvx2) PassAvx2(pass);
#if defined(__SSE2__)
  else PassSse2(pass);
#else
  else PassPlain(pass, 0);
#endif
#else
  PassPlain(pass, 0);
#endif
  long coloured = 0;
  for (size_t w = 0; w < m_Words; ++w) coloured += Popcount(plane[w]);
  m_FramePixels[m_Frames] = coloured;
  ++m_Frames;
}

// Applies the flash, box and pulse rules in that order, as the box is built from kept frames only.
// It fills counts, which must hold m_Pixels bytes, and leaves m_Flow and m_Kept for Classify.
void FlowFrontEnd::WriteCounts(unsigned char* counts) {
  m_Removed = Removed();
  // Flashes: far above the cycle's median of flow-coloured pixels.
  std::vector<long> sorted(m_FramePixels.begin(), m_FramePixels.begin() + m_Frames);
  std::sort(sorted.begin(), sorted.end());
  // With an even number of frames this is the upper of the two middle values: the 21st smallest of
  // 40.
  const long median = sorted.empty() ? 0 : sorted[sorted.size() / 2];
  // One bit per frame in a 64-bit word, so kFrames cannot go above 64 without changing this type.
  m_Kept = 0;
  for (int f = 0; f < m_Frames; ++f) {
    // With a median of 1000, a frame of 2200 pixels stays and one of 2201 is a flash. The added
    // 200 keeps small bursts when the median is near 0. The median frame itself always passes, so
    // a cycle with frames keeps at least one.
    if (m_FramePixels[f] > 2 * median + 200) ++m_Removed.flashFrames;
    else m_Kept |= uint64_t(1) << f;
  }
  // Per word: flow-coloured in some kept frame, in two or more, and changed (a pixel whose flow
  // colour comes and goes changed; one coloured in every frame changed when m_Changed says so).
  std::vector<uint64_t> keptAny(m_Words), keptTwo(m_Words), changed(m_Words);
  for (size_t w = 0; w < m_Words; ++w) {
    // any and all run over every frame, flashes included, while once and twice see only kept
    // frames.
    uint64_t any = 0, all = ~uint64_t(0), once = 0, twice = 0;
    for (int f = 0; f < m_Frames; ++f) {
      const uint64_t bits = m_Planes[f * m_Words + w];
      any |= bits;
      all &= bits;
      if (m_Kept >> f & 1) {
        // Must come before once is updated; otherwise a pixel's first coloured frame would already
        // count as its second.
        twice |= once & bits;
        once |= bits;
      }
    }
    keptAny[w] = once;
    keptTwo[w] = twice;
    changed[w] = m_Changed[w] | (any & ~all);
    // A pixel that had flow colour in some frame is not counted as off-map, even if it was green
    // in another.
    m_Removed.offMap += Popcount(m_OffMap[w] & ~any);
  }
  // The colour box: rows and columns holding kBoxLine or more pixels whose flow colour changes.
  std::vector<int> rows(m_Height, 0), columns(m_Width, 0);
  for (size_t w = 0; w < m_Words; ++w)
    for (uint64_t bits = keptAny[w] & changed[w]; bits; bits &= bits - 1) {
      // Bit 5 of word 3 is pixel 197; in an image 100 wide that is row 1, column 97.
      const size_t i = w * 64 + __builtin_ctzll(bits);
      ++rows[i / m_Width];
      ++columns[i % m_Width];
    }
  // Gives the first and last line that reach kBoxLine; weaker lines between them still belong to
  // the box. If none does, the result is 0 and -1, an empty range.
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
  // Both directions are needed: ten changing pixels in one column with one in each row give a
  // column range but no row range, so the whole frame is used.
  if (!boxFound) {
    m_Removed.boxLeft = m_Removed.boxTop = 0;
    m_Removed.boxRight = m_Width - 1;
    m_Removed.boxBottom = m_Height - 1;
  }
  // The loop below only sets bits and bytes for flow, so both outputs have to start at 0.
  m_Flow.assign(m_Words, 0);
  std::memset(counts, 0, m_Pixels);
  for (size_t w = 0; w < m_Words; ++w)
    for (uint64_t bits = keptAny[w]; bits; bits &= bits - 1) {
      const int k = __builtin_ctzll(bits);
      const size_t i = w * 64 + k;
      const int column = static_cast<int>(i % m_Width), row = static_cast<int>(i / m_Width);
      const bool inside = column >= m_Removed.boxLeft && column <= m_Removed.boxRight && row >= m_Removed.boxTop &&
                          row <= m_Removed.boxBottom;
      // The box is tested before the speck rule, so each ignored pixel enters one tally only.
      // Without a box every pixel is inside and both outside tallies stay 0.
      if (!inside) {
        if (changed[w] >> k & 1) ++m_Removed.changingOutside;
        else ++m_Removed.furniture;
        continue;
      }
      if (!(keptTwo[w] >> k & 1)) {
        ++m_Removed.specks;
        continue;
      }
      // The same decision in both forms: a bit for Classify and a byte for detection.
      m_Flow[w] |= uint64_t(1) << k;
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

// Needs WriteCounts first and one label per pixel of the cycle's images. One scan gathers sums per
// label, then each vessel is judged and reported, and last the marked one is chosen.
std::vector<FlowFrontEnd::Vessel> FlowFrontEnd::Classify(const unsigned int* labels, unsigned long regions, double spacingX,
                                                         double spacingY, size_t* marked) {
  const unsigned long kept = std::min(regions, kVessels);
  std::vector<Vessel> vessels(kept);
  std::vector<uint64_t> columnSum(kept + 1), rowSum(kept + 1), pixels(kept + 1);
  std::vector<std::vector<long>> area(kept + 1, std::vector<long>(m_Frames, 0));
  for (size_t i = 0; i < m_Pixels; ++i) {
    const unsigned int label = labels[i];
    // Label 0 and the labels beyond the first kVessels are skipped; the arrays have no entries for
    // the latter.
    if (label < 1 || label > kept) continue;
    columnSum[label] += i % m_Width;
    rowSum[label] += i / m_Width;
    ++pixels[label];
    const size_t w = i / 64;
    const int k = static_cast<int>(i % 64);
    // The centre is taken from all of a label's pixels, but size and pulse only from those that
    // are flow.
    if (!(m_Flow[w] >> k & 1)) continue;
    ++vessels[label - 1].flowPixels;
    // Flash frames are not visited, so their area stays 0 and cannot become the largest.
    for (uint64_t frames = m_Kept; frames; frames &= frames - 1) {
      const int f = __builtin_ctzll(frames);
      area[label][f] += m_Planes[f * m_Words + w] >> k & 1;
    }
  }
  const int keptFrames = Popcount(m_Kept);
  for (unsigned long k = 1; k <= kept; ++k) {
    Vessel& v = vessels[k - 1];
    v.label = static_cast<int>(k);
    // The division is done in integers before the cast, so 305 / 10 gives 30. Every label up to
    // kept must own at least one pixel.
    v.column = static_cast<double>(columnSum[k] / pixels[k]);
    v.row = static_cast<double>(rowSum[k] / pixels[k]);
    const long largest = *std::max_element(area[k].begin(), area[k].end());
    int full = 0;
    // With a largest area of 200, a frame with 100 coloured pixels counts and one with 99 does
    // not. Testing largest > 0 stops empty frames from passing as half of nothing.
    for (int f = 0; f < m_Frames; ++f) full += (m_Kept >> f & 1) && largest > 0 && 2 * area[k][f] >= largest;
    v.share = keptFrames ? static_cast<double>(full) / keptFrames : 0.0;
    // Of 40 kept frames, 29 give 0.725 and an artery, 30 give exactly 0.75 and a vein.
    v.artery = v.share < kArteryShare;
    char line[200];
    const int percent = static_cast<int>(std::lround(100 * v.share));
    const char* flow = v.artery ? "pulsatile flow" : "steady flow";
    if (spacingX > 0 && spacingY > 0) {
      // The diameter of a circle with the same area as the flow: 314 pixels of 0.1 x 0.1 mm are
      // 3.14 mm², so about 2.0 mm.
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
  // Index 0 stands for the largest vessel, as labels are ordered by size; if the result is empty,
  // it refers to nothing.
  const Target target = MarkTarget();
  if (target != Target::kLargest && !vessels.empty()) {
    const bool artery = target == Target::kArtery;
    // The vessel count serves as "not found". The loop stops at the first match, which by the
    // label order is the largest of the wanted kind.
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
