// Vessel detection on any Doppler count image: the input, read as a square image of counts,
// is stretched over the 512 x 512 count image. A found centre must lie in the image.
#include "FuzzSupport.h"

#include "processing/FrameProcessor.h"

#include <cmath>

namespace {

long detections = 0;

void Report() { std::fprintf(stderr, "detections run: %ld\n", detections); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  MakeViewerObjects();
  fuzz::QuietConsole();
  atexit(Report);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t side = static_cast<size_t>(std::ceil(std::sqrt(static_cast<double>(size))));
  unsigned char* counts = frameProcessor->m_DopplerImage->GetBufferPointer();
  for (size_t row = 0; row < 512; ++row)
    for (size_t column = 0; column < 512; ++column) {
      const size_t at = (row * side / 512) * side + column * side / 512;
      counts[row * 512 + column] = at < size ? data[at] : 0;
    }
  frameProcessor->m_VesselFound = false;
  frameProcessor->RunVesselPipeline(false);
  ++detections;
  if (frameProcessor->m_VesselFound) {
    FUZZ_CHECK(frameProcessor->m_VesselX >= 0 && frameProcessor->m_VesselX < 512);
    FUZZ_CHECK(frameProcessor->m_VesselY >= 0 && frameProcessor->m_VesselY < 512);
  }
  return 0;
}
