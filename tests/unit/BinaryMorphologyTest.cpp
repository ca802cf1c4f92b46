// The detection's direct image steps against ITK's filters, pixel for pixel, on varied masks:
// random blobs, specks and noise, shapes cut by the image edges, empty and full masks, more
// regions than 8 bits hold, and an odd-sized image; then the whole detection both ways.
#include "processing/BinaryMorphology.h"
#include "processing/FrameProcessor.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <itkBinaryBallStructuringElement.h>
#include <itkBinaryDilateImageFilter.h>
#include <itkBinaryErodeImageFilter.h>
#include <itkConnectedComponentImageFilter.h>
#include <itkRelabelComponentImageFilter.h>
#include <itkRescaleIntensityImageFilter.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Labels need more than 8 bits, because one of the masks holds 400 regions.
typedef itk::Image<unsigned int, 2> LabelImage;
typedef itk::BinaryBallStructuringElement<unsigned char, 2> Ball;

// A test image of zeros and ones, stored row after row: column c of row r is at r * width + c. The
// text names the mask in failure messages.
struct Mask {
  std::string what;
  int width, height;
  std::vector<uint8_t> pixels;
};

Mask Blank(const std::string& what, int width, int height, uint8_t value = 0) {
  return {what, width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height, value)};
}

// Sets every pixel whose distance from the centre is at most the radius, leaving out those beyond
// the image. Radius 0 sets a single pixel, radius 1 a cross of five.
void Disc(Mask& mask, int column, int row, int radius, uint8_t value = 1) {
  for (int r = row - radius; r <= row + radius; ++r)
    for (int c = column - radius; c <= column + radius; ++c)
      if (r >= 0 && r < mask.height && c >= 0 && c < mask.width && (r - row) * (r - row) + (c - column) * (c - column) <= radius * radius)
        mask.pixels[static_cast<size_t>(r) * mask.width + c] = value;
}

// Builds the same masks on every call, since the generator starts from a fixed seed. The masks
// draw from one sequence, so adding or moving a random mask changes the ones after it.
std::vector<Mask> VariedMasks() {
  std::vector<Mask> masks;
  std::mt19937 random(5);
  masks.push_back(Blank("empty", 512, 512));
  masks.push_back(Blank("full", 512, 512, 1));

  Mask blobs = Blank("random blobs of all sizes", 512, 512);
  // The order in which the arguments are drawn is up to the compiler, so the blobs may differ
  // between builds. The tests do not depend on it, as they compare two results for the same mask.
  for (int k = 0; k < 60; ++k) Disc(blobs, random() % 512, random() % 512, random() % 12);
  masks.push_back(blobs);

  Mask edges = Blank("shapes cut by the edges and corners", 512, 512);
  // Discs centred on the border leave a half inside the image, or a quarter at a corner. In the
  // inner call c serves as the row, which gives the top and bottom edges theirs.
  for (int c : {0, 511}) {
    for (int r : {0, 255, 511}) Disc(edges, c, r, 4);
    Disc(edges, 255, c, 3);
  }
  for (int i = 0; i < 512; ++i) edges.pixels[i] = edges.pixels[511 * 512 + i] = 1;  // first and last row
  masks.push_back(edges);

  Mask noise = Blank("noise, one pixel in three", 512, 512);
  for (uint8_t& p : noise.pixels) p = random() % 3 == 0;
  masks.push_back(noise);

  Mask dense = Blank("dense noise with holes", 512, 512);
  for (uint8_t& p : dense.pixels) p = random() % 8 != 0;
  masks.push_back(dense);

  Mask many = Blank("400 spots: more regions than 8 bits", 512, 512);
  // Centres lie 25 pixels apart and the largest radius is 3, so no two spots touch and the count
  // stays at 400. The last centre is at 8 + 25 * 19 = 483, inside the image.
  for (int k = 0; k < 400; ++k) Disc(many, 8 + 25 * (k % 20), 8 + 25 * (k / 20), 1 + k % 3);
  masks.push_back(many);

  Mask ties = Blank("equal-sized regions", 512, 512);
  // Each spot lies lower and further left than the one before. With equal sizes the labels depend
  // only on how ties are settled, and an order by column would differ from one by row.
  for (int k = 0; k < 6; ++k) Disc(ties, 400 - 60 * k, 50 + 70 * k, 5);
  masks.push_back(ties);

  Mask odd = Blank("odd-sized image, blobs and noise", 97, 61);
  for (int k = 0; k < 8; ++k) Disc(odd, random() % 97, random() % 61, random() % 6);
  for (int k = 0; k < 200; ++k) odd.pixels[random() % odd.pixels.size()] = 1;
  masks.push_back(odd);

  Mask snake = Blank("one winding region that meets itself late", 512, 512);
  for (int r = 10; r < 500; r += 20) {
    for (int c = 10; c < 500; ++c) snake.pixels[r * 512 + c] = 1;
    // The joining column changes sides from one bar to the next. Row 30 starts at column 10 with
    // nothing above it and meets the earlier bar only at column 499, so a row by row scan must
    // merge two labels it has already given out.
    const int side = (r / 20) % 2 ? 10 : 499;
    for (int rr = r; rr < r + 20 && rr < 500; ++rr) snake.pixels[rr * 512 + side] = 1;
  }
  masks.push_back(snake);
  return masks;
}

