// Doppler accumulation: per pixel, in how many frames of a cycle it was coloured; only the
// stored rows count.
#include "processing/FrameProcessor.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

const int kColumns = 512, kStoredRows = 512, kFrameRows = 1024, kFrames = 10;

// One pixel of the frame sequence: where it is, its colour, and in which frames it is coloured
// (bit f for frame f); in the other frames it is gray.
struct Pixel {
  int row, column;
  unsigned char red, green, blue;
  unsigned colouredFrames;
  int count;  // expected count after the ten frames
};

TEST(DopplerAccumulationTest, CountsTheFramesInWhichEachStoredPixelWasColoured) {
  const Pixel pixels[] = {
      {0, 0, 255, 0, 1, 0x3ff, 10},        // every frame
      {10, 20, 10, 10, 11, 0x0ff, 8},      // frames 0..7: reaches the vessel threshold
      {10, 21, 10, 11, 10, 0x1fc, 7},      // frames 2..8: stays below it
      {300, 511, 11, 10, 10, 0x3ff, 10},
      {511, 511, 200, 0, 0, 0x155, 5},     // every other frame, last stored pixel
      {100, 100, 0, 0, 0, 0x000, 0},       // never coloured
      {512, 0, 255, 0, 0, 0x3ff, 0},       // rows past the stored ones never count
      {700, 20, 255, 0, 0, 0x3ff, 0},
      {1023, 511, 0, 0, 255, 0x3ff, 0},
  };
  FrameProcessor frame(kColumns, kStoredRows);
  frame.ResetDoppler();
  for (int f = 0; f < kFrames; ++f) {
    std::vector<const Pixel*> colourAt(kColumns * kFrameRows, nullptr);
    for (const Pixel& p : pixels)
      if (p.colouredFrames & (1u << f)) colourAt[p.row * kColumns + p.column] = &p;
    frame.BeginFrame("t");
    for (int i = 0; i < kColumns * kFrameRows; ++i) {
      const unsigned char gray = static_cast<unsigned char>(i * 7 + f);
      if (colourAt[i]) frame.PutPixel(colourAt[i]->red, colourAt[i]->green, colourAt[i]->blue);
      else frame.PutPixel(gray, gray, gray);
    }
    frame.AccumulateDoppler();
  }

  EXPECT_EQ(frame.m_DopplerFrameCount, kFrames);
  std::vector<int> expected(kColumns * kStoredRows, 0);
  for (const Pixel& p : pixels)
    if (p.row < kStoredRows) expected[p.row * kColumns + p.column] = p.count;
  const unsigned char* counts = frame.m_DopplerImage->GetBufferPointer();
  for (int i = 0; i < kColumns * kStoredRows; ++i)
    ASSERT_EQ(counts[i], expected[i]) << "row " << i / kColumns << ", column " << i % kColumns;
}

TEST(DopplerAccumulationTest, ResetStartsTheCycleAfresh) {
  FrameProcessor frame(2, 1);
  frame.BeginFrame("t");
  frame.PutPixel(1, 2, 3);
  frame.PutPixel(4, 4, 4);
  frame.AccumulateDoppler();
  frame.AccumulateDoppler();
  frame.m_BinaryImage->GetBufferPointer()[1] = 1;
  frame.m_VesselFound = true;
  frame.m_VesselX = 5;
  frame.m_DetectVessels = true;
  EXPECT_EQ(frame.m_DopplerImage->GetBufferPointer()[0], 2);

  frame.ResetDoppler();
  EXPECT_EQ(frame.m_DopplerImage->GetBufferPointer()[0], 0);
  EXPECT_EQ(frame.m_BinaryImage->GetBufferPointer()[1], 0);
  EXPECT_EQ(frame.m_DopplerFrameCount, 0);
  EXPECT_FALSE(frame.m_VesselFound);
  EXPECT_EQ(frame.m_VesselX, 0);
  EXPECT_TRUE(frame.m_DetectVessels);  // the cycle flag is the caller's
}

}  // namespace
