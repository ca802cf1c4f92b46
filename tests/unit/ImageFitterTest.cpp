// Images of any size into the two frame forms: the geometry rule (scale, centring, rows
// covered, black rest), bilinear values, channel order, and tables that follow the size.
#include "sources/FrameForms.h"
#include "support/VectorPaths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

using namespace FrameForm;

// A test image whose value is linear in row and column, so bilinear sampling reproduces the
// linear value at the sampled position (within rounding).
struct LinearImage {
  int width, height, components;
  std::vector<unsigned char> pixels;

  LinearImage(int w, int h, int c) : width(w), height(h), components(c), pixels(static_cast<size_t>(w) * h * c) {
    for (int r = 0; r < h; ++r)
      for (int x = 0; x < w; ++x)
        for (int k = 0; k < c; ++k) pixels[(static_cast<size_t>(r) * w + x) * c + k] = static_cast<unsigned char>(std::lround(Value(r, x, k)));
  }
  // Red (or gray) runs across the columns, green down the rows, blue is flat.
  double Value(double row, double column, int component) const {
    if (component == 0) return width > 1 ? 250.0 * column / (width - 1) : 100.0;
    if (component == 1) return height > 1 ? 250.0 * row / (height - 1) : 100.0;
    return 77.0;
  }
};

// The image position a frame pixel samples: output centres mapped back, clamped at the edges.
double SourceAt(int output, double scale, int size) {
  return std::min(std::max((output + 0.5) / scale - 0.5, 0.0), size - 1.0);
}

const BITMAPINFOHEADER& Header(const SourceFrame& frame) {
  return *reinterpret_cast<const BITMAPINFOHEADER*>(frame.info.data());
}

TEST(ImageFitterTest, GeometryRulePlacesEverySizeAndLeavesTheRestBlack) {
  struct Case {
    int width, height;
    double scale;
    int firstColumn, rows, columns;
  };
  const Case cases[] = {
      {512, 1024, 1.0, 0, 1024, 512},         // the window itself
      {820, 616, 512.0 / 820, 0, 385, 512},   // wider than tall: full width, rows to spare
      {256, 256, 2.0, 0, 512, 512},           // enlarged
      {128, 1024, 1.0, 192, 1024, 128},       // narrow: centred
      {300, 2048, 0.5, 181, 1024, 150},       // tall: reduced, centred
      {4096, 4096, 0.125, 0, 512, 512},       // the largest accepted
      {1, 1, 512.0, 0, 512, 512},             // a single pixel fills a square
      {640, 3, 0.8, 0, 2, 512},               // a strip
  };
  for (int components : {1, 3}) {
    ImageFitter fitter;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + ", " + std::to_string(components));
      LinearImage image(c.width, c.height, components);
      SourceFrame frame;
      ASSERT_TRUE(fitter.Fit(image.pixels.data(), c.width, c.height, components, static_cast<long>(c.width) * components, &frame));
      EXPECT_DOUBLE_EQ(fitter.Scale(), c.scale);
      EXPECT_EQ(fitter.FirstColumn(), c.firstColumn);
      EXPECT_EQ(fitter.Rows(), c.rows);
      EXPECT_EQ(fitter.Columns(), c.columns);

      const size_t pixelBytes = components;
      const long rowBytes = components == 1 ? kFrameWidth : kRowBytes24;
      ASSERT_EQ(frame.bits.size(), static_cast<size_t>(rowBytes) * kFrameHeight);
      for (int row = 0; row < kFrameHeight; ++row)
        for (int column = 0; column < kFrameWidth; ++column) {
          const int shown = column - kFirstShownColumn - c.firstColumn;
          const bool covered = row < c.rows && shown >= 0 && shown < c.columns;
          const unsigned char* pixel = &frame.bits[row * rowBytes + column * pixelBytes];
          for (int k = 0; k < components; ++k) {
            if (!covered) {
              ASSERT_EQ(pixel[k], 0) << "black outside the image at " << row << "," << column;
              continue;
            }
            // Gray is component 0; a 24-bit pixel holds blue, green, red.
            const int component = components == 1 ? 0 : 2 - k;
            const double expected = image.Value(SourceAt(row, c.scale, c.height), SourceAt(shown, c.scale, c.width), component);
            ASSERT_NEAR(pixel[k], expected, 1.5) << "at " << row << "," << column << " byte " << k;
          }
        }
    }
  }
}

