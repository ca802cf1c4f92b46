// Vessel detection on small hand-made count images: the threshold, the cleaning, the regions
// and their truncated centres, the console lines, the three images, and failing filters.
#include "processing/FrameProcessor.h"
#include "base/FrameSpacing.h"
#include "support/TestSupport.h"
#include "support/TiffReadBack.h"

#include <gtest/gtest.h>
#include <itkBinaryBallStructuringElement.h>
#include <itkBinaryDilateImageFilter.h>
#include <itkBinaryErodeImageFilter.h>
#include <itkVersion.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

const int kSize = 512;

// A rectangle of equal counts centred on (column, row); width and height odd.
struct Blob {
  // Paint covers width / 2 pixels to each side by integer division: a width of 3 gives one on each
  // side, 3 in all, while an even 4 would paint 5.
  int column, row, width, height;
  unsigned char count;
};

// The value is separate from blob.count so that a blob can also be painted into an expected mask.
// Nothing is clipped, so the blob must lie wholly inside the image.
void Paint(unsigned char* image, const Blob& blob, unsigned char value) {
  for (int r = blob.row - blob.height / 2; r <= blob.row + blob.height / 2; ++r)
    for (int c = blob.column - blob.width / 2; c <= blob.column + blob.width / 2; ++c)
      image[r * kSize + c] = value;
}

// A 3 x 3 blob counted in all ten frames.
Blob Spot(int column, int row) { return {column, row, 3, 3, 10}; }

// Runs one detection on the blobs, the frames' spacing as given (unknown by default); returns
// the console lines.
std::vector<std::string> Detect(FrameProcessor& frame, const std::vector<Blob>& blobs, FrameSpacing spacing = {}) {
  // Blobs are added to what m_DopplerImage already holds, so a second run on the same frame needs
  // ResetDoppler first. The spacing is set on each run, which also clears one left by an earlier
  // run.
  for (const Blob& blob : blobs) Paint(frame.m_DopplerImage->GetBufferPointer(), blob, blob.count);
  SetLastFrameSpacing(spacing);
  ConsoleCapture console;
  frame.DetectVessels();
  return console.Lines();
}

// A written image read back; it must store one 8-bit component per pixel.
GrayImageType::Pointer ReadGray(const std::string& file) {
  // The result is null when the file cannot be read, so callers assert it first. The returned
  // smart pointer keeps the image alive after tiff is gone.
  const TiffReadBack<GrayImageType> tiff = ReadTiff<GrayImageType>(file);
  if (!tiff.pixels) return nullptr;
  EXPECT_EQ(tiff.components, 1u) << file;
  EXPECT_EQ(tiff.componentType, itk::IOComponentEnum::UCHAR) << file;
  return tiff.pixels;
}

int At(const GrayImageType* image, int column, int row) { return image->GetPixel({{column, row}}); }

TEST(VesselDetectionTest, ThresholdTakesCountsOfEightAndMore) {
  ScratchFolder folder;
  FrameProcessor frame(kSize, kSize);
  const std::vector<Blob> blobs = {{100, 100, 3, 3, 7}, {200, 100, 3, 3, 8}, {300, 100, 3, 3, 9},
                                   {400, 100, 3, 3, 10}, {100, 300, 1, 1, 8}};
  const std::vector<std::string> lines = Detect(frame, blobs);
  ASSERT_FALSE(lines.empty());
  // Four blobs reach 8, but the single pixel at (100, 300) does not survive the erosion, which
  // leaves 3. The threshold mask checked below still holds it.
  EXPECT_EQ(lines[0], "Number of vessels found = 3");

  GrayImageType::Pointer written = ReadGray("binaryThreshold.tif");
  ASSERT_TRUE(written);
  std::vector<unsigned char> expected(kSize * kSize, 0);
  for (const Blob& blob : blobs)
    if (blob.count >= 8) Paint(expected.data(), blob, 1);
  for (int i = 0; i < kSize * kSize; ++i) {
    // The mask in memory is 0 and 1, the written file 0 and 255. ASSERT stops at the first wrong
    // pixel instead of reporting up to 262144 of them.
    const int mask = expected[i];
    ASSERT_EQ(frame.m_BinaryImage->GetBufferPointer()[i], mask) << "pixel " << i;
    ASSERT_EQ(written->GetBufferPointer()[i], 255 * mask) << "pixel " << i;
  }
}

