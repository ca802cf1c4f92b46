// The DICOM opening path, any bytes: the structure check, GDCM's header reading, and every
// frame's decoding (up to eight). Whatever is opened has frames of a playable size and form.
#include "FuzzSupport.h"

#include "sources/dicom/DicomRecording.h"

#include <sstream>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietConsole();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto stream = std::make_unique<std::istringstream>(std::string(reinterpret_cast<const char*>(data), size));
  std::string reason;
  std::unique_ptr<Recording> recording = OpenDicomStream(std::move(stream), &reason);
  if (!recording) {
    FUZZ_CHECK(!reason.empty());
    return 0;
  }
  FUZZ_CHECK(recording->Frames() >= 1);
  FUZZ_CHECK(recording->m_Palette.empty() || recording->m_Palette.size() == 768);
  for (long frame = 0; frame < std::min(recording->Frames(), 8L); ++frame) {
    RecordedImage image;
    if (!recording->Read(frame, &image, &reason)) continue;
    FUZZ_CHECK(image.width >= 1 && image.width <= kMaxRecordedSide && image.height >= 1 && image.height <= kMaxRecordedSide);
    FUZZ_CHECK(image.components == 1 || image.components == 3);
    FUZZ_CHECK(image.pixels.size() == static_cast<size_t>(image.width) * image.height * image.components);
  }
  return 0;
}
