// Captured frames written through libtiff: the same image, spacing and tags as ITK's TIFF writer
// gives them, the system's reason when a write fails, and the gray stretch equal to the rescale
// filter's map for every range and value.
#include "processing/BinaryMorphology.h"
#include "processing/FrameProcessor.h"
#include "base/FrameSpacing.h"
#include "processing/TiffFile.h"
#include "support/TestSupport.h"
#include "support/TiffReadBack.h"
#include "support/VectorPaths.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <errno.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <functional>
#include <string>
#include <vector>

namespace {

// A tag's value as text; "absent" when not set. Resolutions as the float readers get: the
// rational's two numbers depend on the libtiff version that wrote it.
std::string Tag(TIFF* tiff, ttag_t tag) {
  // TIFFGetField writes through an untyped pointer, so each case must hand it a variable of the
  // type libtiff keeps for that tag; a wrong width would spoil the value or the memory beside it.
  switch (tag) {
    case TIFFTAG_XRESOLUTION:
    case TIFFTAG_YRESOLUTION: {
      float value;
      return TIFFGetField(tiff, tag, &value) ? std::to_string(value) : "absent";
    }
    case TIFFTAG_SOFTWARE: {
      const char* value;
      return TIFFGetField(tiff, tag, &value) ? std::string(value) : "absent";
    }
    case TIFFTAG_IMAGEWIDTH:
    case TIFFTAG_IMAGELENGTH:
    case TIFFTAG_ROWSPERSTRIP: {
      uint32_t value;
      return TIFFGetField(tiff, tag, &value) ? std::to_string(value) : "absent";
    }
    // The array belongs to the TIFF handle and has one entry per strip, so it is turned into text
    // here, before ReadWithLibtiff closes the file.
    case TIFFTAG_STRIPOFFSETS:
    case TIFFTAG_STRIPBYTECOUNTS: {
      uint64_t* values;
      if (!TIFFGetField(tiff, tag, &values)) return "absent";
      std::string text;
      for (uint32_t i = 0; i < TIFFNumberOfStrips(tiff); ++i) text += std::to_string(values[i]) + " ";
      return text;
    }
    // The remaining tags that ReadWithLibtiff asks for are 16-bit. A tag of another type needs a
    // case of its own above.
    default: {
      uint16_t value;
      return TIFFGetField(tiff, tag, &value) ? std::to_string(value) : "absent";
    }
  }
}

// What libtiff reads from a file: every tag the files hold, the strips as stored, and the rows.
struct LibtiffView {
  std::vector<std::string> tags;
  std::vector<unsigned char> pixels;
};

LibtiffView ReadWithLibtiff(const std::string& file) {
  LibtiffView view;
  TIFF* tiff = TIFFOpen(file.c_str(), "rc");  // c: strips as stored, not cut up for reading
  if (!tiff) return view;
  for (ttag_t tag : {TIFFTAG_IMAGEWIDTH, TIFFTAG_IMAGELENGTH, TIFFTAG_BITSPERSAMPLE, TIFFTAG_COMPRESSION,
                     TIFFTAG_PHOTOMETRIC, TIFFTAG_STRIPOFFSETS, TIFFTAG_ORIENTATION, TIFFTAG_SAMPLESPERPIXEL,
                     TIFFTAG_ROWSPERSTRIP, TIFFTAG_STRIPBYTECOUNTS, TIFFTAG_XRESOLUTION, TIFFTAG_YRESOLUTION,
                     TIFFTAG_PLANARCONFIG, TIFFTAG_RESOLUTIONUNIT, TIFFTAG_SOFTWARE, TIFFTAG_SAMPLEFORMAT})
    view.tags.push_back(TIFFFieldName(TIFFFieldWithTag(tiff, tag)) + std::string(" ") + Tag(tiff, tag));
  uint32_t height = 0;
  TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
  // One row's bytes: 37 colour pixels of three 8-bit components take 111. A row that fails to read
  // is left out below, so the pixels come out short and differ.
  std::vector<unsigned char> line(TIFFScanlineSize(tiff));
  for (uint32_t y = 0; y < height; ++y)
    if (TIFFReadScanline(tiff, line.data(), y) == 1) view.pixels.insert(view.pixels.end(), line.begin(), line.end());
  TIFFClose(tiff);
  return view;
}

// What reaches the standard error file while it lives, from C and C++ alike (libtiff prints with
// stdio).
class StandardErrorFile {
 public:
  StandardErrorFile() : m_Saved(dup(2)) {
    // Text buffered so far belongs to the old standard error, so it is pushed out before
    // descriptor 2 is switched to the temporary file.
    std::fflush(stderr);
    FILE* file = std::tmpfile();
    m_File = file;
    dup2(fileno(file), 2);
  }
  ~StandardErrorFile() {
    // Flushed while descriptor 2 still points to the temporary file, or captured text would spill
    // onto the restored standard error.
    std::fflush(stderr);
    dup2(m_Saved, 2);
    close(m_Saved);
    std::fclose(m_File);
  }
  std::string Text() {
    std::fflush(stderr);
    std::cerr.flush();
    std::string text;
    // Descriptor 2 and m_File share one file offset, because dup2 copies only the descriptor.
    // Reading to the end leaves the offset there, so later writes append.
    std::rewind(m_File);
    for (int c; (c = std::fgetc(m_File)) != EOF;) text += static_cast<char>(c);
    return text;
  }

