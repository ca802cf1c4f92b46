/*
 * Supplies two still frames, a control that hands their addresses to the scanner code, and two
 * plain loops that turn a frame into pixels for comparison. A host object points the file-wide
 * frame pointer at a frame, recreates the control window and lends it a display buffer. From then
 * on each frame event asks the control for the header and pixel addresses and gets those of the
 * frame the pointer names at that moment. The loops bypass the control and read the frame
 * directly.
 */
#include "FrameEventBench.h"

#include "processing/FrameProcessor.h"
#include "scanner/InvisibleDialog.h"
#include "scanner/Scanner.h"
#include "display/Display.h"
#include "sources/simulated/SimulatedPicture.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

namespace {

// Not owned: the frame must outlive every event that reads it, and the pointer must be set before
// an event asks for an address.
const SourceFrame* shownFrame = nullptr;

class ShownFrameReceiver : public IControlObject {
 public:
  bool Invoke(DISPID dispid, const std::vector<VARIANT>&, VARIANT* result) override {
    switch (dispid) {
      // Addresses travel as long values, so the caller reads the frame's own memory and no pixels
      // are copied here.
      case 5: *result = VARIANT::Long(reinterpret_cast<long>(shownFrame->info.data())); return true;
      case 6: *result = VARIANT::Long(reinterpret_cast<long>(shownFrame->bits.data())); return true;
      case 12: *result = VARIANT::Text("12:00:00.000"); return true;
      default: *result = VARIANT::Bool(true); return true;
    }
  }
  void SetSite(IControlSite*) override {}
};

std::unique_ptr<IControlObject> CreateShownFrameControls(REFCLSID) {
  return std::make_unique<ShownFrameReceiver>();
}

}  // namespace

const SourceFrame& GrayBenchFrame() {
  // Rendered on the first call and kept until the program ends, so its address can stay in
  // shownFrame.
  static const SourceFrame frame = [] {
    SourceFrame gray;
    gray.info.resize(SimulatedPicture::kInfoBytes);
    gray.bits.resize(static_cast<size_t>(SimulatedPicture::kWidth) * SimulatedPicture::kHeight);
    SimulatedPicture(7).Render(ScannerImaging{}, 0, 0.0, gray.info.data(), gray.bits.data());
    return gray;
  }();
  return frame;
}

const SourceFrame& DopplerBenchFrame() {
  static const SourceFrame frame = [] {
    SourceFrame doppler;
    doppler.info.resize(SimulatedPicture::kInfoBytes);
    doppler.bits.resize(static_cast<size_t>(SimulatedPicture::kWidth) * SimulatedPicture::kHeight);
    ScannerImaging imaging;
    imaging.imagingMode = 3;
    // Frame 12 at 30 frames a second falls at 12 / 30 = 0.4 s, so number and time agree.
    SimulatedPicture(7).Render(imaging, 12, 0.4, doppler.info.data(), doppler.bits.data());
    return doppler;
  }();
  return frame;
}

FrameEventOutputs::FrameEventOutputs() : display(512 * 1024 * 3), color(512 * 512 * 3), gray(512 * 512) {}

