// One DICOM RLE frame decoded here rather than by GDCM's region reader, which asserts (ends the
// process) when a frame's segments do not fill its item exactly, as damaged or padded files have.
#pragma once

#include <cstddef>
#include <string>

// Decodes the RLE frame in data (its 64-byte header of segment offsets, then the segments) into
// pixels * samples samples of bytesPerSample bytes, interleaved (red, green, blue of a pixel
// together), least significant byte first (the order of the machines this runs on). The header must name samples * bytesPerSample
// segments in increasing order within the frame; a segment that ends early leaves the rest of its
// samples 0 and is an error.
bool DecodeRle(const unsigned char* data, size_t size, size_t pixels, int samples, int bytesPerSample, unsigned char* out,
               std::string* fault);
