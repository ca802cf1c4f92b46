/*
 * Draws the GLUT font's glyphs once into the back buffer, turns them into a byte table, and from
 * then on lays out text without GLUT. Text goes through GlyphCodes into a mask of lit pixels,
 * which LayOutText colours pixel by pixel and LayOutInk reduces to rectangles. A TextBlock keeps
 * those rectangles and their placed corners, so an unchanged block at an unchanged place is only
 * redrawn. CaptureGlyphs has to succeed before any layout, and drawing needs a current context
 * with a window-pixel projection, such as BeginWindowPixels sets.
 */
#include "display/ScreenText.h"

#include <GL/freeglut.h>

#include <algorithm>
#include <cstring>

namespace {

// 127 - 32 + 1 = 96 slots: 95 codes the font draws and, last, the em dash made by hand.
const int kGlyphs = GlyphTable::kEmDash - GlyphTable::kFirst + 1;
// Capture layout: 32 glyphs a row in cells of 12 x 24 pixels, the baseline 7 pixels up.
const int kCellWidth = 12;
const int kCellHeight = 24;
const int kBaseline = 7;
const int kPerRow = 32;

}  // namespace

// The pointer goes straight into pixels, so it holds only until the table is captured again. With
// a height of 15, 'A' (65) starts at byte 33 * 9 * 15 = 4455.
const unsigned char* GlyphTable::Glyph(int code) const {
  if (code < kFirst || code > kEmDash) code = '?';
  return pixels.data() + static_cast<size_t>(code - kFirst) * kWidth * height;
}

// Works in three passes over the codes: draw each into its own cell, find the lit rows common to
// the whole font, then copy those rows into the table. The table is first written after the check
// that something was lit, so a failure leaves it as it was.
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
  // The pixel mode group holds the read buffer chosen below, and the current group the colour and
  // raster position; glPopAttrib brings them all back.
  glPushAttrib(GL_ENABLE_BIT | GL_VIEWPORT_BIT | GL_COLOR_BUFFER_BIT | GL_CURRENT_BIT | GL_PIXEL_MODE_BIT);
  glViewport(0, 0, width, height);
  glDisable(GL_TEXTURE_2D);  // bitmap fragments would take the frame's texture
  glDisable(GL_BLEND);
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  // Must come before glRasterPos2i, which fixes the colour that the following bitmap is drawn in.
  glColor3f(1, 1, 1);
  for (int i = 0; i + GlyphTable::kFirst < GlyphTable::kEmDash; ++i) {
    // 'A' is glyph 33, so column 1 of row 1: its raster position is (12, 24 + 7 = 31). The 7
    // pixels below the baseline leave room for descenders.
    glRasterPos2i((i % kPerRow) * kCellWidth, (i / kPerRow) * kCellHeight + kBaseline);
    glutBitmapCharacter(font, GlyphTable::kFirst + i);
  }
  std::vector<unsigned char> read(static_cast<size_t>(width) * height);
  glReadBuffer(GL_BACK);
  // Rows without padding between them, so that pixel (px, py) is at py * width + px in read.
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
  // top is still -1 when no pixel was lit.
  if (top < 0) return false;
  // A line is at least the font's own height, the glyphs centred in it.
  const int lit = top - bottom + 1;
  // With 13 lit rows and a font height of 15, one blank row goes above and one below; an odd spare
  // row goes below.
  const int glyphHeight = std::max(lit, glutBitmapHeight(font));
  const int above = (glyphHeight - lit) / 2;
  table->height = glyphHeight;
  table->pixels.assign(static_cast<size_t>(kGlyphs) * GlyphTable::kWidth * glyphHeight, 0);
  for (int i = 0; i + GlyphTable::kFirst < GlyphTable::kEmDash; ++i) {
    unsigned char* glyph = table->pixels.data() + static_cast<size_t>(i) * GlyphTable::kWidth * glyphHeight;
    for (int row = 0; row < lit; ++row)
      for (int x = 0; x < GlyphTable::kWidth; ++x) {
        // GL's rows count upwards and the table's downwards, so row 0 takes cell row top and later
        // rows go down from there.
        const int px = (i % kPerRow) * kCellWidth + x, py = (i / kPerRow) * kCellHeight + top - row;
        glyph[(above + row) * GlyphTable::kWidth + x] = read[static_cast<size_t>(py) * width + px] > 127;
      }
  }
  // The em dash: a bar across the whole cell, as high as the hyphen's.
  const unsigned char* hyphen = table->Glyph('-');
  unsigned char* dash = table->pixels.data() + static_cast<size_t>(kGlyphs - 1) * GlyphTable::kWidth * glyphHeight;
  // A row with any lit hyphen pixel is lit over all 9 columns, so neighbouring dashes join into
  // one line.
  for (int row = 0; row < glyphHeight; ++row) {
    bool lit = false;
    for (int x = 0; x < GlyphTable::kWidth; ++x) lit = lit || hyphen[row * GlyphTable::kWidth + x];
    for (int x = 0; x < GlyphTable::kWidth; ++x) dash[row * GlyphTable::kWidth + x] = lit;
  }
  return true;
}