GrayImageType::Pointer ImageOf(const Mask& mask) {
  GrayImageType::Pointer image = GrayImageType::New();
  itk::ImageRegion<2> region({{0, 0}}, {{static_cast<itk::SizeValueType>(mask.width), static_cast<itk::SizeValueType>(mask.height)}});
  image->SetRegions(region);
  image->Allocate();
  // ITK stores an image with the column running fastest, the same order as the mask, so a plain
  // copy is enough.
  std::copy(mask.pixels.begin(), mask.pixels.end(), image->GetBufferPointer());
  return image;
}

// Copies the pixels out, so the result stays valid after the image and the filter that owns it are
// gone.
template <typename TImage>
std::vector<typename TImage::PixelType> PixelsOf(TImage* image) {
  const size_t pixels = image->GetBufferedRegion().GetNumberOfPixels();
  return std::vector<typename TImage::PixelType>(image->GetBufferPointer(), image->GetBufferPointer() + pixels);
}

Ball BallOf(unsigned long radius) {
  Ball ball;
  // The radius fixes the kernel's size, 2 * radius + 1 on each side, and has to be set before the
  // ball is filled in.
  ball.SetRadius(radius);
  ball.CreateStructuringElement();
  return ball;
}

template <typename TFilter>
std::vector<uint8_t> ItkMorphology(const Mask& mask, unsigned long radius) {
  typename TFilter::Pointer filter = TFilter::New();
  filter->SetKernel(BallOf(radius));
  // The masks mark their shapes with 1, while the filters take the pixel type's largest value as
  // foreground unless told otherwise.
  filter->SetForegroundValue(1);
  filter->SetInput(ImageOf(mask));
  filter->Update();
  return PixelsOf(filter->GetOutput());
}

TEST(BinaryMorphologyTest, ErosionAndDilationMatchItkPixelForPixel) {
  typedef itk::BinaryErodeImageFilter<GrayImageType, GrayImageType, Ball> Erode;
  typedef itk::BinaryDilateImageFilter<GrayImageType, GrayImageType, Ball> Dilate;
  for (const Mask& mask : VariedMasks()) {
    for (unsigned long radius : {1ul, 2ul, 6ul}) {
      morphology::Kernel kernel;
      // The kernel is taken from the same ball that the ITK filters get, so a difference in the
      // result comes from the erosion or dilation and not from the shape.
      ASSERT_TRUE(morphology::KernelOf(BallOf(radius), &kernel));
      std::vector<uint8_t> ours(mask.pixels.size());
      morphology::Erode(mask.pixels.data(), ours.data(), mask.width, mask.height, kernel);
      EXPECT_EQ(ours, ItkMorphology<Erode>(mask, radius)) << "erosion, radius " << radius << ", " << mask.what;
      morphology::Dilate(mask.pixels.data(), ours.data(), mask.width, mask.height, kernel);
      EXPECT_EQ(ours, ItkMorphology<Dilate>(mask, radius)) << "dilation, radius " << radius << ", " << mask.what;
    }
  }
}

// ITK's first filter numbers the regions, joining pixels along edges and not across corners; the
// second renumbers them by size, with 1 for the largest and 0 left for the background. Both the
// count and every label must agree, so connectivity, order of size and ties are all checked.
TEST(BinaryMorphologyTest, LabelsBySizeMatchItkPixelForPixel) {
  typedef itk::ConnectedComponentImageFilter<GrayImageType, LabelImage> Label;
  typedef itk::RelabelComponentImageFilter<LabelImage, LabelImage> Relabel;
  for (const Mask& mask : VariedMasks()) {
    Label::Pointer label = Label::New();
    label->SetInput(ImageOf(mask));
    Relabel::Pointer relabel = Relabel::New();
    relabel->InPlaceOn();
    relabel->SetInput(label->GetOutput());
    relabel->Update();

    std::vector<unsigned int> ours(mask.pixels.size());
    const unsigned long regions = morphology::LabelBySize(mask.pixels.data(), ours.data(), mask.width, mask.height);
    EXPECT_EQ(regions, relabel->GetNumberOfObjects()) << mask.what;
    EXPECT_EQ(ours, PixelsOf(relabel->GetOutput())) << mask.what;
  }
}