TEST(ImageFitterTest, ExactSizeCopiesAndKnownPixelsKeepTheirValues) {
  // An image of the window's size lands unchanged, one to one, from frame column 38.
  std::vector<unsigned char> gray(512 * 1024), rgb(512 * 1024 * 3);
  for (size_t i = 0; i < gray.size(); ++i) gray[i] = static_cast<unsigned char>(i * 7 + i / 509);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<unsigned char>(i * 13 + i / 311);
  ImageFitter fitter;
  SourceFrame frame;
  ASSERT_TRUE(fitter.Fit(gray.data(), 512, 1024, 1, 512, &frame));
  for (int r = 0; r < 1024; ++r)
    for (int c = 0; c < 512; ++c) ASSERT_EQ(frame.bits[r * kFrameWidth + 38 + c], gray[r * 512 + c]) << r << "," << c;
  ASSERT_TRUE(fitter.Fit(rgb.data(), 512, 1024, 3, 512 * 3, &frame));
  for (int r = 0; r < 1024; ++r)
    for (int c = 0; c < 512; ++c)
      for (int k = 0; k < 3; ++k)
        ASSERT_EQ(frame.bits[r * kRowBytes24 + 3 * (38 + c) + k], rgb[3 * (r * 512 + c) + 2 - k]) << r << "," << c;

  // A dark disc in an 820 x 616 gray image: its centre (row 308, column 410) lands at
  // frame row 308 * s, display column 410 * s, s = 512 / 820 (pixel centres mapped).
  std::vector<unsigned char> disc(820 * 616, 200);
  for (int r = 0; r < 616; ++r)
    for (int c = 0; c < 820; ++c)
      if ((r - 308) * (r - 308) + (c - 410) * (c - 410) <= 40 * 40) disc[r * 820 + c] = 20;
  ASSERT_TRUE(fitter.Fit(disc.data(), 820, 616, 1, 820, &frame));
  const double s = 512.0 / 820;
  const int row = static_cast<int>((308 + 0.5) * s), column = static_cast<int>((410 + 0.5) * s);
  EXPECT_EQ(frame.bits[row * kFrameWidth + 38 + column], 20);
  EXPECT_EQ(frame.bits[row * kFrameWidth + 38 + column + static_cast<int>(45 * s)], 200);
  EXPECT_EQ(frame.bits[(row + static_cast<int>(45 * s)) * kFrameWidth + 38 + column], 200);
}

