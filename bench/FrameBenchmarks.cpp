// The frame event against its floors: the whole OnFrameArrived (palette expansion, complement,
// colour and gray images, colour flag) next to the best loop writing the same outputs, and next
// to a plain palette expansion of the same frame.
#include "processing/FrameProcessor.h"
#include "scanner/InvisibleDialog.h"
#include "scanner/Scanner.h"
#include "display/Display.h"
#include "FloorRatio.h"
#include "FrameEventBench.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

void BM_FrameArrived(benchmark::State& state) {
  BenchFrameHost host(&GrayBenchFrame());
  for (auto _ : state) {
    controlHost.OnFrameArrived();
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * 512 * 1024);
}
BENCHMARK(BM_FrameArrived)->Unit(benchmark::kMicrosecond);

void BM_PaletteLoop(benchmark::State& state) {
  std::vector<unsigned char> rgb(kDisplayBufferBytes);
  for (auto _ : state) PaletteLoop(GrayBenchFrame(), rgb.data());
  state.SetItemsProcessed(state.iterations() * 512 * 1024);
}
BENCHMARK(BM_PaletteLoop)->Unit(benchmark::kMicrosecond);

// The frame event and its floor, alternating: the ratio of the two medians.
void BM_FrameArrivedVsPaletteLoop(benchmark::State& state) {
  BenchFrameHost host(&GrayBenchFrame());
  std::vector<unsigned char> rgb(kDisplayBufferBytes);
  FloorRatio ratio;
  for (auto _ : state) {
    ratio.Work([] {
      controlHost.OnFrameArrived();
      benchmark::ClobberMemory();
    });
    ratio.Floor([&] { PaletteLoop(GrayBenchFrame(), rgb.data()); });
  }
  ratio.Report(state);
}
BENCHMARK(BM_FrameArrivedVsPaletteLoop)->Unit(benchmark::kMicrosecond);

// The frame event against the best loop for the same outputs, alternating (goal: ratio 1.5 at
// most); argument 0 a B-mode frame, 1 a Color Doppler frame. The two outputs are compared once.
void BM_FrameArrivedVsBestLoop(benchmark::State& state) {
  const SourceFrame& frame = state.range(0) ? DopplerBenchFrame() : GrayBenchFrame();
  BenchFrameHost host(&frame);
  FrameEventOutputs floor;
  controlHost.OnFrameArrived();
  BestFrameLoop(frame, &floor);
  const unsigned char* display = controlHost.m_DisplayBuffer;
  const unsigned char* color = reinterpret_cast<const unsigned char*>(frameProcessor->m_ColorImage->GetBufferPointer());
  const unsigned char* gray = frameProcessor->m_GrayImage->GetBufferPointer();
  if (std::memcmp(display, floor.display.data(), floor.display.size()) != 0 ||
      std::memcmp(color, floor.color.data(), floor.color.size()) != 0 ||
      std::memcmp(gray, floor.gray.data(), floor.gray.size()) != 0 || frameProcessor->m_FrameHasColor != floor.coloured ||
      floor.coloured != (state.range(0) == 1)) {
    state.SkipWithError("the frame event and the best loop differ");
    return;
  }
  FloorRatio ratio;
  for (auto _ : state) {
    ratio.Work([] {
      controlHost.OnFrameArrived();
      benchmark::ClobberMemory();
    });
    ratio.Floor([&] { BestFrameLoop(frame, &floor); });
  }
  ratio.Report(state);
  state.SetItemsProcessed(state.iterations() * 512 * 1024);
}
BENCHMARK(BM_FrameArrivedVsBestLoop)->ArgName("doppler")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
