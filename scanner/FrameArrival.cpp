// The frame event: the scanner's 8-bit palette frame (or a 24-bit frame from a source that has
// true colour) becomes RGB pixels in the display buffer (complemented) and in the
// FrameProcessor (as is), then drives detection and capture.
#include "processing/FrameProcessor.h"
#include "processing/FlowFrontEnd.h"
#include "platform/MessagePump.h"
#include "base/FrameSpacing.h"
#include "base/VectorPath.h"
#include "scanner/InvisibleDialog.h"
#include "base/FrameEvents.h"
#include "sources/SourceDevice.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#endif

namespace {

// The transfer reads 1024 rows of 512 pixels starting 38 bytes into the pixel block.
const int kRows = 1024;
const int kColumns = 512;
const int kFirstByte = 38;

bool FrameCoversTransferWindow(const BITMAPINFOHEADER& header) {
  return header.biWidth >= kFirstByte + kColumns && std::labs(header.biHeight) >= kRows;
}

static_assert(sizeof(itk::RGBPixel<unsigned char>) == 3, "the colour image is packed R, G, B bytes");

// Where one row goes: the display row, and the images' next pixels (stored of them, 0 to 512).
struct RowTargets {
  unsigned char* shown;
  unsigned char* color;
  unsigned char* gray;
  int stored;
};

// A 4-byte store of a pixel's 3 bytes: the fourth byte lands on the next pixel's first one,
// which that pixel's own store replaces. The last pixel of a row, and of the images, takes 3.
inline void Store(unsigned char* target, std::uint32_t pixel, int bytes) {
  std::memcpy(target, &pixel, static_cast<std::size_t>(bytes));
}

// The frame's palette as per-entry words, made once per frame: the display pixel
// (complemented R | G << 8 | B << 16, with the entry's colour bit in the fourth byte), the
// stored pixel (R | G << 8 | B << 16) and its gray level. A pixel is then three table loads
// and three stores, and its colour test one OR.
struct PaletteTables {
  std::uint32_t shown[256];
  std::uint32_t color[256];
  unsigned char gray[256];
  bool anyColour;

