// Google Benchmark entry point; the benchmarks live in the other files of this folder. The
// viewer's objects are made first, as the viewer's main makes them.
#include "shell/Globals.h"

#include <benchmark/benchmark.h>

int main(int argc, char** argv) {
  MakeViewerObjects();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
