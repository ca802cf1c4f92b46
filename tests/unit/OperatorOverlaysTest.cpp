// The operator overlays' parts that need no window: text laid out from a glyph table, the
// status line's wording, the key table shared by the h overlay, --help and the README, and the
// keys that toggle the overlays.
#include "display/OperatorOverlays.h"
#include "display/ScreenText.h"
#include "input/Input.h"
#include "display/KeyTable.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace {

// A table in which glyph c lights column (c % 9) of its top row only, so a laid-out pixel
// tells which character put it there.
GlyphTable MarkedGlyphs() {
  GlyphTable table;
  table.height = 3;
  const int glyphs = GlyphTable::kEmDash - GlyphTable::kFirst + 1;
  table.pixels.assign(static_cast<size_t>(glyphs) * GlyphTable::kWidth * table.height, 0);
  for (int c = GlyphTable::kFirst; c <= GlyphTable::kEmDash; ++c)
    table.pixels[static_cast<size_t>(c - GlyphTable::kFirst) * GlyphTable::kWidth * table.height + c % 9] = 1;
  return table;
}

TEST(ScreenTextTest, GlyphCodesMapAsciiTheEmDashAndNothingElse) {
  EXPECT_EQ(GlyphCodes("Ab 1"), (std::vector<int>{'A', 'b', ' ', '1'}));
  EXPECT_EQ(GlyphCodes("a \xE2\x80\x94 b"), (std::vector<int>{'a', ' ', GlyphTable::kEmDash, ' ', 'b'}));
  // Another two-byte character, a tab and DEL: one '?' each.
  EXPECT_EQ(GlyphCodes("\xC3\xA9\t\x7F"), (std::vector<int>{'?', '?', '?'}));
}

TEST(ScreenTextTest, LinesAreLaidOutOnTheBackgroundWithPadding) {
  const GlyphTable glyphs = MarkedGlyphs();
  const TextStyle style = {{255, 255, 255, 255}, {10, 20, 30, 40}, 2};
  const TextImage image = LayOutText(glyphs, "ab\nxyz", style);
  EXPECT_EQ(image.width, 3 * 9 + 4);
  EXPECT_EQ(image.height, 2 * 3 + 4);
  auto lit = [&](int x, int y) { return image.rgba[4 * (y * image.width + x)] == 255; };
  int count = 0;
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x) count += lit(x, y);
  EXPECT_EQ(count, 5);  // one pixel per character
  // 'a' (97 % 9 = 7) at column 2 + 7; 'z' (122 % 9 = 5) third on the second line.
  EXPECT_TRUE(lit(2 + 97 % 9, 2));
  EXPECT_TRUE(lit(2 + 9 + 98 % 9, 2));
  EXPECT_TRUE(lit(2 + 18 + 122 % 9, 2 + 3));
  const unsigned char* corner = image.rgba.data();
  EXPECT_EQ(std::vector<int>(corner, corner + 4), (std::vector<int>{10, 20, 30, 40}));
}

// A table whose glyphs are pseudo-random pixels, half of them lit: runs of every length,
// some repeating from row to row and some not.
GlyphTable SpeckledGlyphs() {
  GlyphTable table;
  table.height = 7;
  const int glyphs = GlyphTable::kEmDash - GlyphTable::kFirst + 1;
  unsigned state = 12345;
  for (int i = 0; i < glyphs * GlyphTable::kWidth * table.height; ++i) {
    state = state * 1103515245u + 12345u;
    table.pixels.push_back((state >> 16) & 1);
  }
  return table;
}