  explicit PaletteTables(const RGBQUAD* palette) {
    std::uint32_t colourBits = 0;
    for (int k = 0; k < 256; ++k) {
      const std::uint32_t red = palette[k].rgbRed, green = palette[k].rgbGreen, blue = palette[k].rgbBlue;
      const std::uint32_t colour = (red != green || red != blue) ? 1u : 0u;
      color[k] = red | green << 8 | blue << 16;
      shown[k] = (~color[k] & 0xffffffu) | colour << 24;
      gray[k] = static_cast<unsigned char>((red + green + blue) / 3);
      colourBits |= colour;
    }
    anyColour = colourBits != 0;
  }
};

const std::uint32_t kColourBit = 1u << 24;

// One 8-bit row; with kTest, the OR of its display words (kColourBit set when a pixel is
// coloured). Eight pixels a step on local pointers: no store can move them.
template <bool kTest>
std::uint32_t PaletteRow(const PaletteTables& t, const unsigned char* source, const RowTargets& to) {
  unsigned char* shown = to.shown;
  unsigned char* color = to.color;
  unsigned char* gray = to.gray;
  const int stored = to.stored;
  std::uint32_t seen = 0;
  const auto both = [&](int i) {
    const unsigned k = source[i];
    const std::uint32_t s = t.shown[k];
    if (kTest) seen |= s;
    Store(shown + 3 * i, s, 4);
    Store(color + 3 * i, t.color[k], 4);
    gray[i] = t.gray[k];
  };
  const auto shownOnly = [&](int i) {
    const std::uint32_t s = t.shown[source[i]];
    if (kTest) seen |= s;
    Store(shown + 3 * i, s, 4);
  };
  // Stored pixels but the last (its colour takes 3 bytes), eight a step.
  const int wide = stored > 0 ? stored - 1 : 0;
  int i = 0;
  for (; i + 8 <= wide; i += 8)
    for (int j = 0; j < 8; ++j) both(i + j);
  for (; i < wide; ++i) both(i);
  if (stored > 0) {
    const unsigned k = source[i];
    const std::uint32_t s = t.shown[k];
    if (kTest) seen |= s;
    Store(shown + 3 * i, s, i == kColumns - 1 ? 3 : 4);
    Store(color + 3 * i, t.color[k], 3);
    gray[i] = t.gray[k];
    ++i;
  }
  // The rows past the images: the display only (and the colour test).
  for (; i + 8 <= kColumns - 1; i += 8)
    for (int j = 0; j < 8; ++j) shownOnly(i + j);
  for (; i < kColumns - 1; ++i) shownOnly(i);
  if (i == kColumns - 1) {
    const std::uint32_t s = t.shown[source[i]];
    if (kTest) seen |= s;
    Store(shown + 3 * i, s, 3);
  }
  return seen;
}

// A 24-bit row (blue, green, red per pixel) from pixel `from` on; nonzero when a pixel is
// coloured (with kTest).
template <bool kTest>
std::uint32_t TrueColourPixels(const unsigned char* source, const RowTargets& row, int from) {
  const RowTargets to = row;
  std::uint32_t seen = 0;
  for (int i = from; i < kColumns; ++i) {
    const unsigned char* bgr = source + 3 * i;
    const std::uint32_t rgb = bgr[2] | bgr[1] << 8 | static_cast<std::uint32_t>(bgr[0]) << 16;
    if (kTest) seen |= (rgb ^ rgb >> 8) | (rgb ^ rgb >> 16);
    Store(to.shown + 3 * i, ~rgb, i == kColumns - 1 ? 3 : 4);
    if (i < to.stored) {
      Store(to.color + 3 * i, rgb, i == to.stored - 1 ? 3 : 4);
      to.gray[i] = static_cast<unsigned char>((bgr[0] + bgr[1] + bgr[2]) / 3);
    }
  }
  return seen & 0xff;
}

template <bool kTest>
std::uint32_t TrueColourRow(const unsigned char* source, const RowTargets& to) {
  return TrueColourPixels<kTest>(source, to, 0);
}

#if defined(__x86_64__) || defined(__i386__)
// Four pixels a step with byte shuffles: 16 bytes are read and written from a pixel (the
// surplus is rewritten by the next step or the pixel-by-pixel rest), so the steps stop where
// that would pass the row's or the images' end.
template <bool kTest>
__attribute__((target("ssse3"))) std::uint32_t TrueColourRowShuffled(const unsigned char* source, const RowTargets& row) {
  const RowTargets to = row;
  const __m128i toRgb = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, -1, -1, -1, -1);
  const __m128i toLanes = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m128i ones = _mm_set1_epi8(1);
  const __m128i third = _mm_set1_epi16(static_cast<short>(0xaaab));  // x / 3 = x * 0xaaab >> 17
  const __m128i complement = _mm_set1_epi8(-1);
  std::uint32_t seen = 0;
  int i = 0;
  for (; i + 8 <= kColumns; i += 4) {
    const bool stores = i + 6 <= to.stored;
    if (!stores && i < to.stored) break;  // the images end within the next pixels
    const __m128i bgr = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + 3 * i));
    const __m128i rgb = _mm_shuffle_epi8(bgr, toRgb);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to.shown + 3 * i), _mm_xor_si128(rgb, complement));
    if (kTest) {
      // Byte 3k of each compare: red against green, red against blue of pixel k.
      const __m128i same = _mm_and_si128(_mm_cmpeq_epi8(rgb, _mm_srli_si128(rgb, 1)), _mm_cmpeq_epi8(rgb, _mm_srli_si128(rgb, 2)));
      seen |= ~static_cast<std::uint32_t>(_mm_movemask_epi8(same)) & 0x249;
    }
    if (stores) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to.color + 3 * i), rgb);
      // Per pixel blue + green + red, then a third of it.
      const __m128i pairs = _mm_maddubs_epi16(_mm_shuffle_epi8(bgr, toLanes), ones);
      const __m128i sums = _mm_hadd_epi16(pairs, pairs);
      const __m128i gray = _mm_srli_epi16(_mm_mulhi_epu16(sums, third), 1);
      const std::uint32_t four = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(gray, gray)));
      std::memcpy(to.gray + i, &four, 4);
    }
  }
  return seen | TrueColourPixels<kTest>(source, to, i);
}
#endif

