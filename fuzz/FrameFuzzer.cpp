// Frames as the frame receiver hands them over, any header: the bitmap header's width, height
// and bit count come from the input, the palette and pixels too, and the pixel block is as
// big as the header says. The frame event must read only what the block holds (AddressSanitizer) and
// do no undefined arithmetic on the header (UndefinedBehaviorSanitizer).
#include "FuzzSupport.h"

#include "processing/FrameProcessor.h"
#include "scanner/Scanner.h"
#include "display/Display.h"
#include "support/RecordingControls.h"

#include <cstring>
#include <memory>
#include <vector>

namespace {

long framesDelivered = 0;
long framesTransferred = 0;
RecordingControls* controls = nullptr;
std::vector<unsigned char>* buffer = nullptr;

void Report() {
  std::fprintf(stderr, "frames delivered: %ld, transferred in full: %ld\n", framesDelivered, framesTransferred);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  MakeViewerObjects();
  fuzz::QuietConsole();
  controls = new RecordingControls;
  buffer = new std::vector<unsigned char>(kDisplayBufferBytes);
  controlHost.m_DisplayBuffer = buffer->data();
  controlHost.m_FrameProcessor = frameProcessor;
  frameProcessor->m_SaveFrames = false;
  frameProcessor->m_DetectVessels = false;
  atexit(Report);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Reader in(data, size);
  BITMAPINFOHEADER header{};
  header.biSize = in.Take<uint32_t>();
  header.biWidth = in.Take<int32_t>();
  header.biHeight = in.Take<int32_t>();
  header.biBitCount = in.Take<uint16_t>();
  const uint8_t flags = in.Take<uint8_t>();
  // The pixel block exactly as big as the header says (the receiver hands over no other size);
  // a header that no block of at most 32 MiB can back comes without pixels.
  const long long rows = header.biHeight < 0 ? -static_cast<long long>(header.biHeight) : header.biHeight;
  // 8-bit rows follow each other every width bytes; other depths use the bitmap stride of
  // whole 4-byte words.
  const long long rowBytes = header.biBitCount == 8 ? static_cast<long long>(header.biWidth)
                                                    : (static_cast<long long>(header.biWidth) * header.biBitCount + 31) / 32 * 4;
  const bool backed = rowBytes > 0 && rows > 0 && rowBytes <= (32ll << 20) && rows <= (32ll << 20) &&
                      rowBytes * rows <= (32ll << 20) && !(flags & 4);
  const size_t blockSize = backed ? static_cast<size_t>(rowBytes * rows) : 0;

  std::vector<unsigned char> info(40 + 256 * 4);
  std::memcpy(info.data(), &header, 40);
  for (size_t k = 0; k < 256 * 4; ++k) info[40 + k] = in.RestSize() ? in.Rest()[k % in.RestSize()] : static_cast<unsigned char>(k);
  std::unique_ptr<unsigned char[]> bits(new unsigned char[blockSize ? blockSize : 1]);
  for (size_t i = 0; i < blockSize; ++i) bits[i] = in.RestSize() ? in.Rest()[(i * 7) % in.RestSize()] : 0;

  controls->receiver->Answer(DISPID_GetFrameBitmapInfo, VARIANT::Long((flags & 2) ? 0 : reinterpret_cast<long>(info.data())));
  controls->receiver->Answer(DISPID_GetFrameBits, VARIANT::Long(backed ? reinterpret_cast<long>(bits.get()) : 0));
  controls->receiver->Answer(DISPID_GetFrameAcquisitionTime, VARIANT::Text("12:00:00.000"));
  controls->calls.clear();
  controlHost.OnFrameArrived();
  FUZZ_CHECK(!controls->calls.empty() && controls->calls.back().ToString() == "receiver 4()");  // FrameDone, always
  ++framesDelivered;
  if (frameProcessor->FramePixelsStored()) ++framesTransferred;
  return 0;
}