TEST(BinaryMorphologyTest, StretchMatchesItkRescale) {
  typedef itk::RescaleIntensityImageFilter<GrayImageType, GrayImageType> Rescale;
  // Images of a single value have a range of zero, where a plain division by maximum minus minimum
  // would fail.
  std::vector<Mask> images = {Blank("all 0", 64, 64), Blank("all 7", 64, 64, 7), Blank("all 255", 64, 64, 255)};
  std::mt19937 random(9);
  for (auto [low, high] : {std::pair<int, int>{0, 1}, {0, 10}, {3, 200}, {0, 255}, {17, 18}, {1, 255}}) {
    Mask image = Blank("values " + std::to_string(low) + ".." + std::to_string(high), 64, 64);
    for (uint8_t& p : image.pixels) p = static_cast<uint8_t>(low + random() % (high - low + 1));
    // Random values might miss the ends of the range. These two pixels pin them, so 3..200 really
    // spans 3 to 200 and the stretch must carry 3 to 0 and 200 to 255.
    image.pixels[0] = static_cast<uint8_t>(low);
    image.pixels[1] = static_cast<uint8_t>(high);
    images.push_back(image);
  }
  for (const Mask& image : images) {
    Rescale::Pointer rescale = Rescale::New();
    rescale->SetOutputMinimum(0);
    rescale->SetOutputMaximum(255);
    rescale->SetInput(ImageOf(image));
    rescale->Update();
    GrayImageType::Pointer ours = ImageOf(image);
    StretchGray(ImageOf(image), ours);
    EXPECT_EQ(PixelsOf(ours.GetPointer()), PixelsOf(rescale->GetOutput())) << image.what;
  }
}

// The whole detection, directly and through the filters: the same console lines, hand-over
// and three files, byte for byte.
TEST(BinaryMorphologyTest, DetectionGivesTheSameLinesAndFilesBothWays) {
  ScratchFolder folder;
  for (const Mask& mask : VariedMasks()) {
    // The frame below is fixed at 512 by 512 and filled by running index, so a mask of another
    // width would land in the wrong rows.
    if (mask.width != 512 || mask.height != 512) continue;
    struct Result {
      std::vector<std::string> lines;
      bool found;
      int x, y;
      std::string files[3];
    } results[2];
    for (int way = 0; way < 2; ++way) {
      // Both runs write the same file names. Removing the files first keeps one left by the
      // earlier run from being compared when this run writes none.
      for (const char* file : {"binaryThreshold.tif", "binaryMorphology.tif", "markedVessels.tif"}) unlink(file);
      FrameProcessor frame(512, 512);
      // Marked pixels get 8 to 10 and the others 0 to 7, so a threshold between 7 and 8 gives back
      // the mask, with varied grey values on both sides.
      for (size_t i = 0; i < mask.pixels.size(); ++i) frame.m_DopplerImage->GetBufferPointer()[i] = mask.pixels[i] ? 8 + i % 3 : i % 8;
      ConsoleCapture console;
      frame.RunVesselPipeline(true, way == 1);
      Result& result = results[way];
      result.lines = console.Lines();
      result.found = frame.m_VesselFound;
      result.x = frame.m_VesselX;
      result.y = frame.m_VesselY;
      int k = 0;
      for (const char* file : {"binaryThreshold.tif", "binaryMorphology.tif", "markedVessels.tif"}) result.files[k++] = FileText(file);
    }
    EXPECT_EQ(results[0].lines, results[1].lines) << mask.what;
    EXPECT_EQ(results[0].found, results[1].found) << mask.what;
    EXPECT_EQ(results[0].x, results[1].x) << mask.what;
    EXPECT_EQ(results[0].y, results[1].y) << mask.what;
    // Compares inside EXPECT_TRUE so that a mismatch does not print the binary contents of both
    // files.
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(results[0].files[k] == results[1].files[k]) << "file " << k << ", " << mask.what;
  }
}

}  // namespace
