// A detection cycle on a 1920 x 1080 screen (the simulated screen scene) with the flow front
// end (its cycle of frames accumulated, the flow written, the pipeline, the vessels classified)
// against the floor in the same run: the cycle without it (ten frames accumulated as the frame
// event does, the pipeline). The frames' stored pixels are made once; both sides copy them in.
// Run once per vector path, labelled with the processor's name.
#include "processing/FlowFrontEnd.h"
#include "processing/FrameProcessor.h"
#include "sources/simulated/SimulatedScreen.h"
#include "FloorRatio.h"
#include "VectorPathBench.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

namespace {

// The stored part (rows 0..511, display columns 0..511) of the screen scene's frames, as RGB.
std::vector<std::vector<unsigned char>> StoredScreens(int count) {
  const SimulatedScene scene = ScreenScene(4242);
  SimulatedScreen screen(scene);
  ScannerImaging imaging;
  imaging.imagingMode = 3;
  std::vector<std::vector<unsigned char>> frames;
  SourceFrame frame;
  for (int n = 1; n <= count; ++n) {
    screen.Render(imaging, n, n / 30.0, &frame);
    std::vector<unsigned char> rgb(512 * 512 * 3);
    for (int row = 0; row < 512; ++row)
      for (int column = 0; column < 512; ++column) {
        const unsigned char* bgr = &frame.bits[row * FrameForm::kRowBytes24 + 3 * (FrameForm::kFirstShownColumn + column)];
        unsigned char* to = &rgb[(row * 512 + column) * 3];
        to[0] = bgr[2];
        to[1] = bgr[1];
        to[2] = bgr[0];
      }
    frames.push_back(rgb);
  }
  return frames;
}

// The processor's model name, as the kernel gives it.
std::string ProcessorName() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line))
    if (line.rfind("model name", 0) == 0 && line.find(':') != std::string::npos) return line.substr(line.find(':') + 2);
  return "unknown processor";
}

void Store(FrameProcessor& processor, const std::vector<unsigned char>& rgb) {
  std::memcpy(processor.m_ColorImage->GetBufferPointer(), rgb.data(), rgb.size());
}

void BM_ScreenCycleFlowFrontEnd(benchmark::State& state) {
  const std::vector<std::vector<unsigned char>> frames = StoredScreens(FlowFrontEnd::kFrames);
  FrameProcessor processor(512, 512);
  std::ostringstream sink;
  std::streambuf* console = std::cout.rdbuf(sink.rdbuf());
  FloorRatio ratio;
  for (auto _ : state) {
    ratio.Work([&] {
      processor.ResetDoppler();
      processor.m_FlowCycle = true;
      for (const std::vector<unsigned char>& rgb : frames) {
        Store(processor, rgb);
        processor.AccumulateFlow();
      }
      processor.m_FlowFrontEnd->WriteCounts(processor.m_DopplerImage->GetBufferPointer());
      processor.RunVesselPipeline(false);
    });
    ratio.Floor([&] {
      processor.ResetDoppler();
      for (int k = 0; k < 10; ++k) {
        Store(processor, frames[k]);
        processor.AccumulateDoppler();
      }
      processor.RunVesselPipeline(false);
    });
    sink.str("");
  }
  std::cout.rdbuf(console);
  ratio.Report(state);
  state.SetLabel(ProcessorName());
}
BENCHMARK_ON_VECTOR_PATHS(BM_ScreenCycleFlowFrontEnd);

}  // namespace
