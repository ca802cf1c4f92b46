// The processor-side work of one display: refining the vessel mark with every ray walking its
// full length, painting the mark's disc and a full zone of 201 reference dots.
#include "display/Display.h"
#include "processing/ColoredPixels.h"
#include "scanner/Scanner.h"

#include <benchmark/benchmark.h>

#include <vector>

static void BM_DisplayOverlays(benchmark::State& state) {
  // Buffer 0 everywhere shows white: no ray finds wall, so all 128 rays take 101 samples.
  std::vector<unsigned char> buffer(kDisplayBufferBytes, 0);
  unsigned char* const savedBuffer = displayBuffer;
  displayBuffer = buffer.data();
  const short savedFocus = focusIndex;
  focusIndex = 0;
  for (int i = 0; i < kColoredPixelsPerFile; ++i) {
    coloredPixelTable[0][i][0] = (i * 5) % 1024;
    coloredPixelTable[0][i][1] = (i * 7) % 512;
  }
  coloredPixelLastIndex[0] = kColoredPixelsPerFile - 1;
  coloredPixelsVisible = true;
  vesselMarkVisible = true;

  for (auto _ : state) {
    vesselMarkRow = 512;
    vesselMarkColumn = 256;
    PaintOverlays();
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }

  coloredPixelLastIndex[0] = -1;
  focusIndex = savedFocus;
  displayBuffer = savedBuffer;
}
BENCHMARK(BM_DisplayOverlays);
