// IMAGE pixels the fitter cannot take as they are (scalars wider than a byte, signed ones, four
// components) turned into 8-bit gray or RGB: signed scalars by their magnitude |v| (RF samples
// show their amplitude, not their sign), every scalar of a wider or signed type through a window
// [min, max] mapped to 0..255 (clamped), a fourth component (alpha) dropped. The window is the
// setting's, or the range of the first image converted, kept from then on.
#pragma once

#include "sources/openigtlink/IgtlWire.h"

#include <string>
#include <vector>

class PixelWindow {
 public:
  // A window "min,max" (min < max); empty: taken from the first image. False for text that is
  // not such a window (then the first image's range is used).
  bool SetWindow(const std::string& text);
  // True when image is shown as it is (uint8 with 1 or 3 components).
  static bool Direct(const igtlwire::ImageView& image);
  // The image as 8-bit pixels of 1 or 3 components into out (image.pixels and components are
  // changed to point there); what was chosen is put in said the first time (empty after).
  void Convert(igtlwire::ImageView* image, std::vector<unsigned char>* out, std::string* said);
  bool HasWindow() const { return m_Known; }
  double Low() const { return m_Low; }
  double High() const { return m_High; }

 private:
  bool m_Known = false;
  bool m_FromSetting = false;
  bool m_Said = false;
  double m_Low = 0, m_High = 0;
};
