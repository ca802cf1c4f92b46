// What the frame-event benchmarks share: the simulated scanner's B-mode frame, the control host
// handing out a chosen frame, and the floor every frame event is measured against.
#ifndef QUILLON_BENCH_FRAMEEVENTBENCH_H
#define QUILLON_BENCH_FRAMEEVENTBENCH_H

#include "sources/SourceDevice.h"

#include <vector>

// A B-mode frame of the simulated scanner: every pixel gray, so the colour test runs on every
// pixel (the dearer case).
const SourceFrame& GrayBenchFrame();

// A Color Doppler frame of the same scanner: gray speckle and flow colour.
const SourceFrame& DopplerBenchFrame();

// What the frame event writes for an 8-bit frame: the complemented display buffer, the first
// 512 rows as colour and gray images, and whether the frame holds colour.
struct FrameEventOutputs {
  std::vector<unsigned char> display, color, gray;
  bool coloured = false;
  FrameEventOutputs();
};

// The floor of the frame event: the best loop we can write for the same outputs, byte for
// byte, with nothing around it (per-frame tables, fixed sizes, eight pixels a step). Out of
// line, so that callgrind counts it as one function.
void BestFrameLoop(const SourceFrame& frame, FrameEventOutputs* out);

// The older floor: the frame's palette expansion into an RGB buffer and nothing else. Kept out of
// line so that callgrind counts it as one function (scripts/frame-event-instructions.sh).
void PaletteLoop(const SourceFrame& frame, unsigned char* rgb);

// The control host on a frame receiver that hands out the shown frame, as one does between
// FrameArrived and FrameDone, for the life of the object.
class BenchFrameHost {
 public:
  explicit BenchFrameHost(const SourceFrame* frame);
  ~BenchFrameHost();
  void Show(const SourceFrame* frame);

 private:
  std::vector<unsigned char> m_Buffer;
};

#endif