#if defined(__SSE2__)
// The same four pixels a step without byte shuffles: red, green, blue from three loads 2 bytes
// apart, each masked to its bytes (the load 2 bytes early reads the frame's column 37 at the
// first pixel); each pixel's bytes shifted into a 32-bit lane of its own for the gray level.
template <bool kTest>
std::uint32_t TrueColourRowSse2(const unsigned char* source, const RowTargets& row) {
  const RowTargets to = row;
  const auto bytes = [](int phase) {
    alignas(16) unsigned char mask[16];
    for (int k = 0; k < 16; ++k) mask[k] = k % 3 == phase ? 0xff : 0;
    return _mm_load_si128(reinterpret_cast<const __m128i*>(mask));
  };
  const __m128i later = bytes(0), same = bytes(1), earlier = bytes(2);
  const __m128i lane = _mm_set_epi32(0, 0, 0, 0xffffff);
  const __m128i lows = _mm_set1_epi16(0xff), ones = _mm_set1_epi16(1);
  const __m128i third = _mm_set1_epi16(static_cast<short>(0xaaab));  // x / 3 = x * 0xaaab >> 17
  const __m128i complement = _mm_set1_epi8(-1);
  const auto load = [source](int at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + at)); };
  std::uint32_t seen = 0;
  int i = 0;
  for (; i + 8 <= kColumns; i += 4) {
    const bool stores = i + 6 <= to.stored;
    if (!stores && i < to.stored) break;  // the images end within the next pixels
    const __m128i bgr = load(3 * i);
    const __m128i rgb = _mm_or_si128(_mm_or_si128(_mm_and_si128(load(3 * i + 2), later), _mm_and_si128(bgr, same)),
                                     _mm_and_si128(load(3 * i - 2), earlier));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to.shown + 3 * i), _mm_xor_si128(rgb, complement));
    if (kTest) {
      const __m128i equal = _mm_and_si128(_mm_cmpeq_epi8(rgb, _mm_srli_si128(rgb, 1)), _mm_cmpeq_epi8(rgb, _mm_srli_si128(rgb, 2)));
      seen |= ~static_cast<std::uint32_t>(_mm_movemask_epi8(equal)) & 0x249;
    }
    if (stores) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to.color + 3 * i), rgb);
      const __m128i pixels =
          _mm_or_si128(_mm_or_si128(_mm_and_si128(bgr, lane), _mm_and_si128(_mm_slli_si128(bgr, 1), _mm_slli_si128(lane, 4))),
                       _mm_or_si128(_mm_and_si128(_mm_slli_si128(bgr, 2), _mm_slli_si128(lane, 8)),
                                    _mm_and_si128(_mm_slli_si128(bgr, 3), _mm_slli_si128(lane, 12))));
      // Per pixel (blue + red, green) as 16-bit words, then their sum and a third of it.
      const __m128i pairs = _mm_add_epi16(_mm_and_si128(pixels, lows), _mm_srli_epi16(pixels, 8));
      const __m128i gray = _mm_srli_epi16(_mm_mulhi_epu16(_mm_madd_epi16(pairs, ones), third), 1);
      const __m128i packed = _mm_packs_epi32(gray, gray);
      const std::uint32_t four = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(packed, packed)));
      std::memcpy(to.gray + i, &four, 4);
    }
  }
  return seen | TrueColourPixels<kTest>(source, to, i);
}
#endif

// The frame's 1024 rows into the display buffer and the FrameProcessor: row(test, source row,
// targets) transfers one row. The colour test runs until a row finds colour (or not at all when
// the frame cannot hold any); PutPixel's order is kept: the images take the first pixels.
template <typename Row>
void TransferRows(FrameProcessor& frame, unsigned char* display, bool mayHaveColour, Row&& row) {
  RowTargets to{display, frame.NextColorBytes(), frame.NextGrayBytes(), 0};
  std::ptrdiff_t left = frame.PixelsToStore();
  bool colour = false;
  for (int r = 0; r < kRows; ++r) {
    to.stored = static_cast<int>(left < kColumns ? left : kColumns);
    if (mayHaveColour && !colour) colour = row(std::true_type{}, r, to) != 0;
    else row(std::false_type{}, r, to);
    left -= to.stored;
    to.shown += 3 * kColumns;
    to.color += 3 * to.stored;
    to.gray += to.stored;
  }
  frame.PixelsPut(frame.PixelsToStore() - left, colour);
}

}  // namespace