 private:
  int m_Saved;
  FILE* m_File;
};

template <typename Image>
void ExpectSameImage(const std::string& written, const std::string& reference, const char* what) {
  const TiffReadBack<Image> a = ReadTiff<Image>(written), b = ReadTiff<Image>(reference);
  ASSERT_TRUE(a.pixels && b.pixels) << what;
  EXPECT_EQ(a.components, b.components) << what;
  EXPECT_EQ(a.componentType, b.componentType) << what;
  EXPECT_EQ(a.pixels->GetLargestPossibleRegion(), b.pixels->GetLargestPossibleRegion()) << what;
  EXPECT_EQ(a.pixels->GetSpacing(), b.pixels->GetSpacing()) << what;
  EXPECT_EQ(a.pixels->GetOrigin(), b.pixels->GetOrigin()) << what;
  const size_t bytes = b.pixels->GetLargestPossibleRegion().GetNumberOfPixels() * sizeof(typename Image::PixelType);
  EXPECT_EQ(std::memcmp(a.pixels->GetBufferPointer(), b.pixels->GetBufferPointer(), bytes), 0) << what;
}

// Each case writes one frame twice, through WriteCaptureFile and through the ITK writers, then
// compares the pair as ITK reads them and as libtiff reads them. The second reading sees the tags
// and the strip layout, which comparing images would miss.
TEST(TiffFileTest, CapturesEqualWhatTheImageLibraryWritesPixelForPixelWithTheirSpacingAndTags) {
  struct Case {
    const char* what;
    int width, height;
    bool colour, keepGray;
    double spacing[2];
  };
  const Case cases[] = {
      {"gray stretched", 512, 512, false, false, {1.0, 1.0}},
      {"gray kept", 512, 512, false, true, {1.0, 1.0}},
      {"colour", 512, 512, true, false, {1.0, 1.0}},
      {"gray kept, odd size and spacing", 37, 5, false, true, {0.2, 0.35}},
      {"gray stretched, odd size", 1, 3, false, false, {1.0, 1.0}},
      {"colour, more than one strip", 700, 600, true, false, {0.1, 0.1}},
      {"colour, odd size and spacing", 37, 5, true, false, {0.15, 0.5}},
  };
  ScratchFolder scratch;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FrameProcessor frame(c.width, c.height);
    frame.m_ColorImage->SetSpacing(c.spacing);
    frame.m_GrayImage->SetSpacing(c.spacing);
    // Speckle over part of the range, so that the stretch moves every value.
    unsigned char* gray = frame.m_GrayImage->GetBufferPointer();
    unsigned char* rgb = reinterpret_cast<unsigned char*>(frame.m_ColorImage->GetBufferPointer());
    const size_t pixels = static_cast<size_t>(c.width) * c.height;
    for (size_t i = 0; i < pixels; ++i) {
      // Gray levels lie in 40..189. With a 64-bit size_t the first three pixels are 40, 67 and 95,
      // so even the 1 x 3 case has a range to stretch: 40 goes to 0 and 95 to 255.
      gray[i] = static_cast<unsigned char>(40 + (i * 2654435761u >> 13) % 150);
      // The channels step by 3, 4 and 5, so swapped ones show. At 512 columns i * (k + 3) alone
      // would repeat in each row modulo 256; i >> 9 adds the row number, so swapped neighbouring
      // rows show as well.
      for (int k = 0; k < 3; ++k) rgb[3 * i + k] = static_cast<unsigned char>(i * (k + 3) + (i >> 9));
    }
    frame.m_FrameHasColor = c.colour;
    frame.m_KeepGray = c.keepGray;

    ASSERT_TRUE(frame.WriteCaptureFile("libtiff.tif")) << frame.m_WriteError;
    {
      ConsoleCapture quiet;
      // The reference must come from the ITK writer that matches the flags set above: colour goes
      // before m_KeepGray, WriteGrayFile stores the levels as they are and WriteGrayImage
      // stretches them.
      const bool written = c.colour     ? frame.WriteColorImage("itk.tif")
                           : c.keepGray ? frame.WriteGrayFile(frame.m_GrayImage, "itk.tif")
                                        : frame.WriteGrayImage(frame.m_GrayImage, "itk.tif");
      ASSERT_TRUE(written) << frame.m_WriteError;
    }
    if (c.colour)
      ExpectSameImage<ColorImageType>("libtiff.tif", "itk.tif", c.what);
    else
      ExpectSameImage<GrayImageType>("libtiff.tif", "itk.tif", c.what);
    // The gray capture holds the stretched or the kept values, not merely the same as ITK's.
    if (!c.colour) {
      const TiffReadBack<GrayImageType> back = ReadTiff<GrayImageType>("libtiff.tif");
      ASSERT_TRUE(back.pixels);
      const unsigned char* stored = back.pixels->GetBufferPointer();
      EXPECT_EQ(*std::min_element(stored, stored + pixels), c.keepGray ? *std::min_element(gray, gray + pixels) : 0);
      EXPECT_EQ(*std::max_element(stored, stored + pixels), c.keepGray ? *std::max_element(gray, gray + pixels) : 255);
    }

    // libtiff reads the same tags, strips and rows from both, and the given pixels.
    const LibtiffView ours = ReadWithLibtiff("libtiff.tif"), theirs = ReadWithLibtiff("itk.tif");
    // Strip offsets and byte counts are among the tags, so the files must be laid out alike, not
    // only decode alike.
    EXPECT_EQ(ours.tags, theirs.tags);
    EXPECT_EQ(ours.pixels, theirs.pixels);
    // A stretched capture holds other levels than the frame, so only colour and kept gray can be
    // compared with the given bytes.
    if (c.colour || c.keepGray) {
      const unsigned char* given = c.colour ? rgb : gray;
      EXPECT_EQ(ours.pixels, std::vector<unsigned char>(given, given + pixels * (c.colour ? 3 : 1)));
    }
    EXPECT_EQ(FileText("libtiff.tif").size(), FileText("itk.tif").size());
  }
}

