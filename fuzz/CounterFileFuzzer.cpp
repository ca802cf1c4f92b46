// The output-image counter file outputImageCount.txt, any bytes: the count read must name a
// frame file that can be written: never negative.
#include "FuzzSupport.h"

#include "platform/ItkThreads.h"
#include "processing/FrameProcessor.h"


extern "C" int LLVMFuzzerInitialize(int*, char***) {
  UseItkPlatformThreads();
  fuzz::QuietConsole();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InScratchFolder scratch;
  fuzz::WriteFile("outputImageCount.txt", data, size);
  const int count = ReadCountFile("outputImageCount.txt");
  FUZZ_CHECK(count >= 0);
  return 0;
}
