#include "display/ScreenText.h"

#include <GL/freeglut.h>

#include <algorithm>
#include <cstring>

namespace {

const int kGlyphs = GlyphTable::kEmDash - GlyphTable::kFirst + 1;
// Capture layout: 32 glyphs a row in cells of 12 x 24 pixels, the baseline 7 pixels up.
const int kCellWidth = 12;
const int kCellHeight = 24;
const int kBaseline = 7;
const int kPerRow = 32;

}  // namespace

const unsigned char* GlyphTable::Glyph(int code) const {
  if (code < kFirst || code > kEmDash) code = '?';
  return pixels.data() + static_cast<size_t>(code - kFirst) * kWidth * height;
}

bool CaptureGlyphs(GlyphTable* table) {
  void* const font = GLUT_BITMAP_9_BY_15;
  const int rows = (kGlyphs + kPerRow - 1) / kPerRow;
  const int width = kPerRow * kCellWidth, height = rows * kCellHeight;

  glMatrixMode(GL_PROJECTION);
  glPushMatrix();
  glLoadIdentity();
  glOrtho(0, width, 0, height, -1, 1);
  glMatrixMode(GL_MODELVIEW);
  glPushMatrix();
  glLoadIdentity();
  glPushAttrib(GL_ENABLE_BIT | GL_VIEWPORT_BIT | GL_COLOR_BUFFER_BIT | GL_CURRENT_BIT | GL_PIXEL_MODE_BIT);
  glViewport(0, 0, width, height);
  glDisable(GL_TEXTURE_2D);  // bitmap fragments would take the frame's texture
  glDisable(GL_BLEND);
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  glColor3f(1, 1, 1);
  for (int i = 0; i + GlyphTable::kFirst < GlyphTable::kEmDash; ++i) {
    glRasterPos2i((i % kPerRow) * kCellWidth, (i / kPerRow) * kCellHeight + kBaseline);
    glutBitmapCharacter(font, GlyphTable::kFirst + i);
  }
  std::vector<unsigned char> read(static_cast<size_t>(width) * height);
  glReadBuffer(GL_BACK);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, width, height, GL_RED, GL_UNSIGNED_BYTE, read.data());
  glPopAttrib();
  glMatrixMode(GL_PROJECTION);
  glPopMatrix();
  glMatrixMode(GL_MODELVIEW);
  glPopMatrix();

  // Lit rows relative to the baseline, over every glyph: the font's extent.
  int top = -1, bottom = kCellHeight;  // cell rows, counted up from the cell's bottom
  for (int i = 0; i + GlyphTable::kFirst < GlyphTable::kEmDash; ++i)
    for (int y = 0; y < kCellHeight; ++y)
      for (int x = 0; x < GlyphTable::kWidth; ++x) {
        const int px = (i % kPerRow) * kCellWidth + x, py = (i / kPerRow) * kCellHeight + y;
        if (read[static_cast<size_t>(py) * width + px] > 127) {
          top = std::max(top, y);
          bottom = std::min(bottom, y);
        }
      }
  if (top < 0) return false;
  // A line is at least the font's own height, the glyphs centred in it.
  const int lit = top - bottom + 1;
  const int glyphHeight = std::max(lit, glutBitmapHeight(font));
  const int above = (glyphHeight - lit) / 2;
  table->height = glyphHeight;
  table->pixels.assign(static_cast<size_t>(kGlyphs) * GlyphTable::kWidth * glyphHeight, 0);
  for (int i = 0; i + GlyphTable::kFirst < GlyphTable::kEmDash; ++i) {
    unsigned char* glyph = table->pixels.data() + static_cast<size_t>(i) * GlyphTable::kWidth * glyphHeight;
    for (int row = 0; row < lit; ++row)
      for (int x = 0; x < GlyphTable::kWidth; ++x) {
        const int px = (i % kPerRow) * kCellWidth + x, py = (i / kPerRow) * kCellHeight + top - row;
        glyph[(above + row) * GlyphTable::kWidth + x] = read[static_cast<size_t>(py) * width + px] > 127;
      }
  }
  // The em dash: a bar across the whole cell, as high as the hyphen's.
  const unsigned char* hyphen = table->Glyph('-');
  unsigned char* dash = table->pixels.data() + static_cast<size_t>(kGlyphs - 1) * GlyphTable::kWidth * glyphHeight;
  for (int row = 0; row < glyphHeight; ++row) {
    bool lit = false;
    for (int x = 0; x < GlyphTable::kWidth; ++x) lit = lit || hyphen[row * GlyphTable::kWidth + x];
    for (int x = 0; x < GlyphTable::kWidth; ++x) dash[row * GlyphTable::kWidth + x] = lit;
  }
  return true;
}

