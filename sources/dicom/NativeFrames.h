// Reading a DICOM file's frames where they lie, so that memory holds one frame, whatever the
// file's size: a file's bytes read at an offset (one pread each for a file opened by path), and
// frames of native (uncompressed) pixel data read with one read of their bytes each.
//
// Native pixel data (DicomStructure.h) holds the frames one after the other, each rows x columns x
// samples x bytes per sample, planar configuration as stored. A frame comes out as GDCM's region
// reader gives it: 16-bit samples in the machine's byte order (a big-endian file's swapped), 8-bit
// ones as they lie, except 8-bit samples kept in the 16-bit words (OW) of a big-endian file,
// whose words' bytes are swapped back to the order the samples were written in (the region
// reader takes them as they lie).
#pragma once

#include "sources/dicom/DicomStructure.h"

#include <cstddef>
#include <istream>
#include <string>
#include <vector>

// A file's bytes by offset: a file descriptor (pread, no shared position) or, for bytes that are
// no file, a seekable stream.
class DicomBytes {
 public:
  explicit DicomBytes(std::istream* stream) : m_Stream(stream) {}
  // Opens path for reading; Valid() tells whether it could (errno says why when not).
  explicit DicomBytes(const std::string& path);
  ~DicomBytes();
  DicomBytes(const DicomBytes&) = delete;
  DicomBytes& operator=(const DicomBytes&) = delete;

  bool Valid() const { return m_Fd >= 0 || m_Stream; }
  // size bytes from offset into into; false when the file has fewer or cannot be read.
  bool ReadAt(long long offset, void* into, size_t size);

 private:
  int m_Fd = -1;
  std::istream* m_Stream = nullptr;
};

// The frames of native pixel data of frameBytes bytes each (the pixel data holds them all: the
// caller checks its length first).
class NativeFrames {
 public:
  // sampleBytes: 1 or 2; bigEndian: the data set's transfer syntax is explicit big endian.
  NativeFrames(DicomBytes* bytes, const DicomNativePixels& pixels, size_t frameBytes, int sampleBytes, bool bigEndian)
      : m_Bytes(bytes), m_Pixels(pixels), m_FrameBytes(frameBytes), m_SampleBytes(sampleBytes), m_BigEndian(bigEndian) {}

  // Frame `frame` into out (frameBytes bytes); false with the fault when it cannot be read.
  bool Read(long frame, char* out, std::string* fault);

 private:
  DicomBytes* m_Bytes;
  DicomNativePixels m_Pixels;
  size_t m_FrameBytes;
  int m_SampleBytes;
  bool m_BigEndian;
  std::vector<char> m_Words;  // one frame's words, 8-bit samples in OW of a big-endian file
};
