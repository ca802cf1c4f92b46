// Text for the operator's overlays in GLUT's 9 x 15 bitmap font. A bitmap character costs
// about 16 us under a software renderer, so the glyphs are drawn with GLUT once, read back into
// a table, and text is laid out from the table into a texture whenever it changes; each display
// then shows a text block as one textured quad.
#pragma once

#include <string>
#include <vector>

// Glyphs one byte per pixel (1 lit, 0 not), rows top down, every glyph 9 pixels wide (the
// font is fixed-width) and height rows tall. Codes 32..126, and kEmDash, which the font lacks
// and is drawn as a bar at mid height; any other code shows as '?'.
struct GlyphTable {
  static constexpr int kWidth = 9;
  static constexpr int kFirst = 32;
  static constexpr int kEmDash = 127;
  int height = 0;  // rows per glyph, 0 until captured
  std::vector<unsigned char> pixels;  // (kEmDash - kFirst + 1) glyphs of kWidth x height

  bool Captured() const { return height > 0; }
  // The glyph of a code, kWidth x height bytes.
  const unsigned char* Glyph(int code) const;
};

// Draws every glyph with glutBitmapCharacter into the back buffer of the current window and
// reads them back (it needs a window of at least 300 x 100 pixels, whose back buffer is cleared
// afterwards by the caller). False, with the table left empty, when nothing was drawn.
bool CaptureGlyphs(GlyphTable* table);

// The codes of a line of UTF-8 text: ASCII as is, the em dash as kEmDash, anything else '?'.
std::vector<int> GlyphCodes(const std::string& text);

// Colours of a text block, RGBA 0..255.
struct TextStyle {
  unsigned char text[4];
  unsigned char background[4];
  int padding;  // pixels of background around the text
};

// A text block as RGBA pixels, rows top down: lines (split at '\n') one glyph height apart, on
// the background. Width is that of the longest line, plus the padding on each side.
struct TextImage {
  int width = 0, height = 0;
  std::vector<unsigned char> rgba;
};
TextImage LayOutText(const GlyphTable& glyphs, const std::string& text, const TextStyle& style);

// One text block on the screen: laid out and uploaded only when its text changes, drawn as one
// textured quad. Needs the window's context; the frame's own texture (object 0) is bound again
// after each use.
class TextQuad {
 public:
  ~TextQuad();
  // Takes new text; laid out again only when it differs from the last.
  void Set(const GlyphTable& glyphs, const std::string& text, const TextStyle& style);
  const std::string& Text() const { return m_Text; }
  // Size on the screen at scale (whole window pixels per texel).
  int Width(int scale) const { return m_Width * scale; }
  int Height(int scale) const { return m_Height * scale; }
  // At (x, y), the block's top left in window pixels (y down), under a projection of window
  // pixels; blending on for the quad only.
  void Draw(int x, int y, int scale);
  // Laid-out texts so far (each one upload).
  long Uploads() const { return m_Uploads; }

 private:
  std::string m_Text;
  bool m_Changed = false;
  bool m_Opaque = false;  // no see-through pixel: drawn without blending
  TextImage m_Image;
  unsigned m_Texture = 0;
  int m_Width = 0, m_Height = 0;
  long m_Uploads = 0;
};
