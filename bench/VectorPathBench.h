// Benchmarks of work that takes a vector path (base/VectorPath.h), run once per path as
// "<name>/sse2", "/ssse3", "/avx2" and "/avx512": every path the processor has is timed with its
// floor in the same run, and a path it lacks reports so by name instead of a figure.
#pragma once

#include "base/VectorPath.h"

#include <benchmark/benchmark.h>

#include <string>

inline int RegisterOnVectorPaths(const char* name, void (*work)(benchmark::State&)) {
  for (VectorPath path : {VectorPath::kSse2, VectorPath::kSsse3, VectorPath::kAvx2, VectorPath::kAvx512})
    benchmark::RegisterBenchmark((std::string(name) + "/" + VectorPathName(path)).c_str(),
                                 [path, work](benchmark::State& state) {
                                   if (!UseVectorPath(path)) {
                                     state.SkipWithError((std::string("the ") + VectorPathName(path) +
                                                          " path: this processor lacks its instructions")
                                                             .c_str());
                                     return;
                                   }
                                   work(state);
                                   UseVectorPath(ProcessorVectorPath());
                                 })
        ->Unit(benchmark::kMicrosecond);
  return 0;
}

#define BENCHMARK_ON_VECTOR_PATHS(work) [[maybe_unused]] const int work##OnVectorPaths = RegisterOnVectorPaths(#work, work)
