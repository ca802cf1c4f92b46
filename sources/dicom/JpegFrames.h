// The JPEG stream of one DICOM frame, checked and decoded here rather than by GDCM's region
// reader: that reader ends the process (a failed assertion) on a damaged JPEG frame of a
// multi-frame file, and GDCM's JPEG decoder asserts on some header warnings as well.
#pragma once

#include <cstddef>
#include <string>

struct JpegHeader {
  int frameMarker = 0;  // 0xC0 to 0xC3: baseline, extended, progressive, lossless
  int precision = 0;
  int width = 0, height = 0, components = 0;
};

// Walks the marker segments from the start of image to the first scan's header. False with the
// fault when anything there would make a JPEG decoder warn or guess: bytes between segments, a
// segment past the end, a frame type other than baseline, extended, progressive or lossless
// Huffman, not exactly one frame header, a JFIF version other than 1, an unknown Adobe colour
// transform, a component count other than 1 or 3, or no scan.
bool ReadJpegHeader(const unsigned char* data, size_t size, JpegHeader* header, std::string* fault);

// Decodes an 8-bit baseline, extended or progressive stream with libjpeg into width x height
// pixels of `components` samples (gray, or red, green, blue whatever the stream's colour space),
// rows top first. Damaged data is an error here, never an abort; a stream whose size or
// components differ from those asked for is refused.
bool DecodeJpeg8(const unsigned char* data, size_t size, int width, int height, int components, unsigned char* out,
                 std::string* fault);