TEST(ImageFitterTest, FrameFormsAndRowStrideAndRefusals) {
  // Rows further apart than the pixels (padding) are followed; padding bytes never show.
  const int width = 5, height = 4;
  const long stride = 8;
  std::vector<unsigned char> padded(stride * height, 255);
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c) padded[r * stride + c] = static_cast<unsigned char>(10 * r + c);
  ImageFitter fitter;
  SourceFrame gray;
  ASSERT_TRUE(fitter.Fit(padded.data(), width, height, 1, stride, &gray));
  for (size_t i = 0; i < gray.bits.size(); ++i) ASSERT_LT(gray.bits[i], 40) << i;

  const BITMAPINFOHEADER& g = Header(gray);
  ASSERT_EQ(gray.info.size(), static_cast<size_t>(kInfoBytes8));
  EXPECT_EQ(g.biSize, 40u);
  EXPECT_EQ(g.biWidth, kFrameWidth);
  EXPECT_EQ(g.biHeight, -kFrameHeight);
  EXPECT_EQ(g.biBitCount, 8);
  for (int k = 0; k < 256; ++k) {
    const unsigned char* entry = &gray.info[40 + 4 * k];
    ASSERT_TRUE(entry[0] == k && entry[1] == k && entry[2] == k && entry[3] == 0) << k;
  }

  std::vector<unsigned char> rgb(static_cast<size_t>(width) * height * 3, 90);
  SourceFrame colour;
  ASSERT_TRUE(fitter.Fit(rgb.data(), width, height, 3, width * 3, &colour));
  const BITMAPINFOHEADER& h = Header(colour);
  ASSERT_EQ(colour.info.size(), static_cast<size_t>(kInfoBytes24));
  EXPECT_EQ(h.biBitCount, 24);
  EXPECT_EQ(h.biWidth, kFrameWidth);
  EXPECT_EQ(h.biHeight, -kFrameHeight);
  EXPECT_EQ(h.biSizeImage, static_cast<uint32_t>(kRowBytes24 * kFrameHeight));
  EXPECT_EQ(kRowBytes24 % 4, 0);

  // Refused: the frame stays as it was.
  struct Refusal { const char* name; int width, height, components; long rowBytes; };
  const Refusal refusals[] = {{"2 components", 4, 4, 2, 8}, {"no width", 0, 4, 1, 4}, {"no height", 4, 0, 1, 4},
                              {"too wide", ImageFitter::kMaxSide + 1, 1, 1, ImageFitter::kMaxSide + 1},
                              {"rows overlap", 4, 4, 3, 11}};
  std::vector<unsigned char> big(static_cast<size_t>(ImageFitter::kMaxSide + 1) * 3, 1);
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    SourceFrame untouched;
    untouched.bits.assign(3, 9);
    EXPECT_FALSE(fitter.Fit(big.data(), r.width, r.height, r.components, r.rowBytes, &untouched));
    EXPECT_EQ(untouched.bits, std::vector<unsigned char>(3, 9));
    EXPECT_TRUE(untouched.info.empty());
  }
}

TEST(ImageFitterTest, TablesFollowTheSizeWhenItChangesBack) {
  // One fitter alternating sizes gives what fresh fitters give.
  LinearImage a(820, 616, 3), b(300, 2048, 3);
  ImageFitter shared;
  for (const LinearImage* image : {&a, &b, &a, &b}) {
    ImageFitter fresh;
    SourceFrame expected, got;
    ASSERT_TRUE(fresh.Fit(image->pixels.data(), image->width, image->height, 3, image->width * 3L, &expected));
    ASSERT_TRUE(shared.Fit(image->pixels.data(), image->width, image->height, 3, image->width * 3L, &got));
    ASSERT_EQ(got.bits, expected.bits) << image->width;
  }
}

// Random pixels (every value up to 255, in every channel) of one size and form.
std::vector<unsigned char> RandomImage(int width, int height, int components) {
  std::vector<unsigned char> pixels(static_cast<size_t>(width) * height * components);
  std::mt19937 random(static_cast<unsigned>(width * 31 + height + components));
  for (unsigned char& p : pixels) p = static_cast<unsigned char>(random());
  return pixels;
}

// The frame the geometry rule asks for, pixel by pixel: output centres mapped back, weights in
// 256ths, the two rows blended first (x256), then the two columns, rounded; black elsewhere.
std::vector<unsigned char> ReferenceBits(const std::vector<unsigned char>& image, int width, int height, int components) {
  const double scale = std::min(1024.0 / height, 512.0 / width);
  const int rows = std::clamp(static_cast<int>(std::lround(height * scale)), 1, 1024);
  const int columns = std::clamp(static_cast<int>(std::lround(width * scale)), 1, 512);
  const int firstColumn = (512 - columns) / 2;
  struct Tap { int first, second, weight; };
  const auto tap = [&](int i, int size) {
    const double at = SourceAt(i, scale, size);
    int first = static_cast<int>(at), weight = static_cast<int>(std::lround((at - first) * 256));
    if (weight == 256) ++first, weight = 0;
    return Tap{first, std::min(first + 1, size - 1), weight};
  };
  const long rowBytes = components == 1 ? kFrameWidth : kRowBytes24;
  std::vector<unsigned char> bits(static_cast<size_t>(rowBytes) * kFrameHeight, 0);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c) {
      const Tap down = tap(r, height), across = tap(c, width);
      for (int k = 0; k < components; ++k) {
        const auto at = [&](int row, int column) { return image[(static_cast<size_t>(row) * width + column) * components + k]; };
        const uint32_t left = at(down.first, across.first) * (256 - down.weight) + at(down.second, across.first) * down.weight;
        const uint32_t right = at(down.first, across.second) * (256 - down.weight) + at(down.second, across.second) * down.weight;
        const uint32_t value = (left * (256 - across.weight) + right * across.weight + 32768) >> 16;
        // A 24-bit frame holds blue, green, red.
        const int place = components == 1 ? 0 : 2 - k;
        bits[r * rowBytes + (kFirstShownColumn + firstColumn + c) * components + place] = static_cast<unsigned char>(value);
      }
    }
  return bits;
}

