// The frame event against its floor: the whole OnFrameArrived (palette expansion, complement,
// one PutPixel per pixel) next to a plain palette expansion of the same frame.
#include "scanner/InvisibleDialog.h"
#include "shell/Globals.h"
#include "FloorRatio.h"
#include "FrameEventBench.h"

#include <benchmark/benchmark.h>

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

}  // namespace
