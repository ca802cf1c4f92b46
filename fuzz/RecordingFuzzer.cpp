// Recordings from any bytes: the input is written as a sequence file (its first byte picks the
// name: .mha, .mhd, .nrrd or .nhdr) and, after a "\n--data--\n" line, a data file "data.raw"
// that a header may name. The recording is opened as the replay source opens it and its first
// frames read: every frame read must hold the pixels its size gives, memory must stay bounded by
// the file (libFuzzer's RSS limit), and no arithmetic on the header may overflow.
#include "FuzzSupport.h"

#include "platform/ItkThreads.h"
#include "sources/replay/Recording.h"

#include <cstring>
#include <string>

namespace {

long opened = 0, framesRead = 0;

void Report() {
  std::fprintf(stderr, "recordings opened: %ld, frames read: %ld\n", opened, framesRead);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  UseItkPlatformThreads();
  fuzz::QuietConsole();
  atexit(Report);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const char* const kNames[] = {"r.mha", "r.mhd", "r.nrrd", "r.nhdr"};
  const std::string name = kNames[data[0] % 4];
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  static const std::string kSeparator = "\n--data--\n";
  const size_t split = bytes.find(kSeparator);
  fuzz::InScratchFolder scratch;
  const std::string header = bytes.substr(0, split);
  fuzz::WriteFile(name, reinterpret_cast<const uint8_t*>(header.data()), header.size());
  unlink("data.raw");
  if (split != std::string::npos) {
    const std::string rest = bytes.substr(split + kSeparator.size());
    fuzz::WriteFile("data.raw", reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
  }
  std::string reason;
  std::unique_ptr<Recording> recording = OpenRecording(name, &reason);
  if (!recording) {
    FUZZ_CHECK(!reason.empty());
    return 0;
  }
  ++opened;
  FUZZ_CHECK(recording->Frames() >= 1 && recording->Frames() <= kMaxRecordedFrames);
  FUZZ_CHECK(static_cast<long>(recording->m_Seconds.size()) == recording->Frames());
  RecordedImage image;
  for (long frame = 0; frame < std::min<long>(recording->Frames(), 4); ++frame) {
    if (!recording->Read(frame, &image, &reason)) continue;
    ++framesRead;
    FUZZ_CHECK(image.width >= 1 && image.width <= kMaxRecordedSide && image.height >= 1 &&
               image.height <= kMaxRecordedSide);
    FUZZ_CHECK(image.components == 1 || image.components == 3);
    FUZZ_CHECK(image.pixels.size() == static_cast<size_t>(image.width) * image.height * image.components);
  }
  // The last frame too: raw data at its offset, compressed data decoded to it.
  if (recording->Frames() > 4 && recording->Read(recording->Frames() - 1, &image, &reason)) ++framesRead;
  return 0;
}