TEST(VesselDetectionTest, RegionsOfTheCleanedMaskAndTheirCentres) {
  struct Case {
    const char* what;
    std::vector<Blob> blobs;
    std::vector<std::string> lines;
    int vesselX, vesselY;  // -1: no vessel handed over
  };
  // Erosion leaves one pixel of a 3 x 3 spot, and dilation grows it to a disc reaching 6 each way.
  // Centres 100 and 113 give columns 94..106 and 107..119, which touch; centre 114 starts at 108
  // and leaves 107 free. Taller blobs keep more after erosion, 3 pixels for a height of 5 and 5
  // for 7, and so make larger regions.
  const Case cases[] = {
      {"an isolated pixel is eroded away", {{200, 200, 1, 1, 10}}, {"Number of vessels found = 0"}, -1, -1},
      {"a 3 x 3 blob is one region on its centre", {Spot(100, 200)},
       {"Number of vessels found = 1", "Cluster 1 center = (100, 200)"}, 100, 200},
      {"discs 13 apart touch: one region, centre 106.5 truncated", {Spot(100, 200), Spot(113, 200)},
       {"Number of vessels found = 1", "Cluster 1 center = (106, 200)"}, 106, 200},
      {"vertically too", {Spot(300, 100), Spot(300, 113)},
       {"Number of vessels found = 1", "Cluster 1 center = (300, 106)"}, 300, 106},
      {"discs 14 apart stay two, the larger first", {Spot(100, 200), {114, 200, 3, 5, 10}},
       {"Number of vessels found = 2", "Cluster 1 center = (114, 200)", "Cluster 2 center = (100, 200)"}, 114, 200},
      {"three regions: two cluster lines, the mark on the largest",
       {Spot(100, 100), {300, 100, 3, 5, 10}, {200, 300, 3, 7, 10}},
       {"Number of vessels found = 3", "Cluster 1 center = (200, 300)", "Cluster 2 center = (300, 100)"}, 200, 300},
  };
  ScratchFolder folder;
  for (const Case& c : cases) {
    FrameProcessor frame(kSize, kSize);
    // Set beforehand, -1 is still there afterwards only if DetectVessels handed over no position.
    frame.m_VesselX = frame.m_VesselY = -1;
    EXPECT_EQ(Detect(frame, c.blobs), c.lines) << c.what;
    EXPECT_EQ(frame.m_VesselFound, c.vesselX >= 0) << c.what;
    EXPECT_EQ(frame.m_VesselX, c.vesselX) << c.what;
    EXPECT_EQ(frame.m_VesselY, c.vesselY) << c.what;
  }
}

// With the frames' spacing known, one more line: the largest region's centre depth (the middle
// of its row) and the diameter of a disc of its area (its pixels counted in the label image).
TEST(VesselDetectionTest, LargestVesselInMillimetresWhenTheSpacingIsKnown) {
  ScratchFolder folder;
  FrameProcessor frame(kSize, kSize);
  // With rows of 0.2 mm, the middle of row 300 lies at 300.5 * 0.2 = 60.1 mm, the depth expected
  // below.
  const std::vector<std::string> lines = Detect(frame, {Spot(100, 100), {200, 300, 3, 7, 10}}, FrameSpacing{0.1, 0.2});
  SetLastFrameSpacing(FrameSpacing{});
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "Cluster 1 center = (200, 300)");
  GrayImageType::Pointer labels = ReadGray("markedVessels.tif");
  ASSERT_TRUE(labels);
  const int largest = At(labels, 200, 300);  // the stretched label of cluster 1
  // The pixels are counted by gray level alone, so the two regions must have different levels.
  ASSERT_NE(largest, At(labels, 100, 100));
  int pixels = 0;
  for (int i = 0; i < kSize * kSize; ++i) pixels += labels->GetBufferPointer()[i] == largest;
  ASSERT_GT(pixels, 21);
  char expected[128];
  // One pixel covers 0.1 * 0.2 = 0.02 square millimetres, and a disc of area A is 2 * sqrt(A / pi)
  // across: 200 pixels would be 4 square millimetres and 2.3 mm.
  snprintf(expected, sizeof expected, "Largest vessel: 60.1 mm deep, %.1f mm across (a disc of its area)",
           2 * std::sqrt(pixels * 0.1 * 0.2 / 3.14159265358979));
  EXPECT_EQ(lines[3], expected);
}