void InvisibleDialog::OnFrameArrived() {
  const BITMAPINFOHEADER* info = reinterpret_cast<const BITMAPINFOHEADER*>(m_TTFrameReceiver.GetFrameBitmapInfo());
  const unsigned char* bits = reinterpret_cast<const unsigned char*>(m_TTFrameReceiver.GetFrameBits());
  m_FrameProcessor->BeginFrame(m_TTFrameReceiver.GetFrameAcquisitionTime());
  frame_events::Delivered();

  // A frame too small for the window would be read past its end: it is not transferred.
  const bool taken = info && bits && (info->biBitCount == 8 || info->biBitCount == 24) && FrameCoversTransferWindow(*info);
  const bool frozen = m_Frozen;  // the picture on the screen stays; the frame is only counted
  if (taken && !frozen && info->biBitCount == 8) {
    const PaletteTables tables(reinterpret_cast<const RGBQUAD*>(reinterpret_cast<const unsigned char*>(info) + 40));
    const unsigned char* first = bits + kFirstByte;
    const long rowBytes = info->biWidth;
    TransferRows(*m_FrameProcessor, m_DisplayBuffer, tables.anyColour, [&](auto test, int r, const RowTargets& to) {
      return PaletteRow<decltype(test)::value>(tables, first + r * rowBytes, to) & kColourBit;
    });
  } else if (taken && !frozen) {
    // Blue, green, red per pixel, rows padded to 4 bytes; the same window, no palette.
    const long rowBytes = (static_cast<long>(info->biWidth) * 3 + 3) / 4 * 4;
    const unsigned char* first = bits + 3 * kFirstByte;
#if defined(__x86_64__) || defined(__i386__)
    const bool shuffle = ActiveVectorPath() >= VectorPath::kSsse3;
#else
    const bool shuffle = false;
#endif
    TransferRows(*m_FrameProcessor, m_DisplayBuffer, true, [&](auto test, int r, const RowTargets& to) {
#if defined(__x86_64__) || defined(__i386__)
      if (shuffle) return TrueColourRowShuffled<decltype(test)::value>(first + r * rowBytes, to);
#endif
#if defined(__SSE2__)
      return TrueColourRowSse2<decltype(test)::value>(first + r * rowBytes, to);
#endif
      return TrueColourRow<decltype(test)::value>(first + r * rowBytes, to);
    });
    // A whole screen's tinted gray and compression noise are not colour.
    if (FlowFrontEnd::On()) m_FrameProcessor->RetestColourFlag();
  }
  if (taken) {
    // The source's own time for the frame it handed over; a control that keeps none (a test's)
    // is timed by its event.
    TakenFrame frame;
    if (!GetHandedOutFrameArrival(&frame.arrival)) frame.arrival = GetMessageQueuedTime();
    frame.acquisitionTime = m_FrameProcessor->m_AcquisitionTime;
    GetHandedOutFrameAcquired(&frame.acquired);
    if (frozen) {
      frame.spacing = LastFrameSpacing();  // of the picture held
    } else {
      frame.spacing = SpacingOfBitmap(*info);
      SetLastFrameSpacing(frame.spacing);
      FrameDepth depth;
      GetHandedOutFrameDepth(&depth);
      SetLastFrameDepth(depth);
    }
    frame_events::Taken(frame);
  }

  // Detection and captures wait for the picture to move again.
  if (m_FrameProcessor->m_DetectVessels && !frozen) {
    // True-colour frames carry a whole screen: their cycle goes through the flow front end.
    if (m_FrameProcessor->m_DopplerFrameCount == 0)
      m_FrameProcessor->m_FlowCycle = taken && info->biBitCount == 24 && FlowFrontEnd::On();
    if (m_FrameProcessor->m_FlowCycle) m_FrameProcessor->AccumulateFlow();
    else m_FrameProcessor->AccumulateDoppler();
    if (m_FrameProcessor->m_DopplerFrameCount >= m_FrameProcessor->CycleFrames()) {
      m_TTAutomate.SetImagingMode(0);
      m_FrameProcessor->m_DetectVessels = false;
      // The display buffer holds the frame's whole height; detection counts its first rows.
      const itk::Size<2> counted = m_FrameProcessor->m_Region.GetSize();
      const bool whole = m_DisplayBuffer && counted[0] == kColumns && counted[1] < kRows;
      m_FrameProcessor->DetectVessels(whole ? m_DisplayBuffer + counted[1] * kColumns * 3 : nullptr,
                                      whole ? kRows - static_cast<int>(counted[1]) : 0);
    }
  }
  if (!frozen) m_FrameProcessor->SaveFrame();
  m_NewFrame = true;
  m_TTFrameReceiver.FrameDone();
}