TEST(ScreenTextTest, InkRectanglesCoverExactlyTheLaidOutText) {
  const GlyphTable marked = MarkedGlyphs(), speckled = SpeckledGlyphs();
  GlyphTable solid = marked;  // every pixel lit: one run a row, the same in every row
  std::fill(solid.pixels.begin(), solid.pixels.end(), 1);
  struct Case {
    const char* what;
    const GlyphTable& glyphs;
    std::string text;
    int padding;
  };
  const Case cases[] = {
      {"one marked character", marked, "a", 0},
      {"marked lines of unequal length", marked, "ab\nxyz", 2},
      {"speckled text with an em dash and an unknown character", speckled,
       "NO NEW FRAMES \xE2\x80\x94 last \xC3\xA9 (1.5 s ago)", 6},
      {"speckled lines, one empty", speckled, "Keys\n\n  h   this list ~{|}", 4},
      {"solid glyphs", solid, "abc\nde", 1},
      {"nothing", speckled, "", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TextStyle style = {{255, 255, 255, 255}, {0, 0, 0, 255}, c.padding};
    const TextImage image = LayOutText(c.glyphs, c.text, style);
    const TextInk ink = LayOutInk(c.glyphs, c.text, c.padding);
    ASSERT_EQ(ink.width, image.width);
    ASSERT_EQ(ink.height, image.height);
    // Each pixel painted as often as rectangles cover it: once where lit, never elsewhere.
    std::vector<int> painted(static_cast<size_t>(image.width) * image.height, 0);
    for (const InkRect& r : ink.rects) {
      ASSERT_TRUE(r.left >= 0 && r.left < r.right && r.right <= ink.width);
      ASSERT_TRUE(r.top >= 0 && r.top < r.bottom && r.bottom <= ink.height);
      for (int y = r.top; y < r.bottom; ++y)
        for (int x = r.left; x < r.right; ++x) ++painted[static_cast<size_t>(y) * image.width + x];
    }
    int wrong = 0, lit = 0, runs = 0;
    for (int y = 0; y < image.height; ++y)
      for (int x = 0; x < image.width; ++x) {
        const bool on = image.rgba[4 * (static_cast<size_t>(y) * image.width + x)] == 255;
        lit += on;
        wrong += painted[static_cast<size_t>(y) * image.width + x] != (on ? 1 : 0);
        const bool before = x > 0 && image.rgba[4 * (static_cast<size_t>(y) * image.width + x - 1)] == 255;
        runs += on && !before;
      }
    EXPECT_EQ(wrong, 0);
    // Runs that repeat in the next row share a rectangle: never more rectangles than runs.
    EXPECT_LE(static_cast<int>(ink.rects.size()), runs);
    if (lit == 0) {
      EXPECT_TRUE(ink.rects.empty());
    }
  }
  // Solid glyphs: a run a row across each line's characters, grown down over the line.
  const TextInk ink = LayOutInk(solid, "abc\nde", 0);
  ASSERT_EQ(ink.rects.size(), 2u);
  EXPECT_EQ(ink.rects[0].right - ink.rects[0].left, 3 * GlyphTable::kWidth);
  EXPECT_EQ(ink.rects[0].bottom - ink.rects[0].top, solid.height);
  EXPECT_EQ(ink.rects[1].right - ink.rects[1].left, 2 * GlyphTable::kWidth);
}

TEST(StatusLineTest, FiguresInOneLine) {
  StatusFigures f;
  f.source = "replay";
  f.link = "ended";
  f.receivedPerSecond = 29.96;
  f.drawnPerSecond = 29.5;
  f.drawn = 912;
  f.countsKnown = true;
  f.dropped = 3;
  f.rejected = 1;
  f.imagingMode = 3;
  f.capturing = true;
  f.lastCaptureNumber = 41;
  f.captured = 40;
  f.captureFailed = 2;
  f.calibration = "file";
  EXPECT_EQ(StatusText(f),
            "replay ended | 30.0 fps in, 29.5 drawn | 912 drawn, 3 dropped, 1 rejected | Doppler | capture on, "
            "last 41.tif, 40 stored, 2 failed | calibration file");
  f.countsKnown = false;
  f.imagingMode = 0;
  f.capturing = false;
  f.lastCaptureNumber = -1;
  f.calibration = "identity";
  EXPECT_EQ(StatusText(f),
            "replay ended | 30.0 fps in, 29.5 drawn | 912 drawn, drops unknown | B-mode | capture off | calibration identity");
}

TEST(StatusLineTest, TheMarkedVesselsKindEndsTheLineOnlyWhenKnown) {
  struct Case {
    const char* kind;
    bool frozen;
    const char* end;  // what follows "calibration identity"
  } cases[] = {{"", false, ""}, {"vein", false, " | mark on the vein"}, {"artery", true, " | frozen | mark on the artery"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    StatusFigures f;
    f.source = "video";
    f.link = "connected";
    f.calibration = "identity";
    f.frozen = c.frozen;
    f.vesselKind = c.kind;
    EXPECT_EQ(StatusText(f), std::string("video connected | 0.0 fps in, 0.0 drawn | 0 drawn, drops unknown | B-mode | "
                                         "capture off | calibration identity") +
                                 c.end);
  }
}

// The PACS queue's part, last, only while a queue runs: its length, the last store, or since
// when the PACS does not answer.
TEST(StatusLineTest, ThePacsQueue) {
  struct Case {
    bool set;
    size_t waiting;
    const char* lastStored;
    const char* unreachableSince;
    const char* part;  // after the calibration's
  };
  const Case cases[] = {
      {false, 4, "14:02:11", "", ""},
      {true, 0, "", "", " | PACS: 0 waiting"},
      {true, 3, "14:02:11", "", " | PACS: 3 waiting, last stored 14:02:11"},
      {true, 3, "14:02:11", "14:05:40", " | PACS unreachable since 14:05:40, 3 waiting"},
      {true, 12, "", "09:00:01", " | PACS unreachable since 09:00:01, 12 waiting"},
  };
  for (const Case& c : cases) {
    StatusFigures f;
    f.source = "simulated";
    f.link = "connected";
    f.calibration = "identity";
    f.frozen = true;
    f.pacs.set = c.set;
    f.pacs.waiting = c.waiting;
    f.pacs.lastStored = c.lastStored;
    f.pacs.unreachableSince = c.unreachableSince;
    EXPECT_EQ(StatusText(f), std::string("simulated connected | 0.0 fps in, 0.0 drawn | 0 drawn, drops unknown | B-mode | "
                                         "capture off | calibration identity | frozen") + c.part)
        << c.part;
  }
}

TEST(StatusLineTest, LongLinesBreakBetweenParts) {
  struct Case {
    const char* line;
    int columns;
    const char* wrapped;
  };
  const Case cases[] = {
      {"ab | cd | ef", 12, "ab | cd | ef"},
      {"ab | cd | ef", 11, "ab | cd\nef"},
      {"ab | cd | ef", 2, "ab\ncd\nef"},
      {"abcdef | g", 3, "abcdef\ng"},  // a part wider than the columns stays whole
      {"", 5, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(WrapStatus(c.line, c.columns), c.wrapped) << c.line << " in " << c.columns;
}

// Ticks through three calibrations on a 1024 x 768 window, 0.05 mm per row (51.2 mm deep):
// where the 0 and 10 mm ticks stand, which way they point, how many there are.
TEST(DepthScaleTest, TicksFollowTheCalibratedCorners) {
  struct Case {
    const char* what;
    Matrix3 transform;
    double x0, y0, x10, y10, dx, dy;  // ticks 0 and 10 mm, direction into the picture
  };
  const Case cases[] = {
      // Row 0 at the right edge, rows leftward one pixel each, column 0 along the top.
      {"identity", {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, 1024, 0, 824, 0, 0, 1},
      // Halved and 0.2 down: corners at screen x 256..768, y 268.8..652.8.
      {"halved", {{{0.5, 0, 0.2}, {0, 0.5, 0}, {0, 0, 1}}}, 768, 268.8, 668, 268.8, 0, 1},
      // Turned a quarter and halved: rows run down the screen at x 256 from y 192.
      {"turned", {{{0, -0.5, 0}, {0.5, 0, 0}, {0, 0, 1}}}, 256, 192, 256, 267, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<DepthTick> ticks = DepthTicks(MultiplyMatrix3x4(c.transform, defaultCorners), 0.05, FrameDepth{}, 1024, 768);
    ASSERT_EQ(ticks.size(), 11u);  // 0, 5, ... 50 mm
    EXPECT_NEAR(ticks[0].x, c.x0, 1e-9);
    EXPECT_NEAR(ticks[0].y, c.y0, 1e-9);
    EXPECT_NEAR(ticks[2].x, c.x10, 1e-9);
    EXPECT_NEAR(ticks[2].y, c.y10, 1e-9);
    EXPECT_NEAR(ticks[2].dx, c.dx, 1e-9);
    EXPECT_NEAR(ticks[2].dy, c.dy, 1e-9);
    for (size_t k = 0; k < ticks.size(); ++k) {
      EXPECT_EQ(ticks[k].depthMm, static_cast<int>(5 * k));
      EXPECT_EQ(ticks[k].labelled, k % 2 == 0);
    }
  }
}

// Identity corners on a window 1024 wide: one pixel per row along the depth axis (across the
// window), so labels take their width along it.
TEST(DepthScaleTest, StepsFollowTheDepthAndTheRoomOnScreen) {
  struct Case {
    const char* what;
    double mmPerRow;
    int width;
    double labelWidth;
    size_t ticks;
    int step, labelStep;
    bool alternate;  // labels one step apart alternate between two distances
  };
  const Case cases[] = {
      {"59 mm", 0.0577, 1024, 0, 12, 5, 10, false},
      {"20.5 mm: shallow", 0.02, 1024, 0, 21, 1, 5, false},
      // Ticks 9.8 pixels apart: labels 31 wide ("100" at scale 1) still every 10 mm, in two rows.
      {"ticks 9.8 apart", 5 / 9.8, 1024, 31, 105, 5, 10, true},
      {"ticks 9.8 apart, labels room for one row", 5 / 9.8, 1024, 19, 105, 5, 10, false},
      // Labels 64 wide: 10 mm (19.6 pixels) is too close even in two rows; 20 mm in two rows.
      {"ticks 9.8 apart, wide labels", 5 / 9.8, 1024, 64, 105, 5, 20, true},
      {"512 mm on 300 pixels", 0.5, 300, 0, 52, 10, 50, false},  // 5 mm would be 2.9 apart
      {"512 mm on 200 pixels", 0.5, 200, 0, 11, 50, 100, false},  // 10 mm would be 3.9 apart
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<DepthTick> ticks = DepthTicks(defaultCorners, c.mmPerRow, FrameDepth{}, c.width, 768, c.labelWidth, 19);
    ASSERT_EQ(ticks.size(), c.ticks);
    EXPECT_EQ(ticks[1].depthMm, c.step);
    int labels = 0;
    for (const DepthTick& tick : ticks) {
      EXPECT_EQ(tick.labelled, tick.depthMm % c.labelStep == 0) << tick.depthMm;
      if (!tick.labelled) continue;
      EXPECT_EQ(tick.outer, c.alternate && labels % 2 == 1) << tick.depthMm;
      ++labels;
    }
  }
  EXPECT_TRUE(DepthTicks(defaultCorners, 0.0, FrameDepth{}, 1024, 768).empty());
}

// Depth 0 where the source puts it, the ticks ending at the picture's end: 0.5 mm per row, one
// pixel per row, the picture covering 341 of the 1024 rows (170.5 mm).
TEST(DepthScaleTest, TicksRunFromDepthZeroToThePicturesEnd) {
  struct Case {
    const char* what;
    FrameDepth depth;
    int firstMm, lastMm;
    double firstX;  // window x of the first tick (row 0 at x 1024, rows leftward)
  };
  const Case cases[] = {
      {"zero at the top", {0.0, false, 341}, 0, 170, 1024},
      // Zero 30 rows into the frame: nothing above it, the end 155.5 mm deep.
      {"zero below the top", {30.0, true, 341}, 0, 155, 1024 - 30},
      // A virtual apex 57 rows above the picture: the top is at 28.5 mm, the first tick 30 mm.
      {"zero above the picture", {-57.0, true, 341}, 30, 195, 1024 - 3},
      {"the whole frame", {0.0, true, 1024}, 0, 510, 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<DepthTick> ticks = DepthTicks(defaultCorners, 0.5, c.depth, 1024, 768);
    ASSERT_FALSE(ticks.empty());
    EXPECT_EQ(ticks.front().depthMm, c.firstMm);
    EXPECT_EQ(ticks.back().depthMm, c.lastMm);
    EXPECT_NEAR(ticks.front().x, c.firstX, 1e-9);
    // No tick beyond the picture's last row.
    EXPECT_GE(ticks.back().x, 1024 - c.depth.pictureRows - 1e-9);
    for (const DepthTick& tick : ticks) EXPECT_EQ(tick.labelled, tick.depthMm % 10 == 0) << tick.depthMm;
  }
  // A picture that ends above depth 0 has no scale.
  EXPECT_TRUE(DepthTicks(defaultCorners, 0.5, FrameDepth{400.0, true, 341}, 1024, 768).empty());
}

// The README's Keys section is the table in the code, row for row.
TEST(KeyTableTest, ReadmeShowsTheTableOfTheCode) {
  std::ifstream in(QUILLON_SOURCE_DIR "/README.md");
  std::stringstream text;
  text << in.rdbuf();
  const std::string readme = text.str();
  const size_t start = readme.find("| Key | Command |");
  ASSERT_NE(start, std::string::npos);
  const size_t end = readme.find("\n\n", start);
  EXPECT_EQ(readme.substr(start, end + 1 - start), KeyTableMarkdown());
}

TEST(KeyTableTest, TextColumnsAndWrapping) {
  const std::string text = KeyTableText(2, 10, 30);
  // Short commands on one line after the padded keys; long ones wrap under the commands.
  EXPECT_EQ(text.find('`'), std::string::npos);
  EXPECT_NE(text.find("  p / q     contrast up / down by 10 %\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  D         find vessels (in Color\n            Doppler): ten frames are\n"), std::string::npos)
      << text;
  // Keys wider than the column keep one blank before the command.
  EXPECT_NE(text.find("  C, Enter, arrows, Esc calibrate:"), std::string::npos) << text;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 2u + 22 + 1 + 30) << line;
}

// h and F1 show and hide the key list, i the status line; each is logged like any key.
TEST(OverlayKeysTest, KeysToggleTheirOverlaysAndAreLogged) {
  ScratchFolder folder;
  RunLogToFile log(folder.Path() + "/log.txt");
  ConsoleCapture console;
  const bool status = statusLineVisible, keys = keyListVisible;
  OnKeyboard('h', 0, 0);
  OnKeyboard('i', 0, 0);
  EXPECT_EQ(statusLineVisible, !status);
  EXPECT_EQ(keyListVisible, !keys);
  OnSpecialKey(1, 0, 0);  // F1
  OnKeyboard('i', 0, 0);
  EXPECT_EQ(statusLineVisible, status);
  EXPECT_EQ(keyListVisible, keys);
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"h pressed", "i pressed", "1 pressed", "i pressed"}));
  EXPECT_EQ(console.Text(), "h pressed\ni pressed\n1 pressed\ni pressed\n");
}

}  // namespace