TEST(VesselDetectionTest, WritesTheMaskTheCleanedMaskAndTheStretchedLabels) {
  ScratchFolder folder;
  FrameProcessor frame(kSize, kSize);
  ErrorCapture errors;
  Detect(frame, {Spot(100, 100), {300, 100, 3, 5, 10}, {200, 300, 3, 7, 10}});
  EXPECT_EQ(errors.Text(), "");

  GrayImageType::Pointer threshold = ReadGray("binaryThreshold.tif");
  GrayImageType::Pointer morphology = ReadGray("binaryMorphology.tif");
  GrayImageType::Pointer marked = ReadGray("markedVessels.tif");
  ASSERT_TRUE(threshold && morphology && marked);
  EXPECT_EQ(At(threshold, 101, 101), 255);
  EXPECT_EQ(At(threshold, 102, 101), 0);

  // The 3 x 3 spot: eroded to its centre, then a disc of radius 6.
  for (int d : {-6, 6}) {
    EXPECT_EQ(At(morphology, 100 + d, 100), 255);
    EXPECT_EQ(At(morphology, 100, 100 + d), 255);
  }
  for (int d : {-7, 7}) {
    EXPECT_EQ(At(morphology, 100 + d, 100), 0);
    EXPECT_EQ(At(morphology, 100, 100 + d), 0);
  }
  std::set<int> values(morphology->GetBufferPointer(), morphology->GetBufferPointer() + kSize * kSize);
  EXPECT_EQ(values, (std::set<int>{0, 255}));

  // Labels 1..3 by decreasing size, stretched: 85, 170, 255.
  EXPECT_EQ(At(marked, 0, 0), 0);
  EXPECT_EQ(At(marked, 200, 300), 85);
  EXPECT_EQ(At(marked, 300, 100), 170);
  EXPECT_EQ(At(marked, 100, 100), 255);
  values.clear();
  values.insert(marked->GetBufferPointer(), marked->GetBufferPointer() + kSize * kSize);
  EXPECT_EQ(values, (std::set<int>{0, 85, 170, 255}));
}

TEST(VesselDetectionTest, NoRegionKeepsTheEarlierMarkedImageAndHandsOverNothing) {
  ScratchFolder folder;
  FrameProcessor frame(kSize, kSize);
  Detect(frame, {Spot(100, 100)});
  const std::string earlier = FileText("markedVessels.tif");
  ASSERT_FALSE(earlier.empty());
  frame.m_VesselFound = false;  // the display took the mark

  frame.ResetDoppler();
  // An old position is put in so that the checks can tell a run that leaves it alone from one that
  // overwrites it.
  frame.m_VesselX = 100;
  frame.m_VesselY = 100;
  EXPECT_EQ(Detect(frame, {{300, 300, 1, 1, 10}}), std::vector<std::string>{"Number of vessels found = 0"});
  EXPECT_FALSE(frame.m_VesselFound);
  EXPECT_EQ(frame.m_VesselX, 100);
  EXPECT_EQ(FileText("markedVessels.tif"), earlier);
  // The two masks of this run are written all the same.
  GrayImageType::Pointer threshold = ReadGray("binaryThreshold.tif");
  GrayImageType::Pointer morphology = ReadGray("binaryMorphology.tif");
  ASSERT_TRUE(threshold && morphology);
  EXPECT_EQ(At(threshold, 300, 300), 255);
  EXPECT_EQ(At(threshold, 100, 100), 0);
  EXPECT_EQ(*std::max_element(morphology->GetBufferPointer(), morphology->GetBufferPointer() + kSize * kSize), 0);
}

TEST(VesselDetectionTest, MoreRegionsThanAnEightBitLabelHolds) {
  ScratchFolder folder;
  FrameProcessor frame(kSize, kSize);
  std::vector<Blob> blobs;
  // 25 columns by 12 rows of spots 20 apart, with centres from (10, 10) to (490, 230). The discs
  // reach 6 each way, so 7 free pixels stay between neighbours and no two merge.
  for (int k = 0; k < 300; ++k) blobs.push_back(Spot(10 + 20 * (k % 25), 10 + 20 * (k / 25)));
  ErrorCapture errors;
  const std::vector<std::string> lines = Detect(frame, blobs);
  EXPECT_EQ(errors.Text(), "");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Number of vessels found = 300");
  EXPECT_TRUE(frame.m_VesselFound);

  // Labels 0..300 stretched to 0..255: every level from 0 to 255 is used.
  GrayImageType::Pointer marked = ReadGray("markedVessels.tif");
  ASSERT_TRUE(marked);
  std::set<int> values(marked->GetBufferPointer(), marked->GetBufferPointer() + kSize * kSize);
  // 301 labels spread over 256 levels are 0.85 of a level apart, so no level is skipped. Labels
  // kept in 8 bits would wrap instead, 300 to 44.
  EXPECT_EQ(values.size(), 256u);
  EXPECT_EQ(*values.rbegin(), 255);
}