// Spacing is in millimetres per pixel and the known resolution in pixels per centimetre, 10 /
// spacing: 0.2 gives 50 and 0.35 about 28.57. If either side is 0, both fall back to 25.4 per
// inch, one pixel per millimetre, which ITK reads as spacing 1.
TEST(TiffFileTest, CapturesCarryTheFramesSpacingInTheirResolutionWhenKnown) {
  struct Case {
    const char* what;
    FrameSpacing frame;  // as the frame event last took it
    uint16_t unit;
    double resolution[2];  // per unit
    double itkSpacing[2];
  };
  const Case cases[] = {
      {"known, square", {0.320307, 0.320307}, RESUNIT_CENTIMETER, {10 / 0.320307, 10 / 0.320307}, {0.320307, 0.320307}},
      {"known, not square", {0.2, 0.35}, RESUNIT_CENTIMETER, {50, 10 / 0.35}, {0.2, 0.35}},
      {"unknown", {0, 0}, RESUNIT_INCH, {25.4, 25.4}, {1, 1}},
      {"one side unknown", {0.2, 0}, RESUNIT_INCH, {25.4, 25.4}, {1, 1}},
  };
  ScratchFolder scratch;
  for (const Case& c : cases) {
    for (const bool colour : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (colour ? ", colour" : ", gray"));
      FrameProcessor frame(16, 8);
      frame.m_FrameHasColor = colour;
      SetLastFrameSpacing(c.frame);
      ASSERT_TRUE(frame.WriteCaptureFile("spaced.tif")) << frame.m_WriteError;
      // The last spacing is shared state outside the frame object, so it is made unknown again
      // right after the write that uses it.
      SetLastFrameSpacing(FrameSpacing());
      TIFF* tiff = TIFFOpen("spaced.tif", "r");
      ASSERT_TRUE(tiff);
      uint16_t unit = 0;
      float x = 0, y = 0;
      EXPECT_TRUE(TIFFGetField(tiff, TIFFTAG_RESOLUTIONUNIT, &unit));
      EXPECT_TRUE(TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &x));
      EXPECT_TRUE(TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &y));
      TIFFClose(tiff);
      EXPECT_EQ(unit, c.unit);
      EXPECT_NEAR(x, c.resolution[0], 1e-4 * c.resolution[0]);
      EXPECT_NEAR(y, c.resolution[1], 1e-4 * c.resolution[1]);
      if (colour) {
        const TiffReadBack<ColorImageType> back = ReadTiff<ColorImageType>("spaced.tif");
        ASSERT_TRUE(back.pixels);
        EXPECT_NEAR(back.pixels->GetSpacing()[0], c.itkSpacing[0], 1e-5);
        EXPECT_NEAR(back.pixels->GetSpacing()[1], c.itkSpacing[1], 1e-5);
      } else {
        const TiffReadBack<GrayImageType> back = ReadTiff<GrayImageType>("spaced.tif");
        ASSERT_TRUE(back.pixels);
        EXPECT_NEAR(back.pixels->GetSpacing()[0], c.itkSpacing[0], 1e-5);
        EXPECT_NEAR(back.pixels->GetSpacing()[1], c.itkSpacing[1], 1e-5);
      }
    }
  }
}