// Gives one code per character, not per byte: an 'a', an em dash and an accented letter of two
// bytes become 'a', 127 and '?'.
std::vector<int> GlyphCodes(const std::string& text) {
  std::vector<int> codes;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      // Byte 127 is excluded because it is kEmDash in the table and would otherwise show as a
      // dash.
      codes.push_back(c >= GlyphTable::kFirst && c < GlyphTable::kEmDash ? c : '?');
    } else if (text.compare(i, 3, "\xE2\x80\x94") == 0) {
      codes.push_back(GlyphTable::kEmDash);
      // The loop's own increment steps over the third byte.
      i += 2;
    } else {
      // One '?' per character: skip its continuation bytes.
      codes.push_back('?');
      while (i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) ++i;
    }
  }
  return codes;
}

namespace {

// The layout's lit pixels, one byte each (1 lit), rows top down: lines (split at '\n') one
// glyph height apart, padding on every side.
struct LitMask {
  int width = 0, height = 0;
  std::vector<unsigned char> lit;
};

// An empty text still counts as one empty line, and a trailing '\n' adds another. With padding 4
// and glyphs 15 high, "ab\nc" gives a mask of 2 * 9 + 8 = 26 by 2 * 15 + 8 = 38; the space right
// of the shorter line stays 0.
LitMask LayOutMask(const GlyphTable& glyphs, const std::string& text, int padding) {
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
  LitMask mask;
  mask.width = static_cast<int>(longest) * GlyphTable::kWidth + 2 * padding;
  mask.height = static_cast<int>(lines.size()) * glyphs.height + 2 * padding;
  mask.lit.assign(static_cast<size_t>(mask.width) * mask.height, 0);
  for (size_t l = 0; l < lines.size(); ++l)
    for (size_t k = 0; k < lines[l].size(); ++k) {
      const unsigned char* glyph = glyphs.Glyph(lines[l][k]);
      const int x0 = padding + static_cast<int>(k) * GlyphTable::kWidth;
      const int y0 = padding + static_cast<int>(l) * glyphs.height;
      for (int y = 0; y < glyphs.height; ++y)
        for (int x = 0; x < GlyphTable::kWidth; ++x)
          if (glyph[y * GlyphTable::kWidth + x]) mask.lit[static_cast<size_t>(y0 + y) * mask.width + x0 + x] = 1;
    }
  return mask;
}

}  // namespace

TextImage LayOutText(const GlyphTable& glyphs, const std::string& text, const TextStyle& style) {
  const LitMask mask = LayOutMask(glyphs, text, style.padding);
  TextImage image;
  image.width = mask.width;
  image.height = mask.height;
  image.rgba.resize(mask.lit.size() * 4);
  for (size_t i = 0; i < mask.lit.size(); ++i)
    std::memcpy(&image.rgba[4 * i], mask.lit[i] ? style.text : style.background, 4);
  return image;
}

