#include "sources/FrameForms.h"

#include "platform/Settings.h"
#include "platform/Win32.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <set>

namespace FrameForm {

void WriteHeader(unsigned char* info, int bitCount, FrameSpacing spacing) {
  BITMAPINFOHEADER header{};
  header.biSize = 40;
  header.biWidth = kFrameWidth;
  header.biHeight = -kFrameHeight;  // top-down: the first stored row is the skin
  header.biPlanes = 1;
  header.biBitCount = static_cast<uint16_t>(bitCount);
  header.biSizeImage = static_cast<uint32_t>(bitCount == 24 ? kRowBytes24 * kFrameHeight : kFrameWidth * kFrameHeight);
  SetBitmapSpacing(&header, spacing);
  header.biClrUsed = header.biClrImportant = bitCount == 8 ? 256 : 0;
  std::memcpy(info, &header, sizeof header);
}

void PrepareGray8(SourceFrame* frame) {
  frame->info.resize(kInfoBytes8);
  frame->bits.resize(static_cast<size_t>(kFrameWidth) * kFrameHeight);
  WriteHeader(frame->info.data(), 8, FrameSpacing{});
  RGBQUAD* palette = reinterpret_cast<RGBQUAD*>(frame->info.data() + 40);
  for (int k = 0; k < 256; ++k) palette[k] = RGBQUAD{static_cast<uint8_t>(k), static_cast<uint8_t>(k), static_cast<uint8_t>(k), 0};
}

void PrepareRgb24(SourceFrame* frame) {
  frame->info.resize(kInfoBytes24);
  frame->bits.resize(static_cast<size_t>(kRowBytes24) * kFrameHeight);
  WriteHeader(frame->info.data(), 24, FrameSpacing{});
}

void SetSpacing(SourceFrame* frame, FrameSpacing spacing) {
  if (frame->info.size() < sizeof(BITMAPINFOHEADER)) return;
  BITMAPINFOHEADER header;
  std::memcpy(&header, frame->info.data(), sizeof header);
  SetBitmapSpacing(&header, spacing);
  std::memcpy(frame->info.data(), &header, sizeof header);
}

FrameSpacing BufferSpacing(FrameSpacing source, double scale) {
  if (!source.Known() || !(scale > 0.0)) return FrameSpacing{};
  return FrameSpacing{source.x / scale, source.y / scale};
}

FrameSpacing GivenSpacing(double x, double y, FrameSpacing setting) {
  const bool usable = std::isfinite(x) && std::isfinite(y) && x > 0.0 && y > 0.0 && !(x == 1.0 && y == 1.0);
  return usable ? FrameSpacing{x, y} : setting;
}

std::string SpacingGivenText(double x, double y, const std::string& who) {
  if (!(x > 0.0) && !(y > 0.0)) return who + " gives none";
  char text[96];
  snprintf(text, sizeof text, " gives %g x %g mm", x, y);
  return who + text;
}

FrameSpacing SpacingSetting() {
  const std::string value = GetSettingString("QUILLON_SPACING");
  if (value.empty()) return FrameSpacing{};
  const char* text = value.c_str();
  char* end = nullptr;
  const double x = std::strtod(text, &end);
  double y = 0.0;
  bool read = end != text && *end == ',';
  if (read) {
    const char* second = end + 1;
    y = std::strtod(second, &end);
    read = end != second && *end == '\0';
  }
  if (read && std::isfinite(x) && std::isfinite(y) && x > 0.0 && y > 0.0) return FrameSpacing{x, y};
  // Said once per value: every source that starts reads it again.
  static std::mutex reportedMutex;
  static std::set<std::string>* reported = new std::set<std::string>;  // lives until the end
  std::lock_guard<std::mutex> lock(reportedMutex);
  if (reported->insert(value).second)
    std::cout << "Setting QUILLON_SPACING=" << value
              << " rejected: it takes x,y, mm per pixel across and down, both above 0 (e.g. 0.2,0.2); "
                 "unknown spacing stays unknown"
              << std::endl;
  return FrameSpacing{};
}

}  // namespace FrameForm

