// The JPEG-LS stream of one DICOM frame, decoded by CharLS. GDCM's JPEG-LS codec returns before
// freeing its buffer when a frame fails to decode; here the decoder and the buffer are released on
// every path.
#pragma once

#include <cstddef>
#include <string>

// Decodes a stream of exactly width x height pixels of `components` components and a sample
// precision that fits `bytes` into interleaved samples (16-bit ones in native byte order), rows
// top first, whatever the stream's interleave mode. The stream's header is checked against the
// file's before anything is decoded. False with the fault otherwise, or when the data does not
// decode.
bool DecodeJpegLs(const unsigned char* data, size_t size, int width, int height, int components, int bytes,
                  unsigned char* out, std::string* fault);
