#include "FrameEventBench.h"

#include "processing/FrameProcessor.h"
#include "scanner/InvisibleDialog.h"
#include "shell/Globals.h"
#include "sources/simulated/SimulatedPicture.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

const SourceFrame* shownFrame = nullptr;

class ShownFrameReceiver : public IControlObject {
 public:
  bool Invoke(DISPID dispid, const std::vector<VARIANT>&, VARIANT* result) override {
    switch (dispid) {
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
  static const SourceFrame frame = [] {
    SourceFrame gray;
    gray.info.resize(SimulatedPicture::kInfoBytes);
    gray.bits.resize(static_cast<size_t>(SimulatedPicture::kWidth) * SimulatedPicture::kHeight);
    SimulatedPicture(7).Render(ScannerImaging{}, 0, 0.0, gray.info.data(), gray.bits.data());
    return gray;
  }();
  return frame;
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
    source += SimulatedPicture::kWidth - 512;
  }
  benchmark::DoNotOptimize(rgb);
  benchmark::ClobberMemory();
}

BenchFrameHost::BenchFrameHost(const SourceFrame* frame) : m_Buffer(kDisplayBufferBytes) {
  shownFrame = frame;
  controlHost.DestroyWindow();
  SetControlCreatorForTesting(&CreateShownFrameControls);
  controlHost.Create(IDD_INVISIBLE_DIALOG, nullptr);
  SetControlCreatorForTesting(nullptr);
  controlHost.m_DisplayBuffer = m_Buffer.data();
  controlHost.m_FrameProcessor = frameProcessor;
}

BenchFrameHost::~BenchFrameHost() { controlHost.DestroyWindow(); }

void BenchFrameHost::Show(const SourceFrame* frame) { shownFrame = frame; }