using namespace FrameForm;

void ImageFitter::MakeTables(int width, int height) {
  m_Width = width;
  m_Height = height;
  m_Scale = std::min(static_cast<double>(kShownRows) / height, static_cast<double>(kShownColumns) / width);
  const int rows = std::clamp(static_cast<int>(std::lround(height * m_Scale)), 1, kShownRows);
  const int columns = std::clamp(static_cast<int>(std::lround(width * m_Scale)), 1, kShownColumns);
  m_FirstColumn = (kShownColumns - columns) / 2;
  // Output pixel centres mapped back into the image, clamped at its edges.
  auto taps = [this](int count, int size) {
    std::vector<Tap> result(count);
    for (int i = 0; i < count; ++i) {
      const double at = std::clamp((i + 0.5) / m_Scale - 0.5, 0.0, static_cast<double>(size - 1));
      int first = static_cast<int>(at);
      int weight = static_cast<int>(std::lround((at - first) * 256));
      if (weight == 256) {
        ++first;
        weight = 0;
      }
      result[i] = Tap{first, std::min(first + 1, size - 1), weight};
    }
    return result;
  };
  m_Rows = taps(rows, height);
  m_Columns = taps(columns, width);
  m_Line.resize(static_cast<size_t>(width) * 3);
}

bool ImageFitter::Fit(const unsigned char* image, int width, int height, int components, long rowBytes, SourceFrame* frame) {
  if (!image || width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) return false;
  if (components != 1 && components != 3) return false;
  if (rowBytes < static_cast<long>(width) * components) return false;
  if (width != m_Width || height != m_Height) MakeTables(width, height);

  const bool gray = components == 1;
  if (gray)
    PrepareGray8(frame);
  else
    PrepareRgb24(frame);
  const long frameRowBytes = gray ? kFrameWidth : kRowBytes24;
  const size_t pixelBytes = gray ? 1 : 3;
  unsigned char* bits = frame->bits.data();
  const size_t lineValues = static_cast<size_t>(width) * components;
  const size_t left = (kFirstShownColumn + m_FirstColumn) * pixelBytes;
  const size_t covered = m_Columns.size() * pixelBytes;

  for (int row = 0; row < kFrameHeight; ++row) {
    unsigned char* target = bits + row * frameRowBytes;
    if (row >= static_cast<int>(m_Rows.size())) {
      std::memset(target, 0, frameRowBytes);
      continue;
    }
    std::memset(target, 0, left);
    std::memset(target + left + covered, 0, frameRowBytes - left - covered);
    // Blend the two source rows first (x256), then each output pixel from two columns.
    const Tap& r = m_Rows[row];
    const unsigned char* above = image + r.first * rowBytes;
    const unsigned char* below = image + r.second * rowBytes;
    const int w1 = r.weight, w0 = 256 - w1;
    for (size_t i = 0; i < lineValues; ++i) m_Line[i] = static_cast<uint16_t>(above[i] * w0 + below[i] * w1);
    unsigned char* out = target + left;
    if (gray) {
      for (const Tap& c : m_Columns) {
        const uint32_t value = m_Line[c.first] * static_cast<uint32_t>(256 - c.weight) + m_Line[c.second] * static_cast<uint32_t>(c.weight);
        *out++ = static_cast<unsigned char>((value + 32768) >> 16);
      }
    } else {
      for (const Tap& c : m_Columns) {
        const uint16_t* a = &m_Line[3 * static_cast<size_t>(c.first)];
        const uint16_t* b = &m_Line[3 * static_cast<size_t>(c.second)];
        const uint32_t v0 = 256 - c.weight, v1 = c.weight;
        // Image red, green, blue become the bitmap's blue, green, red order.
        out[2] = static_cast<unsigned char>((a[0] * v0 + b[0] * v1 + 32768) >> 16);
        out[1] = static_cast<unsigned char>((a[1] * v0 + b[1] * v1 + 32768) >> 16);
        out[0] = static_cast<unsigned char>((a[2] * v0 + b[2] * v1 + 32768) >> 16);
        out += 3;
      }
    }
  }
  return true;
}
