// Text for the operator's overlays in GLUT's 9 x 15 bitmap font. A bitmap character costs
// about 16 us under a software renderer, so the glyphs are drawn with GLUT once, read back into
// a table, and text is laid out from the table whenever it changes. A software renderer also
// pays several times more for a textured pixel than for a flat one, so each display draws a
// text block as a flat background and its ink as flat rectangles, in one call.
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

// The lit pixels of the same layout as rectangles in its pixels (right and bottom exclusive):
// each row's runs of lit pixels, a run that repeats in the next row the same rectangle grown
// down. No two overlap; together they cover every lit pixel and no other.
struct InkRect {
  int left, top, right, bottom;
};
struct TextInk {
  int width = 0, height = 0;  // the block's, as LayOutText's image
  std::vector<InkRect> rects;
};
TextInk LayOutInk(const GlyphTable& glyphs, const std::string& text, int padding);

// Text blocks' rectangles gathered to be drawn together, in window pixels: every background,
// then every block's ink over them (so blocks must not overlap).
struct TextQuads {
  TextStyle style = {};
  std::vector<int> backgrounds, ink;  // 4 corners, x then y, a quad
};

// One text block on the screen: laid out only when its text changes, drawn as its background
// and one array of ink rectangles. Needs the window's context to draw.
class TextBlock {
 public:
  // Takes new text; laid out again only when it differs from the last.
  void Set(const GlyphTable& glyphs, const std::string& text, const TextStyle& style);
  const std::string& Text() const { return m_Text; }
  // Size on the screen at scale (whole window pixels per layout pixel).
  int Width(int scale) const { return m_Ink.width * scale; }
  int Height(int scale) const { return m_Ink.height * scale; }
  // At (x, y), the block's top left in window pixels (y down), under a projection of window
  // pixels over the whole viewport; what falls outside the viewport is left out. Texturing off,
  // blending on only for a see-through style (whose text is then blended over its blended
  // background).
  void Draw(int x, int y, int scale);
  // The same rectangles added to quads, to be drawn with other blocks of the same style by
  // DrawTextQuads (quads takes this block's style).
  void AddTo(int x, int y, int scale, TextQuads* quads);
  // Layouts so far (one per change of text).
  long Layouts() const { return m_Layouts; }

 private:
  // Places the rectangles for (x, y) and scale unless they are already there.
  void Place(int x, int y, int scale);

  std::string m_Text;
  TextStyle m_Style = {};
  TextInk m_Ink;
  // The background's and the rectangles' corners in window pixels for the last place and scale
  // drawn at, cut to the viewport of then.
  std::vector<int> m_Vertices;
  int m_PlacedX = 0, m_PlacedY = 0, m_PlacedScale = 0, m_PlacedWidth = 0, m_PlacedHeight = 0;
  long m_Layouts = 0;
};

// Draws gathered blocks: their backgrounds in one call, their ink in another. Needs the
// window's context; as TextBlock::Draw.
void DrawTextQuads(const TextQuads& quads);

// Drawing in window pixels (y down) over whatever the display drew: saves the GL state the
// overlays change and sets a projection of width x height pixels; EndWindowPixels restores both.
void BeginWindowPixels(int width, int height);
void EndWindowPixels();