// Each case's fail sets up its condition and mend undoes it, around a single WriteTiffFile call;
// error is the errno whose strerror text must come back as the reason.
TEST(TiffFileTest, AFailedWriteGivesTheSystemsReasonAndNoSuccess) {
  struct Case {
    const char* what;
    std::string path;
    int error;
    std::function<void()> fail, mend;
  };
  ScratchFolder scratch;
  mkdir("folder.tif", 0755);
  const Case cases[] = {
      {"no such folder", "missing/frame.tif", ENOENT, [] {}, [] {}},
      {"a folder at the name", "folder.tif", EISDIR, [] {}, [] {}},
      {"the file may not grow past 300 bytes", "limited.tif", EFBIG,
       [] {
         // Past the limit the system sends SIGXFSZ, which ends the process by default. With the
         // signal ignored, the write itself fails with EFBIG.
         signal(SIGXFSZ, SIG_IGN);
         rlimit limit;
         getrlimit(RLIMIT_FSIZE, &limit);
         limit.rlim_cur = 300;  // the header fits, the strip does not
         setrlimit(RLIMIT_FSIZE, &limit);
       },
       [] {
         rlimit limit;
         getrlimit(RLIMIT_FSIZE, &limit);
         // Only the soft limit was lowered, and a process may raise that again up to the hard
         // limit without privileges.
         limit.rlim_cur = limit.rlim_max;
         setrlimit(RLIMIT_FSIZE, &limit);
         signal(SIGXFSZ, SIG_DFL);
       }},
  };
  const std::vector<unsigned char> pixels(64 * 64 * 3, 7);
  const double spacing[2] = {1.0, 1.0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string reason;
    bool written;
    {
      ConsoleCapture console;
      StandardErrorFile errors;
      c.fail();
      written = WriteTiffFile(c.path.c_str(), pixels.data(), 64, 64, 3, spacing, &reason);
      // Mended before anything is checked, so that what the test framework prints is not held to
      // 300 bytes.
      c.mend();
      // libtiff's own complaints stay off the console.
      EXPECT_EQ(console.Text() + errors.Text(), "");
    }
    EXPECT_FALSE(written);
    EXPECT_EQ(reason, strerror(c.error));
  }
  // And with room, the same call writes the file whole.
  std::string reason;
  // The limited case's name is used again: this succeeds only once the limit is lifted, and
  // whatever that case left must be replaced.
  ASSERT_TRUE(WriteTiffFile("limited.tif", pixels.data(), 64, 64, 3, spacing, &reason)) << reason;
  EXPECT_EQ(ReadWithLibtiff("limited.tif").pixels, pixels);
}

