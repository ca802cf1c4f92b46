// The reference-pixel files coloredPixels0.txt .. coloredPixels5.txt, any bytes: the input is
// split at '|' into the files that exist (the first byte says how many). Whatever is loaded
// must keep its counts in range and paint only inside the display buffer.
#include "FuzzSupport.h"

#include "display/Display.h"
#include "processing/ColoredPixels.h"
#include "processing/FrameProcessor.h"
#include "scanner/Scanner.h"

#include <algorithm>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  MakeViewerObjects();
  fuzz::QuietConsole();
  displayBuffer = new unsigned char[kDisplayBufferBytes];
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzz::InScratchFolder scratch;
  const int files = data[0] % (kColoredPixelZones + 1);
  const uint8_t* part = data + 1;
  const uint8_t* end = data + size;
  for (int zone = 0; zone < kColoredPixelZones; ++zone) {
    const std::string name = "coloredPixels" + std::to_string(zone) + ".txt";
    if (zone >= files) {
      unlink(name.c_str());
      continue;
    }
    const uint8_t* cut = std::find(part, end, '|');
    fuzz::WriteFile(name, part, static_cast<size_t>(cut - part));
    part = cut == end ? end : cut + 1;
  }
  LoadColoredPixels();
  vesselMarkVisible = false;
  coloredPixelsVisible = true;
  frameProcessor->m_VesselFound = false;
  for (int zone = 0; zone < kColoredPixelZones; ++zone) {
    FUZZ_CHECK(coloredPixelLastIndex[zone] >= -1 && coloredPixelLastIndex[zone] < kColoredPixelsPerFile);
    FUZZ_CHECK(zone < files || coloredPixelLastIndex[zone] == -1);
    focusIndex = static_cast<short>(zone);
    PaintOverlays();
  }
  return 0;
}
