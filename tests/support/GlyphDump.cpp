// Writes the overlay font's glyphs as the viewer reads them back from GLUT, so that end-to-end
// tests can read the text on the screen: the glyph height, then per code 32..127 its rows of
// '0' and '1'. Runs on $DISPLAY (or -display), in a window of its own, and ends at once.
// With --block x y scale padding text, it then draws that text as the overlays draw a block
// (yellow on red, its top left at window pixel x, y) on a blue window and writes the window
// back: "window <width> <height>", then a row of characters per window row, top down: 'T' text,
// 'B' background, '.' the window's blue, '?' anything else.
#include "display/ScreenText.h"

#include <GL/freeglut.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const int kWindowWidth = 640, kWindowHeight = 200;
const TextStyle kStyle = {{255, 255, 0, 255}, {190, 0, 0, 255}, 0};
bool blockWanted = false;
int blockX = 0, blockY = 0, blockScale = 1, blockPadding = 0;
std::string blockText;

void WriteBlock(const GlyphTable& glyphs) {
  glClearColor(0, 0, 1, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  glOrtho(0, kWindowWidth, kWindowHeight, 0, -1, 1);  // window pixels, y down
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  TextStyle style = kStyle;
  style.padding = blockPadding;
  TextBlock block;
  block.Set(glyphs, blockText, style);
  block.Draw(blockX, blockY, blockScale);
  glFinish();
  std::vector<unsigned char> rgb(static_cast<size_t>(kWindowWidth) * kWindowHeight * 3);
  glReadBuffer(GL_BACK);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, kWindowWidth, kWindowHeight, GL_RGB, GL_UNSIGNED_BYTE, rgb.data());
  std::printf("window %d %d\n", kWindowWidth, kWindowHeight);
  for (int y = kWindowHeight - 1; y >= 0; --y) {  // GL rows bottom up
    std::string row;
    for (int x = 0; x < kWindowWidth; ++x) {
      const unsigned char* p = &rgb[3 * (static_cast<size_t>(y) * kWindowWidth + x)];
      if (std::memcmp(p, style.text, 3) == 0)
        row += 'T';
      else if (std::memcmp(p, style.background, 3) == 0)
        row += 'B';
      else if (p[0] == 0 && p[1] == 0 && p[2] == 255)
        row += '.';
      else
        row += '?';
    }
    std::printf("%s\n", row.c_str());
  }
}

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
  if (blockWanted) WriteBlock(glyphs);
  std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  glutInit(&argc, argv);
  if (argc == 7 && std::strcmp(argv[1], "--block") == 0) {
    blockWanted = true;
    blockX = std::atoi(argv[2]);
    blockY = std::atoi(argv[3]);
    blockScale = std::atoi(argv[4]);
    blockPadding = std::atoi(argv[5]);
    blockText = argv[6];
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: %s [--block x y scale padding text]\n", argv[0]);
    return 2;
  }
  glutInitDisplayMode(GLUT_DOUBLE);
  glutInitWindowSize(kWindowWidth, kWindowHeight);
  glutCreateWindow("glyphs");
  glutDisplayFunc(OnDisplay);
  glutMainLoop();
  return 1;
}