class GrayStretchTest : public OnVectorPath<> {};

// Every range [lowest, highest] and every value in it, on each vector path, against the rescale
// filter's table; images of many lengths, so that whole and partial vector steps occur.
TEST_P(GrayStretchTest, MapsEveryValueOfEveryRangeAsTheRescaleFilter) {
  std::vector<unsigned char> in, out;
  for (int lowest = 0; lowest < 256; ++lowest)
    for (int highest = lowest; highest < 256; ++highest) {
      const int values = highest - lowest + 1;
      // The extra 0 to 159 pixels vary the length from range to range: 40..189 has 150 values and
      // (1240 + 189) % 160 = 149 more, 299 pixels in all.
      const size_t pixels = values + (lowest * 31 + highest) % 160;
      in.resize(pixels);
      // 257 is prime and values is at most 256, so the formula steps through the whole range
      // within values pixels, starting at lowest.
      for (size_t i = 0; i < pixels; ++i) in[i] = static_cast<unsigned char>(lowest + (i * 257) % values);
      // StretchGrayBytes is given no range and has to find it in the data, so both ends must
      // occur: pixel 0 is lowest and the last one is made highest.
      in[pixels - 1] = static_cast<unsigned char>(highest);
      const std::vector<uint8_t> table = morphology::StretchTable(lowest, highest);
      // The 64 bytes after the image are guards: a vector step that stores past the end shows
      // below as a changed guard byte.
      out.assign(pixels + 64, 0xA5);
      StretchGrayBytes(in.data(), out.data(), pixels);
      size_t wrong = 0;
      for (size_t i = 0; i < pixels; ++i) wrong += out[i] != table[in[i] - lowest];
      for (size_t i = pixels; i < out.size(); ++i) wrong += out[i] != 0xA5;  // nothing past the end
      // The first wrong range ends the test, rather than thousands of failures with one cause.
      if (wrong) {
        ADD_FAILURE() << "range " << lowest << ".." << highest << ": " << wrong << " bytes differ";
        return;
      }
    }
}

INSTANTIATE_VECTOR_PATHS(GrayStretchTest);

}  // namespace