class ImageFitterPathTest : public OnVectorPath<> {};

// Every byte against the reference, on each vector path: reduced, enlarged, copied at scale 1
// (full and centred), gray and RGB; and frames filled again in turn by one fitter, as a source's
// three frames are, across changes of size and form (the black rest written again only when the
// geometry or form changed).
TEST_P(ImageFitterPathTest, EveryByteMatchesTheReferenceAlsoInFramesFilledAgain) {
  struct Case { int width, height, components; };
  const Case cases[] = {{820, 616, 3}, {820, 616, 3}, {820, 616, 3}, {820, 616, 3}, {820, 616, 1}, {820, 616, 1},
                        {128, 1024, 3}, {512, 300, 3}, {512, 300, 1}, {512, 1024, 3}, {512, 1024, 3}, {300, 2048, 1},
                        {256, 256, 3}, {7, 5, 3}, {820, 616, 3}, {128, 1024, 1}, {128, 1024, 1}, {128, 1024, 1},
                        {300, 1024, 3}, {7, 1024, 3}, {300, 1024, 3}, {511, 1024, 3}};
  ImageFitter fitter;
  SourceFrame frames[3];
  int step = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(step) + ": " + std::to_string(c.width) + " x " + std::to_string(c.height) + ", " +
                 std::to_string(c.components));
    std::vector<unsigned char> image = RandomImage(c.width, c.height, c.components);
    image[0] = 255;  // the largest value in the first pixel's every channel
    if (c.components == 3) image[1] = image[2] = 255;
    SourceFrame& frame = frames[step++ % 3];
    ASSERT_TRUE(fitter.Fit(image.data(), c.width, c.height, c.components, static_cast<long>(c.width) * c.components, &frame));
    ASSERT_EQ(frame.bits, ReferenceBits(image, c.width, c.height, c.components));
  }
}

TEST(ImageFitterTest, CropKeepsItsRectangleOnlyAndIsFittedAsThatImageWouldBe) {
  // Cropping gives what fitting a copy of the rectangle gives, in both forms; a rectangle
  // running past the image is clipped to it; one beyond the image fits nothing.
  LinearImage image(300, 200, 3);
  struct Case {
    ImageRect crop;
    ImageRect kept;  // empty: refused
  } cases[] = {
      {{40, 30, 120, 90}, {40, 30, 120, 90}},
      {{0, 0, 300, 200}, {0, 0, 300, 200}},
      {{250, 150, 100, 100}, {250, 150, 50, 50}},
      {{299, 199, 1, 1}, {299, 199, 1, 1}},
      {{300, 0, 10, 10}, {}},
      {{0, 200, 10, 10}, {}},
  };
  for (int components : {1, 3}) {
    std::vector<unsigned char> pixels(static_cast<size_t>(300) * 200 * components);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = image.pixels[i / components * 3 + i % components];
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.crop.x) + "," + std::to_string(c.crop.y) + " " + std::to_string(components));
      ImageFitter cropping;
      cropping.SetCrop(c.crop);
      SourceFrame got;
      const bool fitted = cropping.Fit(pixels.data(), 300, 200, components, 300L * components, &got);
      ASSERT_EQ(fitted, !c.kept.Empty());
      if (!fitted) continue;
      std::vector<unsigned char> copy;
      for (int r = 0; r < c.kept.height; ++r) {
        const unsigned char* row = &pixels[(static_cast<size_t>(c.kept.y + r) * 300 + c.kept.x) * components];
        copy.insert(copy.end(), row, row + static_cast<size_t>(c.kept.width) * components);
      }
      ImageFitter plain;
      SourceFrame expected;
      ASSERT_TRUE(plain.Fit(copy.data(), c.kept.width, c.kept.height, components, c.kept.width * static_cast<long>(components), &expected));
      EXPECT_EQ(got.bits, expected.bits);
      EXPECT_EQ(cropping.Scale(), plain.Scale());
    }
  }
}

