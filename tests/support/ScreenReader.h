// Reads the viewer's overlay text off a screenshot: glyph by glyph against the font as GLUT
// draws it (read back by quillon_glyph_dump on the same display). Text is lit where all three
// channels are near white; each 9-pixel cell must match a glyph exactly.
#pragma once

#include "support/Viewer.h"

#include <map>
#include <sstream>
#include <string>

namespace e2e {

class ScreenReader {
 public:
  // Loads the glyphs drawn on display; Height() is 0 when that failed.
  explicit ScreenReader(const std::string& display) {
    std::istringstream in(Shell("DISPLAY=" + display + " " QUILLON_GLYPH_DUMP));
    if (!(in >> m_Height)) m_Height = 0;
    for (int code = 32; code <= 127 && m_Height > 0; ++code) {
      std::string bits, row;
      for (int y = 0; y < m_Height && in >> row; ++y) bits += row;
      m_Glyphs[bits] = code == 127 ? "\xE2\x80\x94" : std::string(1, static_cast<char>(code));
    }
  }
  int Height() const { return m_Height; }

  // The line whose first cell's top left is (x, y), each glyph pixel scale x scale screen
  // pixels: cells are read until one matches no glyph (or the screen ends); trailing blanks go.
  std::string Line(const Screenshot& shot, int x, int y, int scale = 1) const {
    std::string text;
    for (int cell = x; cell + 9 * scale <= shot.width && y + m_Height * scale <= shot.height; cell += 9 * scale) {
      std::string bits;
      for (int row = 0; row < m_Height; ++row)
        for (int column = 0; column < 9; ++column) {
          const Rgb p = shot.At(cell + column * scale, y + row * scale);
          bits += p.r >= 200 && p.g >= 200 && p.b >= 200 ? '1' : '0';
        }
      const auto found = m_Glyphs.find(bits);
      if (found == m_Glyphs.end()) break;
      text += found->second;
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
  }

 private:
  int m_Height = 0;
  std::map<std::string, std::string> m_Glyphs;
};

}  // namespace e2e
