// Physical spacing: a frame's header resolution and back, the rule that turns a recording's or
// sender's spacing into the frame's, and QUILLON_SPACING.
#include "base/FrameSpacing.h"
#include "sources/FrameForms.h"
#include "sources/simulated/SimulatedPicture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

// Checks the conversions that carry a frame's pixel size in mm, mostly with tables whose rows give
// an input and the exact result expected. Spacing is written to a bitmap header as pixels per
// metre and read back, a given spacing is weighed against a configured one and scaled to the
// display buffer, and a simulated picture has to produce matching headers. Throughout, a spacing
// with either side missing is unknown as a whole.
TEST(FrameSpacingTest, HeaderResolutionIsWholePixelsPerMetreAndZeroIsUnknown) {
  struct Case {
    double x, y;             // mm written
    int32_t xPels, yPels;    // the header's fields
    // Read-back differs from what was written once rounding bites: 0.0375 mm is 26666.67 pixels
    // per metre, stored as 26667, so 1000 / 26667 mm returns.
    double readX, readY;     // mm read back
  } cases[] = {
      {0.2, 0.2, 5000, 5000, 0.2, 0.2},
      {0.25, 0.0375, 4000, 26667, 0.25, 1000.0 / 26667},
      {60.0 / 1040, 60.0 / 1040, 17333, 17333, 1000.0 / 17333, 1000.0 / 17333},
      {0.0, 0.0, 0, 0, 0.0, 0.0},
      {0.2, 0.0, 0, 0, 0.0, 0.0},   // one side unknown: unknown
      {-0.2, 0.2, 0, 0, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + " x " + std::to_string(c.y));
    BITMAPINFOHEADER header{};
    // Starts both fields non-zero, so the rows expecting 0 pass only if an unknown spacing is
    // actually written and does not leave old values standing.
    header.biXPelsPerMeter = header.biYPelsPerMeter = 99;
    SetBitmapSpacing(&header, FrameSpacing{c.x, c.y});
    EXPECT_EQ(header.biXPelsPerMeter, c.xPels);
    EXPECT_EQ(header.biYPelsPerMeter, c.yPels);
    const FrameSpacing read = SpacingOfBitmap(header);
    EXPECT_DOUBLE_EQ(read.x, c.readX);
    EXPECT_DOUBLE_EQ(read.y, c.readY);
    EXPECT_EQ(read.Known(), c.readX > 0);
  }
  BITMAPINFOHEADER oneSide{};
  oneSide.biXPelsPerMeter = 5000;
  EXPECT_FALSE(SpacingOfBitmap(oneSide).Known()) << "a header with one resolution unset";
}

