// One seed of the accuracy study, whole: 910 frames rendered and taken through the frame event
// and the display's refinement, with detection on the tenth. Beside it its floor: the same
// frames rendered and taken through the frame event alone.
#include "scanner/InvisibleDialog.h"
#include "scanner/Scanner.h"
#include "sources/simulated/SimulatedPicture.h"
#include "study/AccuracyStudy.h"
#include "support/TestSupport.h"
#include "FrameEventBench.h"

#include <benchmark/benchmark.h>

namespace {

const uint32_t kSeed = 8;
const int kFrames = 910;  // 10 accumulated + 30 s at 30 frames/s

void BM_AccuracySeed(benchmark::State& state) {
  ScratchFolder folder;
  SeedResult result;
  for (auto _ : state) {
    result = RunSeed(kSeed, StudyOptions{});
    benchmark::DoNotOptimize(result.markError[kMarkTimes - 1]);
  }
  if (!result.found) state.SkipWithError("the seed's vessel was not found");
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_AccuracySeed)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_AccuracySeedFloor(benchmark::State& state) {
  SourceFrame rendered;
  rendered.info.resize(SimulatedPicture::kInfoBytes);
  rendered.bits.resize(static_cast<size_t>(SimulatedPicture::kWidth) * SimulatedPicture::kHeight);
  BenchFrameHost host(&rendered);
  SimulatedPicture picture(RandomScene(kSeed));
  for (auto _ : state) {
    for (int frame = 1; frame <= kFrames; ++frame) {
      picture.Render(ScannerImaging{}, frame, frame / 30.0, rendered.info.data(), rendered.bits.data());
      controlHost.OnFrameArrived();
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_AccuracySeedFloor)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