std::vector<int> GlyphCodes(const std::string& text) {
  std::vector<int> codes;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      codes.push_back(c >= GlyphTable::kFirst && c < GlyphTable::kEmDash ? c : '?');
    } else if (text.compare(i, 3, "\xE2\x80\x94") == 0) {
      codes.push_back(GlyphTable::kEmDash);
      i += 2;
    } else {
      // One '?' per character: skip its continuation bytes.
      codes.push_back('?');
      while (i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) ++i;
    }
  }
  return codes;
}

TextImage LayOutText(const GlyphTable& glyphs, const std::string& text, const TextStyle& style) {
  std::vector<std::vector<int>> lines;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    lines.push_back(GlyphCodes(text.substr(start, end == std::string::npos ? std::string::npos : end - start)));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  size_t longest = 0;
  for (const std::vector<int>& line : lines) longest = std::max(longest, line.size());
  TextImage image;
  image.width = static_cast<int>(longest) * GlyphTable::kWidth + 2 * style.padding;
  image.height = static_cast<int>(lines.size()) * glyphs.height + 2 * style.padding;
  image.rgba.resize(static_cast<size_t>(image.width) * image.height * 4);
  for (size_t i = 0; i < image.rgba.size(); i += 4) std::memcpy(&image.rgba[i], style.background, 4);
  for (size_t l = 0; l < lines.size(); ++l)
    for (size_t k = 0; k < lines[l].size(); ++k) {
      const unsigned char* glyph = glyphs.Glyph(lines[l][k]);
      const int x0 = style.padding + static_cast<int>(k) * GlyphTable::kWidth;
      const int y0 = style.padding + static_cast<int>(l) * glyphs.height;
      for (int y = 0; y < glyphs.height; ++y)
        for (int x = 0; x < GlyphTable::kWidth; ++x)
          if (glyph[y * GlyphTable::kWidth + x])
            std::memcpy(&image.rgba[4 * (static_cast<size_t>(y0 + y) * image.width + x0 + x)], style.text, 4);
    }
  return image;
}

TextQuad::~TextQuad() {
  // The context is gone at exit; GL frees the texture with it.
}

void TextQuad::Set(const GlyphTable& glyphs, const std::string& text, const TextStyle& style) {
  if (text == m_Text && m_Width > 0) return;
  m_Text = text;
  m_Image = LayOutText(glyphs, text, style);
  m_Opaque = style.background[3] == 255 && style.text[3] == 255;
  m_Changed = true;
}

void TextQuad::Draw(int x, int y, int scale) {
  if (m_Changed) {
    if (m_Texture == 0) glGenTextures(1, &m_Texture);
    glBindTexture(GL_TEXTURE_2D, m_Texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, m_Image.width, m_Image.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 m_Image.rgba.data());
    m_Width = m_Image.width;
    m_Height = m_Image.height;
    m_Changed = false;
    ++m_Uploads;
  } else {
    glBindTexture(GL_TEXTURE_2D, m_Texture);
  }
  if (m_Width == 0) return;
  const int right = x + m_Width * scale, bottom = y + m_Height * scale;
  glEnable(GL_TEXTURE_2D);
  // Blending costs a read of every pixel under the quad: only for a see-through block.
  if (m_Opaque) {
    glDisable(GL_BLEND);
  } else {
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  }
  glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
  glBegin(GL_QUADS);
  glTexCoord2i(0, 0);
  glVertex2i(x, y);
  glTexCoord2i(1, 0);
  glVertex2i(right, y);
  glTexCoord2i(1, 1);
  glVertex2i(right, bottom);
  glTexCoord2i(0, 1);
  glVertex2i(x, bottom);
  glEnd();
  glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_BLEND);
  glDisable(GL_BLEND);
  glBindTexture(GL_TEXTURE_2D, 0);
}
