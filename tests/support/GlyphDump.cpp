// Writes the overlay font's glyphs as the viewer reads them back from GLUT, so that end-to-end
// tests can read the text on the screen: the glyph height, then per code 32..127 its rows of
// '0' and '1'. Runs on $DISPLAY (or -display), in a window of its own, and ends at once.
#include "display/ScreenText.h"

#include <GL/freeglut.h>

#include <cstdio>
#include <cstdlib>

namespace {

void OnDisplay() {
  GlyphTable glyphs;
  if (!CaptureGlyphs(&glyphs)) {
    std::fprintf(stderr, "no glyphs read back\n");
    std::exit(1);
  }
  std::printf("%d\n", glyphs.height);
  for (int code = GlyphTable::kFirst; code <= GlyphTable::kEmDash; ++code) {
    const unsigned char* glyph = glyphs.Glyph(code);
    for (int y = 0; y < glyphs.height; ++y) {
      for (int x = 0; x < GlyphTable::kWidth; ++x) std::putchar(glyph[y * GlyphTable::kWidth + x] ? '1' : '0');
      std::putchar('\n');
    }
  }
  std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  glutInit(&argc, argv);
  glutInitDisplayMode(GLUT_DOUBLE);
  glutInitWindowSize(400, 120);
  glutCreateWindow("glyphs");
  glutDisplayFunc(OnDisplay);
  glutMainLoop();
  return 1;
}