// Scans row by row, matching each run against the rectangles still open from the row above. Rows
// 0110, 0110, 0010 give {1, 0, 3, 2} and {2, 2, 3, 3}: the second row grows the first rectangle,
// and the third has a different run, which starts a new one.
TextInk LayOutInk(const GlyphTable& glyphs, const std::string& text, int padding) {
  const LitMask mask = LayOutMask(glyphs, text, padding);
  TextInk ink;
  ink.width = mask.width;
  ink.height = mask.height;
  // Rectangles still growing: those whose run was in the row above, left to right.
  std::vector<InkRect> open, next;
  for (int y = 0; y < mask.height; ++y) {
    const unsigned char* row = mask.lit.data() + static_cast<size_t>(y) * mask.width;
    next.clear();
    size_t o = 0;  // runs and open rectangles both go left to right
    for (int x = 0; x < mask.width;) {
      if (!row[x]) {
        ++x;
        continue;
      }
      int end = x;
      while (end < mask.width && row[end]) ++end;
      while (o < open.size() && open[o].left < x) ink.rects.push_back(open[o++]);
      // Both edges must match. An open rectangle with the same left but another right is not
      // grown; it is closed by a later run or at the row's end.
      if (o < open.size() && open[o].left == x && open[o].right == end) {
        next.push_back(open[o++]);
        next.back().bottom = y + 1;
      } else {
        next.push_back({x, y, end, y + 1});
      }
      x = end;
    }
    // Whatever no run of this row continued ends here.
    ink.rects.insert(ink.rects.end(), open.begin() + o, open.end());
    open.swap(next);
  }
  // Rectangles that reach the last row have no following row to close them.
  ink.rects.insert(ink.rects.end(), open.begin(), open.end());
  return ink;
}

// Only the text is compared, so a call with the same text keeps the style of the last layout. The
// width test lets a first call with empty text through, as m_Text starts out empty.
void TextBlock::Set(const GlyphTable& glyphs, const std::string& text, const TextStyle& style) {
  if (text == m_Text && m_Ink.width > 0) return;
  m_Text = text;
  m_Style = style;
  m_Ink = LayOutInk(glyphs, text, style.padding);
  // No scale of 1 or more equals 0, so the next Place rebuilds the corners.
  m_PlacedScale = 0;
  ++m_Layouts;
}

// Fills m_Vertices with 8 ints a quad. The viewport's size is part of the key, since the corners
// are cut to it and a resized window needs them anew.
void TextBlock::Place(int x, int y, int scale) {
  GLint viewport[4];
  glGetIntegerv(GL_VIEWPORT, viewport);
  if (scale == m_PlacedScale && x == m_PlacedX && y == m_PlacedY && viewport[2] == m_PlacedWidth &&
      viewport[3] == m_PlacedHeight)
    return;
  // The background first, then the ink over it, in one array. Cut to the viewport here: the
  // renderer's own clipping of a rectangle costs far more than drawing it.
  m_Vertices.clear();
  m_Vertices.reserve((m_Ink.rects.size() + 1) * 8);
  auto quad = [&](int left, int top, int right, int bottom) {
    // A block 26 wide at x = -10 keeps 0 to 16; a quad wholly outside ends with left >= right or
    // top >= bottom and is dropped.
    left = std::max(left, 0);
    top = std::max(top, 0);
    right = std::min(right, static_cast<int>(viewport[2]));
    bottom = std::min(bottom, static_cast<int>(viewport[3]));
    if (left < right && top < bottom) m_Vertices.insert(m_Vertices.end(), {left, top, right, top, right, bottom, left, bottom});
  };
  // If the background is cut away entirely, the array stays empty and the ink is skipped. So in a
  // non-empty array the first 8 ints are the background, which Draw and AddTo rely on.
  quad(x, y, x + Width(scale), y + Height(scale));
  for (size_t i = 0; i < m_Ink.rects.size() && !m_Vertices.empty(); ++i) {
    const InkRect& r = m_Ink.rects[i];
    quad(x + r.left * scale, y + r.top * scale, x + r.right * scale, y + r.bottom * scale);
  }
  m_PlacedX = x;
  m_PlacedY = y;
  m_PlacedScale = scale;
  m_PlacedWidth = viewport[2];
  m_PlacedHeight = viewport[3];
}

