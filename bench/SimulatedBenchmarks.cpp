// The simulated scanner's start: its picture made from the seed (tissue, speckle) and its first
// frame rendered, against the floor of rendering a frame of a picture already made, in the same
// iterations (ratio: the start in frames' worth of work).
#include "sources/simulated/SimulatedPicture.h"
#include "FloorRatio.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

void BM_SimulatedStart(benchmark::State& state) {
  std::vector<unsigned char> info(SimulatedPicture::kInfoBytes);
  std::vector<unsigned char> bits(static_cast<size_t>(SimulatedPicture::kWidth) * SimulatedPicture::kHeight);
  SimulatedPicture made(1);
  made.Render(ScannerImaging{}, 0, 0.0, info.data(), bits.data());
  FloorRatio ratio;
  long frame = 1;
  for (auto _ : state) {
    ratio.Work([&] {
      SimulatedPicture picture(1);
      picture.Render(ScannerImaging{}, 0, 0.0, info.data(), bits.data());
      benchmark::DoNotOptimize(bits.data());
      benchmark::ClobberMemory();
    });
    ratio.Floor([&] {
      made.Render(ScannerImaging{}, frame, frame / 30.0, info.data(), bits.data());
      ++frame;
      benchmark::DoNotOptimize(bits.data());
      benchmark::ClobberMemory();
    });
  }
  ratio.Report(state);
}
BENCHMARK(BM_SimulatedStart)->Unit(benchmark::kMillisecond);

}  // namespace
