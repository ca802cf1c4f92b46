// A run folder's log.txt from any bytes, read as the replay source and quillon_export read it:
// the capture records give the frames of a folder holding 0.tif, 1.tif, 7.tif and 8.tif (empty
// files: only the listing is read) their times; the rest are interpolated. Every frame must
// come out in number order with a finite time, and an interpolated one with a well-formed time
// text.
#include "FuzzSupport.h"

#include "platform/ItkThreads.h"
#include "sources/replay/CaptureFolder.h"

#include <cmath>

namespace {

long listings = 0, recorded = 0;

void Report() {
  std::fprintf(stderr, "listings: %ld, frames with a record: %ld\n", listings, recorded);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  UseItkPlatformThreads();
  fuzz::QuietConsole();
  fuzz::InScratchFolder scratch;
  for (const char* name : {"0.tif", "1.tif", "7.tif", "8.tif"}) fuzz::WriteFile(name, nullptr, 0);
  atexit(Report);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InScratchFolder scratch;
  fuzz::WriteFile("log.txt", data, size);
  CaptureListing listing;
  std::string reason;
  FUZZ_CHECK(ListCaptures(".", -1, -1, 30.0, &listing, &reason));
  ++listings;
  FUZZ_CHECK(listing.frames.size() == 4);
  recorded += listing.recordedFrames;
  for (size_t i = 0; i < listing.frames.size(); ++i) {
    const CapturedFrame& frame = listing.frames[i];
    FUZZ_CHECK(i == 0 || frame.number > listing.frames[i - 1].number);
    FUZZ_CHECK(std::isfinite(frame.seconds));
    // A recorded time keeps the log's text; an interpolated one is written out.
    FUZZ_CHECK(frame.recorded || (frame.timeText.size() == 12 && frame.timeText[2] == ':' && frame.timeText[5] == ':' &&
                                  frame.timeText[8] == '.'));
  }
  return 0;
}