// The setting is a fallback, used only when the given pair is unusable. Exactly 1 x 1 counts as
// unusable, while 1 x 0.5 is kept; the limits 0.001 and 10 mm are themselves accepted, and one bad
// side rejects both.
TEST(FrameSpacingTest, GivenSpacingCountsOneByOneAsUnknownAndBufferSpacingDividesByTheScale) {
  // Comparisons with NaN are false, so a check that only looks for values too small or too large
  // would let it through.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const FrameSpacing setting{0.3, 0.4};
  struct Case {
    const char* name;
    double x, y;
    FrameSpacing setting;
    FrameSpacing taken;
  } cases[] = {
      {"known", 0.12, 0.12, {}, {0.12, 0.12}},
      {"known, setting ignored", 0.12, 0.15, setting, {0.12, 0.15}},
      {"1 x 1", 1.0, 1.0, {}, {}},
      {"1 x 1 with the setting", 1.0, 1.0, setting, setting},
      {"1 x 0.5 is a spacing", 1.0, 0.5, {}, {1.0, 0.5}},
      {"none", 0.0, 0.0, setting, setting},
      {"negative", -0.2, 0.2, {}, {}},
      {"not a number", nan, 0.2, {}, {}},
      {"a denormal", 4.9e-323, 4.9e-323, setting, setting},
      {"below 1 um", 0.0009, 0.2, {}, {}},
      {"1 um and 10 mm", 0.001, 10.0, {}, {0.001, 10.0}},
      {"above 10 mm", 0.2, 10.5, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FrameSpacing taken = FrameForm::GivenSpacing(c.x, c.y, c.setting);
    // Exact equality, since an accepted spacing passes through unchanged.
    EXPECT_EQ(taken.x, c.taken.x);
    EXPECT_EQ(taken.y, c.taken.y);
  }
  // 0.12 mm image pixels at scale 0.624 (820 x 616 fitted into 512 columns).
  const FrameSpacing shown = FrameForm::BufferSpacing(FrameSpacing{0.12, 0.12}, 512.0 / 820);
  // Shrinking makes each buffer pixel cover more: 0.12 / (512 / 820) = 0.1921875 mm.
  EXPECT_DOUBLE_EQ(shown.x, 0.12 * 820 / 512);
  EXPECT_DOUBLE_EQ(shown.y, 0.12 * 820 / 512);
  EXPECT_FALSE(FrameForm::BufferSpacing(FrameSpacing{}, 2.0).Known());
  // A zero scale has to give unknown, not an infinite spacing.
  EXPECT_FALSE(FrameForm::BufferSpacing(FrameSpacing{0.2, 0.2}, 0.0).Known());
}

// What the unknown-spacing line says was given: a spacing outside the plausible range says so.
TEST(FrameSpacingTest, SpacingGivenTextSaysWhatWasGivenAndWhenItIsOutsideThePlausibleRange) {
  // A zero side counts as absent, so 0.2 x 0 gets no range remark, whereas the denormal is above
  // zero and does.
  const struct {
    double x, y;
    const char* text;
  } cases[] = {
      {0.0, 0.0, "the recording gives none"},
      {1.0, 1.0, "the recording gives 1 x 1 mm"},
      {0.2, 0.0, "the recording gives 0.2 x 0 mm"},
      {4.9e-323, 4.9e-323, "the recording gives 4.94066e-323 x 4.94066e-323 mm, outside 0.001 to 10 mm per pixel"},
      {0.2, 25.0, "the recording gives 0.2 x 25 mm, outside 0.001 to 10 mm per pixel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FrameForm::SpacingGivenText(c.x, c.y, "the recording"), c.text);
  }
}

TEST(FrameSpacingTest, SpacingSettingTakesTwoSizesAboveZeroAndNamesAnythingElseOnce) {
  struct Case {
    const char* value;
    double x, y;  // 0: rejected or unset
  } cases[] = {
      {"0.2,0.3", 0.2, 0.3}, {"1,1", 1.0, 1.0}, {"", 0, 0}, {"0.2", 0, 0}, {"0.2,", 0, 0},
      {"0,0.2", 0, 0},       {"-1,2", 0, 0},    {"a,b", 0, 0}, {"0.2,0.3mm", 0, 0}, {"inf,1", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Set anew for each row, so a value cached from an earlier row would fail the test.
    ScopedEnvironment setting("QUILLON_SPACING", c.value);
    ConsoleCapture console;
    const FrameSpacing first = FrameForm::SpacingSetting();
    // The second call must return the same result without repeating the rejection line; the
    // captured text is compared with a single copy.
    const FrameSpacing second = FrameForm::SpacingSetting();
    EXPECT_EQ(first.x, c.x);
    EXPECT_EQ(first.y, c.y);
    EXPECT_EQ(second, first);
    const std::string line = std::string("Setting QUILLON_SPACING=") + c.value +
                             " rejected: it takes x,y, mm per pixel across and down, both above 0 (e.g. 0.2,0.2); "
                             "unknown spacing stays unknown\n";
    // An empty value counts as unset and prints nothing; any other value that yields 0 must be
    // named.
    const bool rejected = *c.value && c.x == 0;
    EXPECT_EQ(console.Text(), rejected ? line : "");
  }
}

TEST(FrameSpacingTest, SimulatedFramesAreSixtyMillimetresDeepAndSquareAtThatDepth) {
  SimulatedPicture picture(1);
  std::vector<unsigned char> info(SimulatedPicture::kInfoBytes);
  std::vector<unsigned char> bits(static_cast<size_t>(SimulatedPicture::kWidth) * SimulatedPicture::kHeight);
  ScannerImaging imaging;
  picture.Render(imaging, 1, 0.0, info.data(), bits.data());
  BITMAPINFOHEADER header;
  // Copied out because the buffer is plain bytes; the header sits at its start.
  std::memcpy(&header, info.data(), sizeof header);
  EXPECT_EQ(header.biXPelsPerMeter, 17333);  // 1040 rows / 60 mm
  EXPECT_EQ(header.biYPelsPerMeter, 17333);
  // Doubling the depth over the same 1040 rows halves only the vertical resolution: 1040 / 0.12 m
  // = 8666.67, rounded to 8667.
  imaging.depth = 120;
  picture.Render(imaging, 2, 0.0, info.data(), bits.data());
  std::memcpy(&header, info.data(), sizeof header);
  EXPECT_EQ(header.biXPelsPerMeter, 17333) << "across: the probe's constant";
  EXPECT_EQ(header.biYPelsPerMeter, 8667) << "down: the depth over the rows";
}

}  // namespace