// Filters that fail as they run, put in through ITK's object factory.
typedef itk::BinaryBallStructuringElement<unsigned char, 2> Ball;
// The override goes by the type's name, so these must be the exact filter types that detection
// creates, kernel included; with another type the real filter would run and nothing would fail.
typedef itk::BinaryErodeImageFilter<GrayImageType, GrayImageType, Ball> Erode;
typedef itk::BinaryDilateImageFilter<GrayImageType, GrayImageType, Ball> Dilate;

template <typename TFilter>
class FailingFilter : public TFilter {
 public:
  typedef FailingFilter Self;
  typedef itk::SmartPointer<Self> Pointer;
  itkFactorylessNewMacro(Self);
  // The object factory creates the filter without arguments, so the action reaches it through a
  // static, one for each TFilter.
  static std::function<void()> s_Fail;

 protected:
  // GenerateData runs when the filter is updated, so creating and connecting the filter still work
  // and the failure comes as it runs.
  void GenerateData() override { s_Fail(); }
};
template <typename TFilter>
std::function<void()> FailingFilter<TFilter>::s_Fail;

template <typename TFilter>
class FailingFilterFactory : public itk::ObjectFactoryBase {
 public:
  typedef FailingFilterFactory Self;
  typedef itk::SmartPointer<Self> Pointer;
  itkFactorylessNewMacro(Self);
  const char* GetITKSourceVersion() const override { return ITK_SOURCE_VERSION; }
  const char* GetDescription() const override { return "filters that fail"; }

 protected:
  FailingFilterFactory() {
    // While the factory is registered, a request for TFilter by its type name gives a
    // FailingFilter of it. The argument true enables the override.
    this->RegisterOverride(typeid(TFilter).name(), typeid(FailingFilter<TFilter>).name(), "fails", true,
                           itk::CreateObjectFunction<FailingFilter<TFilter>>::New());
  }
};

// Makes every TFilter created while it lives fail with the given action.
template <typename TFilter>
class FilterFailure {
 public:
  explicit FilterFailure(std::function<void()> fail) : m_Factory(FailingFilterFactory<TFilter>::New()) {
    // The action is in place before the factory is registered, so no filter can be created with an
    // empty or an old one.
    FailingFilter<TFilter>::s_Fail = std::move(fail);
    itk::ObjectFactoryBase::RegisterFactory(m_Factory);
  }
  // The factory list is shared by the whole process; left registered, this factory would make the
  // filter fail in later runs too.
  ~FilterFailure() { itk::ObjectFactoryBase::UnRegisterFactory(m_Factory); }

 private:
  typename FailingFilterFactory<TFilter>::Pointer m_Factory;
};

