/*
 * Decodes raw image scalars into doubles and maps them to 8-bit gray or RGB. Convert reads each
 * scalar through Scalar, applies the window and redirects the image view to the caller's buffer.
 * The window persists in the object: SetWindow may fix it beforehand, otherwise the first image of
 * a type other than 3 does, and later images reuse it.
 */
#include "sources/openigtlink/PixelWindow.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// One scalar of the wire as a double, by its type and byte order; signed ones as |v|.
double Scalar(const unsigned char* p, int type, int bytes, bool bigEndian) {
  uint64_t bits = 0;
  // Takes the most significant byte first: bytes 12 34 (hex) give 0x1234 when big-endian and
  // 0x3412 otherwise.
  for (int i = 0; i < bytes; ++i) bits |= uint64_t{p[bigEndian ? i : bytes - 1 - i]} << (8 * (bytes - 1 - i));
  switch (type) {
    // The narrowing cast restores the sign (0xFF becomes -1, so 1). Widening to double before fabs
    // lets -128 become 128, which int8_t cannot hold.
    case 2: return std::fabs(static_cast<double>(static_cast<int8_t>(bits)));
    case 3: return static_cast<double>(bits);
    case 4: return std::fabs(static_cast<double>(static_cast<int16_t>(bits)));
    case 5: return static_cast<double>(bits);
    case 6: return std::fabs(static_cast<double>(static_cast<int32_t>(bits)));
    case 7: return static_cast<double>(bits);
    case 10: {
      const uint32_t word = static_cast<uint32_t>(bits);
      float f;
      std::memcpy(&f, &word, sizeof f);
      // NaN or infinity counts as 0, so it can neither spoil the window's range nor reach lround.
      return std::isfinite(f) ? f : 0.0;
    }
    case 11: {
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return std::isfinite(d) ? d : 0.0;
    }
  }
  return 0;
}

bool Signed(int type) {
  return type == 2 || type == 4 || type == 6;
}

}  // namespace

bool PixelWindow::SetWindow(const std::string& text) {
  if (text.empty()) return true;
  char* end = nullptr;
  const double low = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != ',') return false;
  const char* second = end + 1;
  const double high = std::strtod(second, &end);
  // Trailing text is refused too. The members are set only after this check, so a refused text
  // leaves the window as it was.
  if (end == second || *end != '\0' || !std::isfinite(low) || !std::isfinite(high) || !(low < high)) return false;
  m_Low = low;
  m_High = high;
  m_Known = m_FromSetting = true;
  return true;
}

bool PixelWindow::Direct(const igtlwire::ImageView& image) {
  return image.scalarType == 3 && (image.components == 1 || image.components == 3);
}

// out is resized before the pixels are read, so it must not be the buffer image->pixels points
// into. Afterwards the view borrows out's memory.
void PixelWindow::Convert(igtlwire::ImageView* image, std::vector<unsigned char>* out, std::string* said) {
  said->clear();
  const int kept = image->components == 4 ? 3 : image->components;
  const size_t pixels = static_cast<size_t>(image->width) * image->height;
  // step spans all stored components while the loops visit only the kept ones, so alpha is skipped
  // and never widens the range.
  const int bytes = image->scalarBytes, step = bytes * image->components;
  const bool windowed = image->scalarType != 3;
  out->resize(pixels * kept);
  if (windowed && !m_Known) {
    double low = HUGE_VAL, high = -HUGE_VAL;
    for (size_t i = 0; i < pixels; ++i)
      for (int c = 0; c < kept; ++c) {
        const double v = Scalar(image->pixels + i * step + c * bytes, image->scalarType, bytes, image->bigEndian);
        low = std::min(low, v);
        high = std::max(high, v);
      }
    if (!(high > low)) high = low + 1;  // a flat image: its value black, not a division by zero
    m_Low = low;
    m_High = high;
    m_Known = true;
  }
  // For a window of 100 to 610 the gain is 0.5: 301 gives 100.5, stored as 101.
  const double gain = windowed ? 255.0 / (m_High - m_Low) : 1.0, offset = windowed ? m_Low : 0.0;
  unsigned char* to = out->data();
  for (size_t i = 0; i < pixels; ++i)
    for (int c = 0; c < kept; ++c) {
      const double v = (Scalar(image->pixels + i * step + c * bytes, image->scalarType, bytes, image->bigEndian) - offset) * gain;
      *to++ = static_cast<unsigned char>(v <= 0 ? 0 : v >= 255 ? 255 : std::lround(v));
    }
  if (!m_Said) {
    m_Said = true;
    char line[320];
    const char* type = igtlwire::ScalarTypeName(image->scalarType);
    std::string what = std::string(type) + (image->components == 4 ? " with 4 components" : "");
    if (windowed)
      snprintf(line, sizeof line, "OpenIGTLink source: %s images shown through the window %g to %g (%s)%s%s",
               what.c_str(), m_Low, m_High,
               m_FromSetting ? "QUILLON_IGTL_WINDOW" : "the first image's range; QUILLON_IGTL_WINDOW=min,max sets it",
               Signed(image->scalarType) ? ", signed values as their magnitude" : "",
               image->components == 4 ? ", the fourth component (alpha) dropped" : "");
    else
      snprintf(line, sizeof line, "OpenIGTLink source: %s images shown as RGB, the fourth component (alpha) dropped",
               what.c_str());
    *said = line;
  }
  // Changed last, because the loops and the message need the original layout.
  image->pixels = out->data();
  image->components = kept;
  image->scalarType = 3;
  image->scalarBytes = 1;
}
