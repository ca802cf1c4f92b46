/*
 * Reads one uncompressed frame per call from a descriptor or a stream and undoes big-endian word
 * order on the way. NativeFrames::Read turns the frame number into an offset within the pixel data
 * and gets its bytes through DicomBytes::ReadAt. Most frames land straight in the caller's buffer,
 * but 8-bit samples in swapped words pass through m_Words, which calls share, so concurrent Reads
 * on one object would clash.
 */
#include "sources/dicom/NativeFrames.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

// A big-endian file's 16-bit samples are swapped into this machine's order.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "a little-endian machine");

DicomBytes::DicomBytes(const std::string& path) : m_Fd(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}

DicomBytes::~DicomBytes() {
  if (m_Fd >= 0) close(m_Fd);
}

bool DicomBytes::ReadAt(long long offset, void* into, size_t size) {
  if (offset < 0) return false;
  char* at = static_cast<char*>(into);
  if (m_Fd < 0) {
    if (!m_Stream) return false;
    // An earlier read past the end leaves the stream failed, and seekg does nothing until that
    // state is cleared.
    m_Stream->clear();
    m_Stream->seekg(offset);
    return static_cast<bool>(m_Stream->read(at, static_cast<std::streamsize>(size)));
  }
  while (size > 0) {
    const ssize_t got = pread(m_Fd, at, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    // Zero means the file ended before size bytes came; a short read just continues the loop.
    if (got <= 0) return false;
    at += got;
    offset += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

bool NativeFrames::Read(long frame, char* out, std::string* fault) {
  const long long first = static_cast<long long>(m_FrameBytes) * frame;
  if (m_BigEndian && m_SampleBytes == 1 && m_Pixels.words) {
    // Whole words around the frame (a frame of odd size begins or ends inside one), as far as the
    // data has them, each word's two bytes swapped.
    const long long start = first & ~1LL;
    // With 5-byte frames, frame 1 starts at byte 5: start is 4, stop is 10, and the copy skips 1
    // byte.
    const long long stop = std::min((first + static_cast<long long>(m_FrameBytes) + 1) & ~1LL, m_Pixels.length);
    m_Words.resize(static_cast<size_t>(stop - start));
    if (!m_Bytes->ReadAt(m_Pixels.offset + start, m_Words.data(), m_Words.size())) {
      *fault = "read failed";
      return false;
    }
    for (size_t i = 0; i + 1 < m_Words.size(); i += 2) std::swap(m_Words[i], m_Words[i + 1]);
    std::memcpy(out, m_Words.data() + (first - start), m_FrameBytes);
    return true;
  }
  if (!m_Bytes->ReadAt(m_Pixels.offset + first, out, m_FrameBytes)) {
    *fault = "read failed";
    return false;
  }
  if (m_BigEndian && m_SampleBytes == 2) {
    for (size_t i = 0; i + 1 < m_FrameBytes; i += 2) {
      uint16_t word;
      std::memcpy(&word, out + i, 2);
      word = __builtin_bswap16(word);
      std::memcpy(out + i, &word, 2);
    }
  }
  return true;
}
