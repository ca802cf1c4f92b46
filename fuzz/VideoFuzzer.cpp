// Video files from any bytes, opened and decoded as the video replay source does (FFmpeg's
// probing, demuxing, decoding and the conversion to gray or red, green, blue), up to eight
// frames: every frame has a playable size and its pixels are read to the last one, so a
// conversion that left them short or wrote past them shows. The seeds are small clips of odd
// sizes, where row lengths end off the conversion's vector blocks, made by ffmpeg:
//   ffmpeg -f lavfi -i testsrc2=size=8x6 -frames:v 2 -vf format=rgb24,crop=7:5:0:0,format=nv12 -c:v rawvideo odd-nv12.nut
// (and the same for yuvj422p in .mkv, rgb24 in .nut, gray and yuv420p with ffv1 in .mkv, 234 x 2 and
// 34 x 6 H.264 in .mp4, 233 x 3 yuv420p in .y4m), and a y4m of width 0.
#include "FuzzSupport.h"

#include "sources/replay/Recording.h"
#include "sources/video/VideoInput.h"

#include <vector>

namespace {

long opened = 0, framesRead = 0;

void Report() { std::fprintf(stderr, "videos opened: %ld, frames read: %ld\n", opened, framesRead); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietConsole();
  atexit(Report);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InScratchFolder scratch;
  fuzz::WriteFile("video", data, size);
  VideoInput input(nullptr);
  std::string reason;
  if (!input.Open({"video", "", ""}, std::chrono::seconds(2), &reason)) {
    FUZZ_CHECK(!reason.empty());
    return 0;
  }
  ++opened;
  for (int frame = 0; frame < 8; ++frame) {
    const VideoInput::Result result = input.Next(std::chrono::seconds(2), &reason);
    if (result == VideoInput::Result::kEnd) break;
    if (result == VideoInput::Result::kFailed) {
      FUZZ_CHECK(!reason.empty());
      if (input.TimedOut()) break;
      continue;
    }
    ++framesRead;
    FUZZ_CHECK(input.Width() >= 1 && input.Width() <= kMaxRecordedSide && input.Height() >= 1 &&
               input.Height() <= kMaxRecordedSide);
    FUZZ_CHECK(input.Components() == 1 || input.Components() == 3);
    // Every pixel is copied, as the fitter reads them: AddressSanitizer sees a frame shorter than its size.
    const size_t bytes = static_cast<size_t>(input.Width()) * input.Height() * input.Components();
    static std::vector<unsigned char> shown;
    shown.assign(input.Pixels(), input.Pixels() + bytes);
  }
  return 0;
}