namespace {

// Sizes are in ints, two to a vertex, so one quad's 8 ints make 4 vertices. Texturing and blending
// are left off afterwards.
void DrawQuads(const TextStyle& style, const int* backgrounds, size_t backgroundInts, const int* ink, size_t inkInts) {
  if (backgroundInts == 0) return;
  glDisable(GL_TEXTURE_2D);
  // Blending costs a read of every pixel drawn: only for a see-through style.
  if (style.background[3] == 255 && style.text[3] == 255) {
    glDisable(GL_BLEND);
  } else {
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  }
  // Keeps the caller's vertex array pointer and enabled arrays from being changed by the calls
  // below.
  glPushClientAttrib(GL_CLIENT_VERTEX_ARRAY_BIT);
  glEnableClientState(GL_VERTEX_ARRAY);
  // Each in one colour: a colour per vertex would be interpolated over every pixel.
  glColor4ubv(style.background);
  glVertexPointer(2, GL_INT, 0, backgrounds);
  glDrawArrays(GL_QUADS, 0, static_cast<GLsizei>(backgroundInts / 2));
  if (inkInts > 0) {
    glColor4ubv(style.text);
    glVertexPointer(2, GL_INT, 0, ink);
    glDrawArrays(GL_QUADS, 0, static_cast<GLsizei>(inkInts / 2));
  }
  glPopClientAttrib();
  glDisable(GL_BLEND);
}

}  // namespace

void TextBlock::Draw(int x, int y, int scale) {
  if (m_Ink.width == 0) return;
  Place(x, y, scale);
  if (m_Vertices.empty()) return;
  DrawQuads(m_Style, m_Vertices.data(), 8, m_Vertices.data() + 8, m_Vertices.size() - 8);
}

// Splits the placed corners as Draw does, but copies them, so quads stays valid when this block is
// placed again.
void TextBlock::AddTo(int x, int y, int scale, TextQuads* quads) {
  if (m_Ink.width == 0) return;
  Place(x, y, scale);
  if (m_Vertices.empty()) return;
  quads->style = m_Style;
  quads->backgrounds.insert(quads->backgrounds.end(), m_Vertices.begin(), m_Vertices.begin() + 8);
  quads->ink.insert(quads->ink.end(), m_Vertices.begin() + 8, m_Vertices.end());
}

void DrawTextQuads(const TextQuads& quads) {
  DrawQuads(quads.style, quads.backgrounds.data(), quads.backgrounds.size(), quads.ink.data(), quads.ink.size());
}

// Each call needs its EndWindowPixels, since both matrices and the attributes stay pushed until
// then. Passing height as the bottom and 0 as the top makes y run downwards. The matrix mode is
// not among the saved groups; both functions leave it at GL_MODELVIEW.
void BeginWindowPixels(int width, int height) {
  glPushAttrib(GL_ENABLE_BIT | GL_COLOR_BUFFER_BIT | GL_CURRENT_BIT | GL_TEXTURE_BIT | GL_LINE_BIT);
  glMatrixMode(GL_PROJECTION);
  glPushMatrix();
  glLoadIdentity();
  glOrtho(0, width, height, 0, -1, 1);
  glMatrixMode(GL_MODELVIEW);
  glPushMatrix();
  glLoadIdentity();
}

void EndWindowPixels() {
  glMatrixMode(GL_PROJECTION);
  glPopMatrix();
  glMatrixMode(GL_MODELVIEW);
  glPopMatrix();
  glPopAttrib();
}
