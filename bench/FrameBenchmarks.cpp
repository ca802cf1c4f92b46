// The frame event against its floor: the whole OnFrameArrived (palette expansion, complement,
// one PutPixel per pixel) next to a plain palette expansion of the same frame.
#include "sources/simulated/SimulatedPicture.h"
#include "processing/FrameProcessor.h"
#include "scanner/InvisibleDialog.h"
#include "shell/Globals.h"
#include "FloorRatio.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

// A B-mode frame of the simulated scanner: every pixel gray, so the colour test runs on every
// pixel (the dearer case).
struct BenchFrame {
  std::vector<unsigned char> info = std::vector<unsigned char>(SimulatedPicture::kInfoBytes);
  std::vector<unsigned char> bits = std::vector<unsigned char>(SimulatedPicture::kWidth * SimulatedPicture::kHeight);

  BenchFrame() {
    SimulatedPicture picture(7);
    picture.Render(ScannerImaging{}, 0, 0.0, info.data(), bits.data());
  }
};

// Hands out one fixed frame, as a frame receiver does between FrameArrived and FrameDone.
class FixedFrameReceiver : public IControlObject {
 public:
  explicit FixedFrameReceiver(const BenchFrame* frame) : m_Frame(frame) {}
  bool Invoke(DISPID dispid, const std::vector<VARIANT>&, VARIANT* result) override {
    switch (dispid) {
      case 5: *result = VARIANT::Long(reinterpret_cast<long>(m_Frame->info.data())); return true;
      case 6: *result = VARIANT::Long(reinterpret_cast<long>(m_Frame->bits.data())); return true;
      case 12: *result = VARIANT::Text("12:00:00.000"); return true;
      default: *result = VARIANT::Bool(true); return true;
    }
  }
  void SetSite(IControlSite*) override {}

 private:
  const BenchFrame* m_Frame;
};

const BenchFrame& Frame() {
  static const BenchFrame frame;
  return frame;
}

std::unique_ptr<IControlObject> CreateFixedControls(REFCLSID) {
  return std::make_unique<FixedFrameReceiver>(&Frame());
}

// The control host on the fixed frame, for the life of the object.
class FixedFrameHost {
 public:
  FixedFrameHost() {
    controlHost.DestroyWindow();
    SetControlCreatorForTesting(&CreateFixedControls);
    controlHost.Create(IDD_INVISIBLE_DIALOG, nullptr);
    SetControlCreatorForTesting(nullptr);
    controlHost.m_DisplayBuffer = m_Buffer.data();
    controlHost.m_FrameProcessor = frameProcessor;
  }
  ~FixedFrameHost() { controlHost.DestroyWindow(); }

 private:
  std::vector<unsigned char> m_Buffer = std::vector<unsigned char>(kDisplayBufferBytes);
};

void BM_FrameArrived(benchmark::State& state) {
  FixedFrameHost host;
  for (auto _ : state) {
    controlHost.OnFrameArrived();
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * 512 * 1024);
}
BENCHMARK(BM_FrameArrived)->Unit(benchmark::kMicrosecond);

// The floor: the frame's palette expansion into an RGB buffer and nothing else. Kept out of
// line so that callgrind counts it as one function (scripts/frame-event-instructions.sh).
__attribute__((noinline)) void PaletteLoop(const BenchFrame& frame, unsigned char* rgb) {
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

void BM_PaletteLoop(benchmark::State& state) {
  const BenchFrame& frame = Frame();
  std::vector<unsigned char> rgb(kDisplayBufferBytes);
  for (auto _ : state) PaletteLoop(frame, rgb.data());
  state.SetItemsProcessed(state.iterations() * 512 * 1024);
}
BENCHMARK(BM_PaletteLoop)->Unit(benchmark::kMicrosecond);

// The frame event and its floor, alternating: the ratio of the two medians.
void BM_FrameArrivedVsPaletteLoop(benchmark::State& state) {
  FixedFrameHost host;
  std::vector<unsigned char> rgb(kDisplayBufferBytes);
  FloorRatio ratio;
  for (auto _ : state) {
    ratio.Work([] {
      controlHost.OnFrameArrived();
      benchmark::ClobberMemory();
    });
    ratio.Floor([&] { PaletteLoop(Frame(), rgb.data()); });
  }
  ratio.Report(state);
}
BENCHMARK(BM_FrameArrivedVsPaletteLoop)->Unit(benchmark::kMicrosecond);

}  // namespace
