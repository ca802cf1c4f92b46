// One seed of the accuracy study, whole: 910 frames rendered and taken through the frame event
// and the display's refinement, with detection on the tenth. Beside it its floor: the same
// frames rendered and taken through the frame event alone.
#include "scanner/InvisibleDialog.h"
#include "shell/Globals.h"
#include "sources/simulated/SimulatedPicture.h"
#include "study/AccuracyStudy.h"
#include "support/TestSupport.h"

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

// Hands the frame in hand to the frame event, as a frame receiver does.
class RenderedFrames : public IControlObject {
 public:
  bool Invoke(DISPID dispid, const std::vector<VARIANT>&, VARIANT* result) override {
    switch (dispid) {
      case DISPID_GetFrameBitmapInfo: *result = VARIANT::Long(reinterpret_cast<long>(info.data())); return true;
      case DISPID_GetFrameBits: *result = VARIANT::Long(reinterpret_cast<long>(bits.data())); return true;
      case DISPID_GetFrameAcquisitionTime: *result = VARIANT::Text("12:00:00.000"); return true;
      default: *result = VARIANT::Bool(true); return true;
    }
  }
  void SetSite(IControlSite*) override {}

  static std::vector<unsigned char> info, bits;  // the frame in hand
};
std::vector<unsigned char> RenderedFrames::info(SimulatedPicture::kInfoBytes);
std::vector<unsigned char> RenderedFrames::bits(static_cast<size_t>(SimulatedPicture::kWidth) * SimulatedPicture::kHeight);

std::unique_ptr<IControlObject> CreateRenderedFrames(REFCLSID) { return std::make_unique<RenderedFrames>(); }

void BM_AccuracySeedFloor(benchmark::State& state) {
  std::vector<unsigned char> buffer(kDisplayBufferBytes);
  controlHost.DestroyWindow();
  SetControlCreatorForTesting(&CreateRenderedFrames);
  controlHost.Create(IDD_INVISIBLE_DIALOG, nullptr);
  SetControlCreatorForTesting(nullptr);
  controlHost.m_DisplayBuffer = buffer.data();
  controlHost.m_FrameProcessor = frameProcessor;
  SimulatedPicture picture(RandomScene(kSeed));
  for (auto _ : state) {
    for (int frame = 1; frame <= kFrames; ++frame) {
      picture.Render(ScannerImaging{}, frame, frame / 30.0, RenderedFrames::info.data(), RenderedFrames::bits.data());
      controlHost.OnFrameArrived();
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  controlHost.DestroyWindow();
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_AccuracySeedFloor)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
