// The vessel detection's image steps on 0/1 masks, computed directly on the pixel buffers:
// binary erosion and dilation with a structuring element, 4-connected labelling ordered by
// size, and the linear stretch to 0..255 of the gray writes. Each gives, pixel for pixel, what
// the corresponding ITK filter gives (BinaryErodeImageFilter, BinaryDilateImageFilter,
// ConnectedComponentImageFilter + RelabelComponentImageFilter, RescaleIntensityImageFilter);
// the ITK filters stay the reference the tests compare against. The filters spend most of
// their time in general neighbourhood iteration and thread hand-offs; here a cycle is a few
// passes over 512 x 512 bytes.
#pragma once

#include <itkBinaryBallStructuringElement.h>

#include <cstdint>
#include <vector>

namespace morphology {

// A structuring element as, per kernel row dy, the one run of columns [first, last] it covers.
struct KernelRow {
  int dy, first, last;
};
typedef std::vector<KernelRow> Kernel;

// The active pixels of ITK's ball; false when a row of it is not one run (never for a ball).
bool KernelOf(const itk::BinaryBallStructuringElement<unsigned char, 2>& ball, Kernel* kernel);

// Erosion of the pixels equal to 1, the outside of the image counting as foreground (ITK's
// default): a 1 becomes 0 when the kernel placed on it covers a pixel that is not 1. in and out
// are width x height, rows one after another; they must not overlap.
void Erode(const uint8_t* in, uint8_t* out, int width, int height, const Kernel& kernel);
// Dilation of the pixels equal to 1: every pixel under the kernel placed on a 1 becomes 1, the
// others keep their value.
void Dilate(const uint8_t* in, uint8_t* out, int width, int height, const Kernel& kernel);

// Labels the 4-connected regions of non-zero pixels 1..N by decreasing size, equal sizes in the
// order in which their first pixels come in the image; background 0. Returns N.
unsigned long LabelBySize(const uint8_t* in, unsigned int* labels, int width, int height);

// The 8-bit stretch of a value range [minimum, maximum] to 0..255, as ITK's rescale computes
// it: value -> table[value - minimum].
std::vector<uint8_t> StretchTable(unsigned long minimum, unsigned long maximum);

}  // namespace morphology