TEST(ImageFitterTest, IndexedImagesKeepTheirIndicesAndCarryTheirPalette) {
  // Indices never blend: every frame pixel is one of the image's indices, the nearest one, and
  // the header's palette is the image's (blue, green, red order).
  const int width = 37, height = 23;
  std::vector<unsigned char> indices(static_cast<size_t>(width) * height);
  for (size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<unsigned char>(i % 3 == 0 ? 7 : 200);
  std::vector<unsigned char> palette(768);
  for (int k = 0; k < 256; ++k) {
    palette[3 * k] = static_cast<unsigned char>(k);
    palette[3 * k + 1] = static_cast<unsigned char>(255 - k);
    palette[3 * k + 2] = static_cast<unsigned char>(k / 2);
  }
  ImageFitter fitter;
  SourceFrame frame;
  ASSERT_TRUE(fitter.FitIndexed(indices.data(), width, height, width, palette.data(), &frame));
  ASSERT_EQ(frame.info.size(), static_cast<size_t>(kInfoBytes8));
  EXPECT_EQ(Header(frame).biBitCount, 8);
  for (int k = 0; k < 256; ++k) {
    const unsigned char* entry = &frame.info[40 + 4 * k];
    ASSERT_TRUE(entry[2] == palette[3 * k] && entry[1] == palette[3 * k + 1] && entry[0] == palette[3 * k + 2]) << k;
  }
  const double scale = fitter.Scale();
  // Positions within the tables' 1/256 step of half-way may take either neighbour.
  auto near = [](double at, int size, bool* tie) {
    *tie = std::abs(at - std::floor(at) - 0.5) < 1.0 / 256;
    return std::min(size - 1, static_cast<int>(std::lround(at)));
  };
  for (int row = 0; row < fitter.Rows(); ++row)
    for (int column = 0; column < fitter.Columns(); ++column) {
      bool rowTie, columnTie;
      const int y = near(SourceAt(row, scale, height), height, &rowTie);
      const int x = near(SourceAt(column, scale, width), width, &columnTie);
      if (rowTie || columnTie) continue;
      ASSERT_EQ(frame.bits[row * kFrameWidth + kFirstShownColumn + fitter.FirstColumn() + column], indices[y * width + x])
          << row << "," << column;
    }
  // Outside the image: index 0.
  EXPECT_EQ(frame.bits[(kFrameHeight - 1) * kFrameWidth + kFirstShownColumn], 0);
}

}  // namespace

namespace {

// The row copy of scale 1 on each vector path, for every length up to several steps of the
// widest, from a row that starts anywhere in memory: every output byte in blue, green, red order
// and nothing written before or past the row.
TEST_P(ImageFitterPathTest, RgbRowCopyOfEveryLength) {
  const int kMost = 200, kMargin = 64;
  std::vector<unsigned char> source(3 * kMost + 2 * kMargin), target(3 * kMost + 2 * kMargin);
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<unsigned char>(i * 7 + i / 3);
  for (int pixels = 0; pixels <= kMost; ++pixels) {
    const int start = kMargin + pixels % 5;
    std::fill(target.begin(), target.end(), 0xA5);
    CopyRgbRow(source.data() + start, target.data() + start, pixels);
    int wrong = 0;
    for (int p = 0; p < pixels; ++p)
      for (int c = 0; c < 3; ++c) wrong += target[start + 3 * p + c] != source[start + 3 * p + 2 - c];
    for (int i = 0; i < start; ++i) wrong += target[i] != 0xA5;
    for (size_t i = start + 3 * pixels; i < target.size(); ++i) wrong += target[i] != 0xA5;
    ASSERT_EQ(wrong, 0) << pixels << " pixels";
  }
}

INSTANTIATE_VECTOR_PATHS(ImageFitterPathTest);

}  // namespace

