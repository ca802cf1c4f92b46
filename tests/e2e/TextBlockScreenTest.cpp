// Text blocks drawn on a virtual display are their layout pixel for pixel: the glyph dump draws
// a block as the overlays do and writes the window back, and each pixel must be the layout's
// text or background colour where the block lies (cut by the window's edges) and untouched
// everywhere else.
#include "display/ScreenText.h"
#include "support/Viewer.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using namespace e2e;

std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

struct BlockCase {
  const char* what;
  int x, y, scale, padding;
  std::string text;
};

TEST(TextBlockScreenTest, BlocksAreTheirLayoutPixelForPixel) {
  VirtualDisplay display;
  ASSERT_FALSE(display.Name().empty());
  const std::string printable = [] {
    std::string text;
    for (int c = 33; c < 127; ++c) text += static_cast<char>(c) + std::string(c == 80 ? "\n" : "");
    return text;
  }();
  const BlockCase cases[] = {
      // The dump's window is 640 x 200.
      {"every printable character on two lines", 3, 30, 1, 4, printable},
      {"a banner at twice the size, cut by the right edge", 9, 20, 2, 6,
       "NO NEW FRAMES \xE2\x80\x94 last at 12:34:56.789 (10.0 s ago)"},
      {"lines cut by the left and top edges", -13, -4, 1, 4, "Keys (h or F1 hides this list)\n  s   depth scale"},
      {"a label cut by the right and bottom edges", 600, 186, 1, 2, "100 mm"},
      {"a label at three times the size", 200, 60, 3, 2, "0 mm"},
      {"an empty block", 50, 50, 2, 3, ""},
  };
  for (const BlockCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::istringstream out(Shell("DISPLAY=" + display.Name() + " " QUILLON_GLYPH_DUMP " --block " + std::to_string(c.x) +
                                 " " + std::to_string(c.y) + " " + std::to_string(c.scale) + " " +
                                 std::to_string(c.padding) + " " + Quoted(c.text)));
    GlyphTable glyphs;
    ASSERT_TRUE(out >> glyphs.height);
    ASSERT_GT(glyphs.height, 0);
    for (int code = GlyphTable::kFirst; code <= GlyphTable::kEmDash; ++code)
      for (int y = 0; y < glyphs.height; ++y) {
        std::string row;
        ASSERT_TRUE(out >> row);
        ASSERT_EQ(row.size(), static_cast<size_t>(GlyphTable::kWidth));
        for (char bit : row) glyphs.pixels.push_back(bit == '1');
      }
    std::string word;
    int width = 0, height = 0;
    ASSERT_TRUE(out >> word >> width >> height);
    ASSERT_EQ(word, "window");

    const TextStyle style = {{255, 255, 0, 255}, {190, 0, 0, 255}, c.padding};
    const TextImage image = LayOutText(glyphs, c.text, style);
    int wrong = 0, text = 0;
    std::string first;
    for (int y = 0; y < height; ++y) {
      std::string row;
      ASSERT_TRUE(out >> row);
      ASSERT_EQ(row.size(), static_cast<size_t>(width));
      for (int x = 0; x < width; ++x) {
        char expected = '.';
        const int ix = x - c.x, iy = y - c.y;
        if (ix >= 0 && iy >= 0 && ix < image.width * c.scale && iy < image.height * c.scale)
          expected = image.rgba[4 * (static_cast<size_t>(iy / c.scale) * image.width + ix / c.scale)] == 255 ? 'T' : 'B';
        text += row[x] == 'T';
        if (row[x] != expected && wrong++ == 0)
          first = "(" + std::to_string(x) + ", " + std::to_string(y) + ") is " + row[x] + ", expected " + expected;
      }
    }
    EXPECT_EQ(wrong, 0) << "first: " << first;
    if (!c.text.empty()) {
      EXPECT_GT(text, 0);  // the text itself shows, not only its background
    }
  }
}

}  // namespace
