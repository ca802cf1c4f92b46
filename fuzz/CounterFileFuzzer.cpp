// The output-image counter file outputImageCount.txt, any bytes: the count read must name a
// frame file that can be written (not negative) and leave room for the next number.
#include "FuzzSupport.h"

#include "processing/FrameProcessor.h"

#include <climits>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietConsole();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InScratchFolder scratch;
  fuzz::WriteFile("outputImageCount.txt", data, size);
  const int count = ReadCountFile("outputImageCount.txt");
  FUZZ_CHECK(count >= 0);
  FUZZ_CHECK(count < INT_MAX);
  return 0;
}