// Pixels that are not square are shown at their true aspect: the two axes scaled by their
// spacings into square frame pixels, the image still whole; square or unknown spacings keep the
// one-scale rule byte for byte.
TEST(ImageFitterTest, NonSquarePixelsAreShownAtTheirTrueAspect) {
  struct Case {
    int width, height;
    FrameSpacing spacing;
    int rows, columns;
    double frameMm;  // of the square frame pixels
  };
  const Case cases[] = {
      // 200 x 100 pixels of 0.4 mm across and 0.2 mm down: 80 x 20 mm, full width at 80 / 512 mm.
      {200, 100, {0.4, 0.2}, 128, 512, 80.0 / 512},
      // 100 x 400 pixels of 0.1 x 0.3 mm: 10 x 120 mm, full depth at 120 / 1024 mm.
      {100, 400, {0.1, 0.3}, 1024, 85, 120.0 / 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    const LinearImage image(c.width, c.height, 1);
    ImageFitter fitter;
    fitter.SetSpacing(c.spacing);
    SourceFrame frame;
    ASSERT_TRUE(fitter.Fit(image.pixels.data(), c.width, c.height, 1, c.width, &frame));
    EXPECT_EQ(fitter.Rows(), c.rows);
    EXPECT_EQ(fitter.Columns(), c.columns);
    const FrameSpacing shown = BufferSpacing(c.spacing, fitter.Scale(), fitter.ColumnScale());
    EXPECT_NEAR(shown.x, c.frameMm, 1e-12);
    EXPECT_NEAR(shown.y, c.frameMm, 1e-12);
    // The picture's proportions in mm are its image's.
    const double aspect = c.height * c.spacing.y / (c.width * c.spacing.x);
    EXPECT_NEAR(fitter.Rows() * shown.y / (fitter.Columns() * shown.x) / aspect, 1.0, 0.01);  // a whole pixel's rounding
  }
  // Square (to a sender's float rounding) and unknown spacings: the frame of no spacing at all.
  const LinearImage image(300, 200, 3);
  SourceFrame plain, square, unknown;
  ImageFitter plainFitter, squareFitter, unknownFitter;
  squareFitter.SetSpacing({0.12, 0.12000001});
  unknownFitter.SetSpacing({});
  ASSERT_TRUE(plainFitter.Fit(image.pixels.data(), 300, 200, 3, 900, &plain));
  ASSERT_TRUE(squareFitter.Fit(image.pixels.data(), 300, 200, 3, 900, &square));
  ASSERT_TRUE(unknownFitter.Fit(image.pixels.data(), 300, 200, 3, 900, &unknown));
  EXPECT_EQ(plain.bits, square.bits);
  EXPECT_EQ(plain.bits, unknown.bits);
  EXPECT_EQ(squareFitter.ColumnScale(), squareFitter.Scale());
  // A spacing that changes the aspect remakes the tables for the same size.
  squareFitter.SetSpacing({0.24, 0.12});
  ASSERT_TRUE(squareFitter.Fit(image.pixels.data(), 300, 200, 3, 900, &square));
  EXPECT_EQ(squareFitter.Columns(), 512);
  EXPECT_EQ(squareFitter.Rows(), 171);  // 200 x 0.12 / (300 x 0.24 / 512)
}

// The frame row of an image row: the crop's top removed, then scaled.
TEST(ImageFitterTest, FrameRowOfAnImageRowFollowsTheCropAndTheScale) {
  const LinearImage image(64, 40, 1);
  ImageFitter fitter;
  fitter.SetCrop(ImageRect{8, 4, 48, 32});
  SourceFrame frame;
  ASSERT_TRUE(fitter.Fit(image.pixels.data(), 64, 40, 1, 64, &frame));
  const double scale = 512.0 / 48;
  EXPECT_DOUBLE_EQ(fitter.Scale(), scale);
  EXPECT_DOUBLE_EQ(fitter.FrameRow(4), 0.0);
  EXPECT_DOUBLE_EQ(fitter.FrameRow(-35.5), -39.5 * scale);
  EXPECT_DOUBLE_EQ(fitter.FrameRow(14.5), 10.5 * scale);
}
