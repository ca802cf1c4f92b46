// QUILLON_CROP: the forms it takes, the values it refuses, and the line a source says for it.
#include "sources/CropSetting.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace {

TEST(CropSettingTest, RectanglesAndRegionParseAndEverythingElseIsRefused) {
  struct Case {
    const char* text;
    bool ok;
    bool region;
    ImageRect rect;
  } cases[] = {
      {"10,20,300,200", true, false, {10, 20, 300, 200}},
      {"0,0,1,1", true, false, {0, 0, 1, 1}},
      {"region", true, true, {}},
      {"10,20,0,200", false, false, {}},
      {"10,20,300", false, false, {}},
      {"10,20,300,200,5", false, false, {}},
      {"-1,20,300,200", false, false, {}},
      {"10, 20,300,200", false, false, {}},
      {"10,20,300,200x", false, false, {}},
      {"99999999999,0,1,1", false, false, {}},
      {"Region", false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A new request for each case, so no rectangle or region flag carries over from the case
    // before.
    CropRequest request;
    ASSERT_EQ(ParseCrop(c.text, &request), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(request.region, c.region);
    // These run for "region" too, whose expected rectangle is the default one: parsing the word
    // sets the flag and leaves the numbers alone.
    EXPECT_EQ(request.rect.x, c.rect.x);
    EXPECT_EQ(request.rect.y, c.rect.y);
    EXPECT_EQ(request.rect.width, c.rect.width);
    EXPECT_EQ(request.rect.height, c.rect.height);
  }
}

TEST(CropSettingTest, TheSettingIsSaidOnceAndRegionFallsBackToWholeFrames) {
  {
    ScopedSettings settings;
    settings.Set("QUILLON_CROP", "12,34,56,78");
    const CropRequest request = ReadCropSetting();
    std::string line;
    // The source's own region differs from the setting in all four numbers, so x 12 and height 78
    // can only come from QUILLON_CROP.
    const ImageRect kept = ResolveCrop(request, ImageRect{1, 2, 3, 4}, &line);
    EXPECT_EQ(kept.x, 12);
    EXPECT_EQ(kept.height, 78);
    EXPECT_EQ(line, "Crop: x 12, y 34, 56 x 78 of each source frame");
  }
  {
    ScopedSettings settings;
    settings.Set("QUILLON_CROP", "region");
    const CropRequest request = ReadCropSetting();
    std::string line;
    // Here the setting holds no numbers, so the rectangle passed in for the source decides the
    // result.
    ImageRect kept = ResolveCrop(request, ImageRect{8, 4, 48, 32}, &line);
    EXPECT_EQ(kept.width, 48);
    EXPECT_EQ(line, "Crop: the ultrasound region, x 8, y 4, 48 x 32 of each source frame");
    // The same request with an empty rectangle stands for a source that names no region. The empty
    // result means whole frames, and the line replaces the one from the call before.
    kept = ResolveCrop(request, ImageRect(), &line);
    EXPECT_TRUE(kept.Empty());
    EXPECT_EQ(line, "Crop: region asked for, but the source names no ultrasound region; whole frames are shown");
  }
  {
    ScopedSettings settings;
    settings.Set("QUILLON_CROP", "1,2,3");
    // Capturing starts before the setting is read, so the refusal is caught whichever of the two
    // calls prints it.
    ConsoleCapture console;
    const CropRequest request = ReadCropSetting();
    std::string line;
    // A usable source region is offered, yet the result is empty: a refused value means whole
    // frames and is not taken as "region". The line stays empty because the console already
    // carries the message.
    EXPECT_TRUE(ResolveCrop(request, ImageRect{8, 4, 48, 32}, &line).Empty());
    EXPECT_EQ(line, "");
    EXPECT_EQ(console.Text(), "Setting QUILLON_CROP=1,2,3 rejected: it takes x,y,w,h (whole numbers, w and h above 0) or "
                              "region; whole frames are shown\n");
  }
}

}  // namespace
