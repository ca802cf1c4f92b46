// The JPEG 2000 codestream of one DICOM frame, decoded by OpenJPEG from memory. GDCM's JPEG 2000
// codec leaves OpenJPEG's allocations behind when a frame fails to decode, so a replay that loops
// over a damaged frame would grow with every pass; here every path releases what it made.
#pragma once

#include <cstddef>
#include <string>

// Decodes a codestream (not a JP2 file) of exactly width x height pixels of `components`
// components into interleaved samples of `bytes` bytes (16-bit ones in native byte order, signed
// ones as two's complement), rows top first. The codestream's size, component count, sampling,
// precision and tiling are checked against the file's before OpenJPEG allocates anything for
// its pixels. False with the fault otherwise, or when the data does not decode.
bool DecodeJpeg2000(const unsigned char* data, size_t size, int width, int height, int components, int bytes,
                    unsigned char* out, std::string* fault);
