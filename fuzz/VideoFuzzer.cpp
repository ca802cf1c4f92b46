// Video files from any bytes, opened and decoded as the video replay source does (FFmpeg's
// probing, demuxing, decoding and the conversion to gray or red, green, blue), up to eight
// frames: every frame has a playable size and its pixels are read to the last one, so a
// conversion that left them short or wrote past them shows. The seeds are small clips of odd
// sizes, whose rows end off the conversion's vector blocks, each made by ffmpeg in the corpus folder:
//   T="ffmpeg -v error -y -f lavfi -i"; crop() { echo "format=rgb24,crop=$1:0:0"; }
//   $T testsrc2=size=8x6 -frames:v 2 -vf $(crop 7:5),format=nv12 -c:v rawvideo -f nut odd-nv12
//   $T testsrc2=size=14x8 -frames:v 2 -vf $(crop 13:7),format=yuvj422p -c:v rawvideo -f matroska odd-yuvj422p
//   $T testsrc2=size=10x10 -frames:v 2 -vf $(crop 9:9) -pix_fmt rgb24 -c:v rawvideo -f nut odd-rgb24
//   $T testsrc2=size=32x4 -frames:v 2 -vf $(crop 31:3),format=gray -c:v ffv1 -f matroska odd-gray-ffv1
//   $T testsrc2=size=66x4 -frames:v 2 -vf $(crop 65:3),format=yuv420p -c:v ffv1 -f matroska odd-yuv420p-ffv1
//   $T testsrc2=size=234x2 -frames:v 2 -pix_fmt yuv420p -c:v libx264 -f mp4 h264-234x2
//   $T testsrc2=size=34x6 -frames:v 3 -pix_fmt yuv420p -c:v libx264 -f mp4 h264-34x6
//   $T testsrc2=size=234x4 -frames:v 1 -vf $(crop 233:3),format=yuv420p -f yuv4mpegpipe odd-233x3-y4m
//   printf 'YUV4MPEG2 W0 H240 F25:1 Ip A1:1 C420jpeg\nFRAME\n' > y4m-width-0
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
