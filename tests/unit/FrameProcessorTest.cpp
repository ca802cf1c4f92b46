// Storing a frame pixel by pixel: colour and gray copies, the colour flag, a full image.
#include "processing/FrameProcessor.h"

#include <gtest/gtest.h>

namespace {

// Exercises the path from single pixels to stored images: a processor is built for a small size,
// BeginFrame starts a frame, PutPixel fills it along the rows, and the tests read the public
// images and flags back. The two helpers take column before row, the order of the image index.
itk::RGBPixel<unsigned char> ColorAt(FrameProcessor& frame, int column, int row) {
  return frame.m_ColorImage->GetPixel({{column, row}});
}
int GrayAt(FrameProcessor& frame, int column, int row) {
  return frame.m_GrayImage->GetPixel({{column, row}});
}

TEST(FrameProcessorTest, StartsEmptyWithoutRunLog) {
  FrameProcessor frame(4, 3);
  EXPECT_EQ(frame.m_RunLog, nullptr);
  EXPECT_STREQ(frame.m_OutputFolder, "");
  EXPECT_EQ(frame.m_DopplerFrameCount, 0);
  EXPECT_FALSE(frame.m_DetectVessels || frame.m_VesselFound || frame.m_SaveFrames || frame.m_FrameHasColor);
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(frame.m_DopplerImage->GetBufferPointer()[i], 0);
    EXPECT_EQ(frame.m_BinaryImage->GetBufferPointer()[i], 0);
  }
}

TEST(FrameProcessorTest, StoresColourAndTruncatedGray) {
  struct Case { unsigned char r, g, b; int gray; bool coloured; };
  // Gray is the channel sum divided by 3 and rounded down: 255 + 0 + 1 = 256 gives 85, and 0 + 0 +
  // 2 gives 0.
  const Case cases[] = {{10, 10, 10, 10, false}, {255, 0, 1, 85, true}, {255, 255, 255, 255, false},
                        {0, 0, 2, 0, true}, {30, 20, 10, 20, true}};
  FrameProcessor frame(5, 1);
  frame.BeginFrame("t");
  for (const Case& c : cases) frame.PutPixel(c.r, c.g, c.b);
  for (int i = 0; i < 5; ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(ColorAt(frame, i, 0), (itk::RGBPixel<unsigned char>(std::array<unsigned char, 3>{c.r, c.g, c.b}.data())));
    EXPECT_EQ(GrayAt(frame, i, 0), c.gray);
  }
  EXPECT_TRUE(frame.m_FrameHasColor);
  EXPECT_STREQ(frame.m_AcquisitionTime, "t");
}

TEST(FrameProcessorTest, FullImageStoresNothingMoreButStillSeesColour) {
  FrameProcessor frame(2, 2);
  frame.BeginFrame("");
  for (int i = 0; i < 4; ++i) frame.PutPixel(i, i, i);
  EXPECT_FALSE(frame.m_FrameHasColor);
  for (int i = 0; i < 4; ++i) frame.PutPixel(200, 200, 200);  // the rows that are not stored
  // No place is left for this pixel, yet its unequal channels must still raise the flag.
  frame.PutPixel(1, 2, 3);
  EXPECT_TRUE(frame.m_FrameHasColor);
  // Pixel i lies at column i % 2 and row i / 2, so pixel 3 is at column 1, row 1.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(GrayAt(frame, i % 2, i / 2), i);

  // A new frame rewinds the cursors and clears the flag; without pixels the old ones stay.
  frame.BeginFrame("next");
  EXPECT_FALSE(frame.m_FrameHasColor);
  EXPECT_EQ(GrayAt(frame, 1, 1), 3);
  frame.PutPixel(9, 9, 9);
  EXPECT_EQ(GrayAt(frame, 0, 0), 9);
  // Only the first pixel was replaced; this one is still from the previous frame.
  EXPECT_EQ(GrayAt(frame, 1, 0), 1);
}

}  // namespace
