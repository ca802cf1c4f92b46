// OpenIGTLink messages as they come off the wire: a stream of headers and bodies, framed and
// parsed as the image source does it (header, body size limits, version-2 extended header and
// metadata, IMAGE content), and every image the parser accepts fitted into a frame. The CRC is
// not required, so that the fuzzer reaches the content parser. A parsed image must lie inside
// its content and within the sides the source shows.
#include "FuzzSupport.h"

#include "platform/ItkThreads.h"
#include "sources/FrameForms.h"
#include "sources/SourceDevice.h"
#include "sources/openigtlink/IgtlWire.h"

#include <cstring>

namespace {

using namespace igtlwire;

long messagesFramed = 0;
long imagesShown = 0;

void Report() {
  std::fprintf(stderr, "messages framed: %ld, images shown: %ld\n", messagesFramed, imagesShown);
}

ImageFitter* fitter = nullptr;
SourceFrame* frame = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  UseItkPlatformThreads();
  fuzz::QuietConsole();
  fitter = new ImageFitter;
  frame = new SourceFrame;
  atexit(Report);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t at = 0;
  while (size - at >= kHeaderBytes) {
    MessageHeader header;
    if (!ParseHeader(data + at, &header)) return 0;  // the source drops the connection
    at += kHeaderBytes;
    FUZZ_CHECK(header.bodySize <= kMaxBodyBytes);
    FUZZ_CHECK(header.type.size() <= 12 && header.deviceName.size() <= 20);
    if (header.bodySize > size - at) return 0;  // the rest never comes: a half-read message never shows
    const unsigned char* body = data + at;
    const size_t bodySize = static_cast<size_t>(header.bodySize);
    at += bodySize;
    ++messagesFramed;
    if (header.type != "IMAGE") continue;
    (void)Crc64(body, bodySize);
    size_t offset = 0, contentSize = 0;
    std::string reason;
    if (!ContentOfBody(header, body, &offset, &contentSize, &reason)) {
      FUZZ_CHECK(!reason.empty());
      continue;
    }
    FUZZ_CHECK(offset <= bodySize && contentSize <= bodySize - offset);
    ImageView image;
    if (!ParseImage(body + offset, contentSize, &image, &reason)) {
      FUZZ_CHECK(!reason.empty());
      continue;
    }
    FUZZ_CHECK(image.width >= 1 && image.width <= kMaxImageSide && image.height >= 1 && image.height <= kMaxImageSide);
    FUZZ_CHECK(image.components == 1 || image.components == 3);
    const size_t pixels = static_cast<size_t>(image.width) * image.height * image.components;
    FUZZ_CHECK(image.pixels >= body + offset && image.pixels + pixels <= body + offset + contentSize);
    FUZZ_CHECK(fitter->Fit(image.pixels, image.width, image.height, image.components,
                           static_cast<long>(image.width) * image.components, frame));
    ++imagesShown;
  }
  return 0;
}
