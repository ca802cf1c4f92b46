/*
 * Unpacks an RLE frame whose samples are split into byte planes, one segment per byte of each
 * sample. Each segment is expanded in turn and its bytes are scattered into out at a fixed stride,
 * so the interleaved samples are complete once the last segment is done.
 */
#include "sources/dicom/RleFrames.h"

#include <cstdint>
#include <cstring>

namespace {

uint32_t Little32(const unsigned char* p) { return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]; }

}  // namespace

bool DecodeRle(const unsigned char* data, size_t size, size_t pixels, int samples, int bytesPerSample, unsigned char* out,
               std::string* fault) {
  // Three segments for 8-bit colour, two for 16-bit gray.
  const int segments = samples * bytesPerSample;
  if (size < 64 || Little32(data) != static_cast<uint32_t>(segments)) {
    *fault = "RLE header does not name " + std::to_string(segments) + " segments";
    return false;
  }
  const size_t stride = static_cast<size_t>(segments);
  // Clearing first keeps whatever a failed segment does not reach at 0.
  std::memset(out, 0, pixels * stride);
  for (int segment = 0; segment < segments; ++segment) {
    const size_t begin = Little32(data + 4 + 4 * segment);
    // A segment ends where the next begins; the last one ends with the data.
    const size_t end = segment + 1 < segments ? Little32(data + 8 + 4 * segment) : size;
    if (begin < 64 || begin > end || end > size) {
      *fault = "RLE segment " + std::to_string(segment) + " outside its frame";
      return false;
    }
    // Segments run from the most significant byte of the first sample; samples are stored in the
    // machine's (little-endian) order, so byte b of a sample goes to offset bytes - 1 - b.
    const int sample = segment / bytesPerSample;
    // For 16-bit gray, segment 0 fills byte 1 of each sample and segment 1 fills byte 0.
    const int byte = bytesPerSample - 1 - segment % bytesPerSample;
    unsigned char* target = out + static_cast<size_t>(sample) * bytesPerSample + byte;
    size_t at = begin, written = 0;
    // Stops once the plane is full, so padding left at a segment's end is ignored.
    while (written < pixels && at < end) {
      const int code = static_cast<signed char>(data[at++]);
      if (code >= 0) {
        size_t count = static_cast<size_t>(code) + 1;
        // A run that would overrun the segment or the plane is dropped whole, and the count check
        // below reports it. Code 2 copies the next 3 bytes.
        if (count > end - at || count > pixels - written) break;
        for (; count > 0; --count) target[stride * written++] = data[at++];
      } else if (code != -128) {
        // Code -2 repeats the next byte 3 times and -127 repeats it 128 times; -128 does nothing.
        size_t count = static_cast<size_t>(1 - code);
        if (at >= end || count > pixels - written) break;
        const unsigned char value = data[at++];
        for (; count > 0; --count) target[stride * written++] = value;
      }
    }
    if (written < pixels) {
      *fault = "RLE segment " + std::to_string(segment) + " ends after " + std::to_string(written) + " of " +
               std::to_string(pixels) + " samples";
      return false;
    }
  }
  return true;
}