TEST(VesselDetectionTest, AFailingFilterIsReportedAndTheNextCycleWorks) {
  typedef std::function<void()> Run;
  struct Case {
    const char* what;
    // FilterFailure is a different type for each filter, so a case wraps it in a function, and the
    // object lives just around the call of run().
    std::function<void(const Run&)> failing;  // runs its argument while the filter fails
    std::vector<const char*> report;
  };
  const Case cases[] = {
      {"erosion throws",
       [](const Run& run) {
         FilterFailure<Erode> failure([] { throw itk::ExceptionObject(__FILE__, __LINE__, "simulated failure"); });
         run();
       },
       {"ExceptionObject caught !\n", "simulated failure"}},
      {"dilation runs out of memory",
       [](const Run& run) {
         // std::bad_alloc is not an itk::ExceptionObject, so a handler for ITK's exceptions alone
         // would let it through.
         FilterFailure<Dilate> failure([] { throw std::bad_alloc(); });
         run();
       },
       {"bad_alloc"}},
  };
  ScratchFolder folder;
  for (const Case& c : cases) {
    FrameProcessor frame(kSize, kSize);
    std::string reported;
    std::vector<std::string> lines;
    // The error text is copied out while its capture still lives; the checks follow once the
    // capture and the failing filter are both gone.
    c.failing([&] {
      ErrorCapture errors;
      lines = Detect(frame, {Spot(100, 100)});
      reported = errors.Text();
    });
    EXPECT_TRUE(lines.empty()) << c.what;
    EXPECT_FALSE(frame.m_VesselFound) << c.what;
    for (const char* text : c.report) EXPECT_NE(reported.find(text), std::string::npos) << c.what << ": " << reported;

    // The next cycle on the same object detects as usual.
    frame.ResetDoppler();
    // The real filters are back since failing() returned. A single region at (200, 150) also shows
    // that nothing of the earlier spot at (100, 100) remained.
    EXPECT_EQ(Detect(frame, {Spot(200, 150)}),
              (std::vector<std::string>{"Number of vessels found = 1", "Cluster 1 center = (200, 150)"}))
        << c.what;
    EXPECT_TRUE(frame.m_VesselFound) << c.what;
  }
}

}  // namespace

// The frame's rows below the counted ones: their coloured areas are named in the count line,
// and detection itself (its lines after the count, its mark) stays as it is.
TEST(VesselDetectionTest, ColouredAreasBelowTheCountedRowsAreNamedInTheCountLine) {
  struct Disc {
    // Row r here is frame row 512 + r, so the disc on row 288 is centred on frame row 800.
    int column, row, radius;  // row within the rows below
    unsigned char red, green, blue;
  };
  struct Case {
    const char* what;
    std::vector<Disc> discs;
    std::string belowLine;  // after the count line, which stays as it is; "" for none
  };
  const std::string one = "Number of vessels found = 1";
  const Case cases[] = {
      {"nothing below: the line as it is", {}, ""},
      {"a gray disc is not coloured", {{200, 300, 20, 90, 90, 90}}, ""},
      {"a coloured speck is eroded away", {{200, 300, 0, 200, 30, 30}}, ""},
      {"a disc below row 511", {{250, 288, 20, 200, 30, 30}},
       "1 more coloured area lies below the rows detection counts (rows 512-1023)"},
      {"a disc cut by row 512 and one wholly below", {{100, 0, 15, 30, 30, 200}, {400, 400, 25, 200, 30, 30}},
       "2 more coloured areas lie below the rows detection counts (rows 512-1023)"},
  };
  ScratchFolder folder;
  for (const Case& c : cases) {
    std::vector<unsigned char> below(3 * kSize * kSize, 0);
    // The ranges are clipped to the buffer: the disc of radius 15 on row 0 keeps rows 0 to 15
    // only, its part below the cut. A radius of 0 paints one pixel.
    for (const Disc& d : c.discs)
      for (int r = std::max(0, d.row - d.radius); r <= std::min(kSize - 1, d.row + d.radius); ++r)
        for (int k = std::max(0, d.column - d.radius); k <= std::min(kSize - 1, d.column + d.radius); ++k)
          if ((r - d.row) * (r - d.row) + (k - d.column) * (k - d.column) <= d.radius * d.radius) {
            unsigned char* p = &below[3 * (static_cast<size_t>(r) * kSize + k)];
            p[0] = d.red, p[1] = d.green, p[2] = d.blue;
          }
    FrameProcessor frame(kSize, kSize);
    Paint(frame.m_DopplerImage->GetBufferPointer(), Spot(100, 200), 10);
    // Detect passes no rows below, so it is not used here and the spacing is made unknown by hand;
    // a known one would add the line in millimetres.
    SetLastFrameSpacing({});
    ConsoleCapture console;
    frame.DetectVessels(below.data(), kSize);
    // The line on the areas below comes straight after the count and before the cluster line, and
    // the spot in the counted rows stays the only vessel counted and marked.
    std::vector<std::string> lines{one};
    if (!c.belowLine.empty()) lines.push_back(c.belowLine);
    lines.push_back("Cluster 1 center = (100, 200)");
    EXPECT_EQ(console.Lines(), lines) << c.what;
    EXPECT_EQ(frame.m_VesselX, 100) << c.what;
    EXPECT_EQ(frame.m_VesselY, 200) << c.what;
  }
}