__attribute__((noinline)) void BestFrameLoop(const SourceFrame& frame, FrameEventOutputs* out) {
  // Per palette entry: the display word (complement, colour bit on top), the stored word and
  // the gray level.
  const unsigned char* palette = frame.info.data() + 40;
  uint32_t shownOf[256], colorOf[256];
  unsigned char grayOf[256];
  uint32_t anyColour = 0;
  for (int k = 0; k < 256; ++k) {
    const uint32_t b = palette[4 * k], g = palette[4 * k + 1], r = palette[4 * k + 2];
    const uint32_t colour = (r != g) | (r != b);
    // Red sits in the low byte, so a little-endian store writes red, green, blue. Entry (230, 40,
    // 40) gives 0x2828E6 here, 0x01D7D719 as the display word and gray 310 / 3 = 103.
    colorOf[k] = r | g << 8 | b << 16;
    shownOf[k] = (~colorOf[k] & 0xffffff) | colour << 24;
    grayOf[k] = static_cast<unsigned char>((r + g + b) / 3);
    anyColour |= colour;
  }
  const unsigned char* source = frame.bits.data() + 38;
  unsigned char* shown = out->display.data();
  unsigned char* color = out->color.data();
  unsigned char* gray = out->gray.data();
  uint32_t seen = 0;
  // Every store takes 4 bytes but the buffers' last pixels: the fourth byte is the next pixel's,
  // rewritten by it.
  const auto put = [](unsigned char* at, uint32_t word) { std::memcpy(at, &word, 4); };
  // The type of test picks the version at compile time, so a row that needs no colour test carries
  // no branch for it.
  const auto storedRow = [&](auto test) {
    for (int c = 0; c < 512; c += 8)
      for (int j = 0; j < 8; ++j) {
        const unsigned k = source[c + j];
        const uint32_t s = shownOf[k];
        if (decltype(test)::value) seen |= s;
        put(shown + 3 * (c + j), s);
        put(color + 3 * (c + j), colorOf[k]);
        gray[c + j] = grayOf[k];
      }
  };
  const auto shownRow = [&](auto test) {
    for (int c = 0; c < 512; c += 8)
      for (int j = 0; j < 8; ++j) {
        const uint32_t s = shownOf[source[c + j]];
        if (decltype(test)::value) seen |= s;
        put(shown + 3 * (c + j), s);
      }
  };
  const int width = SimulatedPicture::kWidth;
  for (int row = 0; row < 511; ++row, source += width, shown += 1536, color += 1536, gray += 512) {
    // Testing stops at the first row after colour was seen, and never starts when the palette has
    // no coloured entry.
    if (anyColour && !(seen >> 24)) storedRow(std::true_type{});
    else storedRow(std::false_type{});
  }
  // Row 511: the images' last pixel takes 3 bytes.
  for (int c = 0; c < 512; ++c) {
    const unsigned k = source[c];
    if (anyColour) seen |= shownOf[k];
    // Four bytes fit even at column 511, because display row 512 follows and overwrites the extra
    // one.
    put(shown + 3 * c, shownOf[k]);
    std::memcpy(color + 3 * c, &colorOf[k], c == 511 ? 3 : 4);
    gray[c] = grayOf[k];
  }
  // The colour and gray images end here; only the display has rows 512 to 1023.
  source += width, shown += 1536;
  for (int row = 512; row < 1023; ++row, source += width, shown += 1536) {
    if (anyColour && !(seen >> 24)) shownRow(std::true_type{});
    else shownRow(std::false_type{});
  }
  // Row 1023: the display's last pixel takes 3 bytes.
  for (int c = 0; c < 512; ++c) {
    if (anyColour) seen |= shownOf[source[c]];
    std::memcpy(shown + 3 * c, &shownOf[source[c]], c == 511 ? 3 : 4);
  }
  // Only the top byte counts, so a coloured palette entry that no pixel uses leaves this false.
  out->coloured = (seen >> 24) != 0;
  benchmark::ClobberMemory();
}

__attribute__((noinline)) void PaletteLoop(const SourceFrame& frame, unsigned char* rgb) {
  const unsigned char* palette = frame.info.data() + 40;
  const unsigned char* source = frame.bits.data() + 38;
  unsigned char* target = rgb;
  for (int row = 0; row < 1024; ++row) {
    for (int column = 0; column < 512; ++column) {
      const unsigned char* entry = palette + 4 * *source++;
      target[0] = entry[2];
      target[1] = entry[1];
      target[2] = entry[0];
      target += 3;
    }
    // The inner loop has moved 512 pixels on; this skips to the same column of the next row.
    source += SimulatedPicture::kWidth - 512;
  }
  benchmark::DoNotOptimize(rgb);
  benchmark::ClobberMemory();
}

BenchFrameHost::BenchFrameHost(const SourceFrame* frame) : m_Buffer(kDisplayBufferBytes) {
  shownFrame = frame;
  controlHost.DestroyWindow();
  // The creator is in place only around Create, so controls made later don't get this receiver.
  SetControlCreatorForTesting(&CreateShownFrameControls);
  controlHost.Create(IDD_INVISIBLE_DIALOG, nullptr);
  SetControlCreatorForTesting(nullptr);
  controlHost.m_DisplayBuffer = m_Buffer.data();
  controlHost.m_FrameProcessor = frameProcessor;
}

BenchFrameHost::~BenchFrameHost() { controlHost.DestroyWindow(); }

void BenchFrameHost::Show(const SourceFrame* frame) { shownFrame = frame; }
