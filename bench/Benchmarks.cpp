// Google Benchmark entry point; the benchmarks live in the other files of this folder. The
// viewer's objects are made first, the frame sources installed and the frame accounting
// listening, as the viewer's main does.
#include "base/FrameAccounting.h"
#include "processing/FrameProcessor.h"
#include "sources/Sources.h"

#include <benchmark/benchmark.h>

int main(int argc, char** argv) {
  MakeViewerObjects();
  SetControlCreator(CreateConfiguredSourceControl);
  AddFrameListener(&frameAccounting);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
