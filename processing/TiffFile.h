// Captured frames as TIFF files, written by libtiff as ITK's TIFF writer writes them.
#pragma once

#include <cstddef>
#include <string>

// Writes width x height pixels of 1 (gray) or 3 (RGB) 8-bit components, rows top to bottom, as
// an uncompressed TIFF, byte for byte the file ITK's TIFF writer makes of such an image (the
// spacing in mm per pixel as the resolution in pixels per inch; one strip up to 1 MiB), but
// without its pipeline and its copy of every row; every write is checked, so a file cut short
// (a full disk) is never reported written. False when the file was not written whole, with the system's reason
// ("No space left on device") or libtiff's; nothing is said on the console.
// When the frame's spacing is known (frameSpacing true), the resolution is in pixels per
// centimetre (10 / mm per pixel), which ITK and libtiff read back as that spacing; otherwise as
// ITK writes the image's spacing (1 mm: 25.4 pixels per inch).
bool WriteTiffFile(const char* path, const unsigned char* pixels, unsigned width, unsigned height,
                   unsigned components, const double spacing[2], std::string* reason, bool frameSpacing = false);

// The gray stretch of StretchGray on plain bytes: the lowest value becomes 0, the highest 255,
// each value as ITK's RescaleIntensityImageFilter maps it, on the active vector path
// (base/VectorPath.h; every path gives the same bytes). in and out do not overlap.
void StretchGrayBytes(const unsigned char* in, unsigned char* out, size_t pixels);
