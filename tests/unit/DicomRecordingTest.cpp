// DICOM ultrasound files written by GDCM's and DCMTK's own tools: every variant decodes each
// frame as those tools do (lossless ones exactly as written), times come from Frame Time Vector,
// Frame Time or Cine Rate, the first two-dimensional ultrasound region gives the image area and
// spacing, and what is not ultrasound image data or cannot be decoded is refused by name.
#include "sources/FrameForms.h"
#include "sources/dicom/DicomRecording.h"
#include "sources/replay/Recording.h"
#include "sources/replay/ReplaySource.h"
#include "support/StreamDialog.h"
#include "support/TestSupport.h"
#include "support/ToolFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

using fixtures::DiscSequence;
using namespace toolfixtures;

DiscSequence Disc(int components) {
  DiscSequence sequence;
  sequence.components = components;
  return sequence;
}

TEST(DicomRecordingTest, EveryVariantGivesEachFrameAsTheToolsDecodeIt) {
  enum Reference { kWritten, kDcmtk, kGdcm };
  struct Case {
    const char* name;
    int components;
    const char* convert;  // from in.dcm to out.dcm; empty: in.dcm itself
    bool palette;
    Reference reference;
    int tolerance;
    const char* describes;
  };
  const Case cases[] = {
      {"MONOCHROME2 explicit little endian", 1, "", false, kWritten, 0, "explicit little endian"},
      {"MONOCHROME2 implicit little endian", 1, "dcmconv +ti in.dcm out.dcm", false, kWritten, 0, "implicit little endian"},
      {"MONOCHROME2 explicit big endian", 1, "dcmconv +tb in.dcm out.dcm", false, kWritten, 0, "explicit big endian"},
      {"MONOCHROME2 RLE", 1, "dcmcrle in.dcm out.dcm", false, kWritten, 0, "RLE lossless"},
      {"MONOCHROME2 JPEG baseline", 1, "dcmcjpeg +eb in.dcm out.dcm", false, kDcmtk, 3, "JPEG baseline"},
      {"MONOCHROME2 JPEG lossless", 1, "dcmcjpeg in.dcm out.dcm", false, kWritten, 0, "JPEG lossless"},
      {"MONOCHROME2 JPEG-LS", 1, "gdcmconv --jpegls in.dcm out.dcm", false, kWritten, 0, "JPEG-LS lossless"},
      {"MONOCHROME2 JPEG-LS near-lossless", 1, "gdcmconv --jpegls --lossy -e 2 in.dcm out.dcm", false, kGdcm, 0,
       "JPEG-LS near-lossless"},
      {"MONOCHROME2 JPEG 2000", 1, "gdcmconv --j2k in.dcm out.dcm", false, kWritten, 0, "JPEG 2000"},
      {"MONOCHROME2 JPEG 2000 lossy", 1, "gdcmconv --j2k --lossy -q 30 in.dcm out.dcm", false, kGdcm, 0, "JPEG 2000"},
      {"RGB planar 0", 3, "", false, kWritten, 0, "RGB"},
      {"RGB planar 1", 3, "gdcmconv -w --planar-configuration 1 in.dcm out.dcm", false, kWritten, 0, "RGB"},
      {"RGB RLE", 3, "dcmcrle in.dcm out.dcm", false, kWritten, 0, "RLE lossless"},
      {"YBR_FULL_422 JPEG baseline", 3, "dcmcjpeg +eb in.dcm out.dcm", false, kDcmtk, 6, "YBR_FULL_422"},
      {"RGB JPEG 2000", 3, "gdcmconv --j2k in.dcm out.dcm", false, kWritten, 0, "JPEG 2000"},
      {"RGB JPEG 2000 lossy, irreversible", 3, "gdcmconv --j2k --lossy --irreversible -q 30 in.dcm out.dcm", false, kGdcm,
       0, "JPEG 2000"},
      {"RGB JPEG-LS", 3, "gdcmconv --jpegls in.dcm out.dcm", false, kWritten, 0, "JPEG-LS lossless"},
      {"RGB JPEG-LS, components one after the other", 3, "dcmcjpls +in in.dcm out.dcm", false, kWritten, 0,
       "JPEG-LS lossless"},
      {"RGB JPEG-LS near-lossless, sample-interleaved", 3, "dcmcjpls +en +is in.dcm out.dcm", false, kGdcm, 0,
       "JPEG-LS near-lossless"},
      {"PALETTE COLOR", 1, "", true, kDcmtk, 0, "PALETTE COLOR"},
      {"PALETTE COLOR RLE", 1, "dcmcrle in.dcm out.dcm", true, kDcmtk, 0, "RLE lossless"},
      // Through implicit little endian, whose pixel data is OW: the big-endian file keeps 8-bit
      // pixels in 16-bit words, each pair of bytes swapped.
      {"MONOCHROME2 explicit big endian, 8-bit pixels in OW", 1, "dcmconv +ti in.dcm il.dcm && dcmconv +tb il.dcm out.dcm",
       false, kWritten, 0, "explicit big endian"},
      {"PALETTE COLOR explicit big endian, 8-bit pixels in OW", 1,
       "dcmconv +ti in.dcm il.dcm && dcmconv +tb il.dcm out.dcm", true, kDcmtk, 0, "explicit big endian"},
      {"RGB explicit big endian, 8-bit samples in OW", 3, "dcmconv +ti in.dcm il.dcm && dcmconv +tb il.dcm out.dcm", false,
       kWritten, 0, "explicit big endian"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder folder;
    const DiscSequence sequence = Disc(c.components);
    ASSERT_TRUE(WriteDiscDicom(sequence, "in.dcm"));
    if (c.palette) {
      ASSERT_TRUE(MakePalette("in.dcm"));
    }
    std::string output;
    if (*c.convert) {
      ASSERT_TRUE(RunTool(c.convert, &output)) << output;
    }
    const std::string file = *c.convert ? "out.dcm" : "in.dcm";

    std::string reason;
    std::unique_ptr<Recording> recording = OpenRecording(file, &reason);
    ASSERT_TRUE(recording) << reason;
    ASSERT_EQ(recording->Frames(), 4);
    EXPECT_NE(recording->m_Description.find(c.describes), std::string::npos) << recording->m_Description;
    EXPECT_FALSE(recording->m_Timed);
    ASSERT_EQ(recording->m_Palette.size(), c.palette ? 768u : 0u);
    // Read out of order: each frame decodes by itself.
    for (int k : {2, 0, 3, 1}) {
      SCOPED_TRACE(k);
      RecordedImage image;
      ASSERT_TRUE(recording->Read(k, &image, &reason)) << reason;
      ASSERT_EQ(image.width, 64);
      ASSERT_EQ(image.height, 48);
      ASSERT_EQ(image.components, c.components);
      std::vector<unsigned char> expected = sequence.Frame(k);
      std::vector<unsigned char> got = image.pixels;
      if (c.palette) {
        // Indices as written; colours through the palette as dcmj2pnm renders them.
        ASSERT_EQ(got, expected);
        std::vector<unsigned char> colours;
        for (unsigned char index : got)
          for (int channel = 0; channel < 3; ++channel) colours.push_back(recording->m_Palette[index * 3 + channel]);
        got = colours;
      }
      if (c.reference == kDcmtk) {
        Pnm decoded;
        ASSERT_TRUE(DecodeWithDcmtk(file, k, &decoded));
        ASSERT_EQ(decoded.pixels.size(), got.size());
        expected = decoded.pixels;
      } else if (c.reference == kGdcm) {
        ASSERT_TRUE(DecodeWithGdcm(file, k, got.size(), &expected));
      }
      int worst = 0;
      for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - expected[i]));
      EXPECT_LE(worst, c.tolerance);
    }
  }
}

TEST(DicomRecordingTest, FrameTimesComeFromTheVectorTheFrameTimeOrTheCineRate) {
  struct Case {
    const char* tags;
    std::vector<double> seconds;
  } cases[] = {
      {"-i '(0018,1065)=0\\40\\60\\100'", {0.0, 0.04, 0.1, 0.2}},
      {"-i '(0018,1063)=50'", {0.0, 0.05, 0.1, 0.15}},
      {"-i '(0018,0040)=25'", {0.0, 0.04, 0.08, 0.12}},
      // A vector of the wrong length gives way to the frame time.
      {"-i '(0018,1065)=0\\40' -i '(0018,1063)=20'", {0.0, 0.02, 0.04, 0.06}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tags);
    ScratchFolder folder;
    ASSERT_TRUE(WriteDiscDicom(Disc(1), "t.dcm"));
    ASSERT_TRUE(RunTool(std::string("dcmodify -nb ") + c.tags + " t.dcm"));
    std::string reason;
    std::unique_ptr<Recording> recording = OpenRecording("t.dcm", &reason);
    ASSERT_TRUE(recording) << reason;
    EXPECT_TRUE(recording->m_Timed);
    ASSERT_EQ(recording->m_Seconds.size(), c.seconds.size());
    for (size_t i = 0; i < c.seconds.size(); ++i) EXPECT_NEAR(recording->m_Seconds[i], c.seconds[i], 1e-9) << i;
  }
}

TEST(DicomRecordingTest, TheFirstTwoDimensionalTissueOrFlowRegionGivesTheImageAreaAndSpacing) {
  ScratchFolder folder;
  ASSERT_TRUE(WriteDiscDicom(Disc(3), "r.dcm"));
  // Region 1 is a spectral (M-mode-like) strip and is passed over; region 2 is colour flow.
  auto region = [](int item, int spatial, int data, int x0, int y0, int x1, int y1, int units) {
    const std::string at = "-i '(0018,6011)[" + std::to_string(item) + "].";
    return at + "(0018,6012)=" + std::to_string(spatial) + "' " + at + "(0018,6014)=" + std::to_string(data) + "' " +
           at + "(0018,6018)=" + std::to_string(x0) + "' " + at + "(0018,601a)=" + std::to_string(y0) + "' " + at +
           "(0018,601c)=" + std::to_string(x1) + "' " + at + "(0018,601e)=" + std::to_string(y1) + "' " + at +
           "(0018,6024)=" + std::to_string(units) + "' " + at + "(0018,6026)=" + std::to_string(units) + "' " + at +
           "(0018,602c)=0.025' " + at + "(0018,602e)=0.02' ";
  };
  std::string output;
  ASSERT_TRUE(RunTool("dcmodify -nb " + region(0, 4, 3, 0, 40, 63, 47, 4) + region(1, 1, 2, 8, 4, 55, 35, 3) + "r.dcm", &output))
      << output;
  for (const char* convert : {"", "dcmconv +tb r.dcm out.dcm"}) {
    SCOPED_TRACE(convert);
    if (*convert) {
      ASSERT_TRUE(RunTool(convert, &output)) << output;
    }
    std::string reason;
    std::unique_ptr<Recording> recording = OpenRecording(*convert ? "out.dcm" : "r.dcm", &reason);
    ASSERT_TRUE(recording) << reason;
    EXPECT_EQ(recording->m_ImageArea.x, 8);
    EXPECT_EQ(recording->m_ImageArea.y, 4);
    EXPECT_EQ(recording->m_ImageArea.width, 48);
    EXPECT_EQ(recording->m_ImageArea.height, 32);
    EXPECT_DOUBLE_EQ(recording->m_SpacingX, 0.25);
    EXPECT_DOUBLE_EQ(recording->m_SpacingY, 0.2);
    EXPECT_NE(recording->m_Description.find("spacing 0.25 x 0.2 mm (ultrasound region 2)"), std::string::npos)
        << recording->m_Description;
  }
}

// Regions that reach one past the 64 x 48 frame (MaxX1 = Columns, MaxY1 = Rows, as several
// scanners write them) are clipped to it; one that starts outside the frame names no area.
TEST(DicomRecordingTest, ARegionReachingPastTheFrameIsClippedToIt) {
  struct Case {
    int x0, y0, x1, y1;
    int x, y, width, height;  // width 0: no area
  } cases[] = {
      {8, 4, 64, 35, 8, 4, 56, 32},
      {8, 4, 55, 48, 8, 4, 48, 44},
      {0, 0, 64, 48, 0, 0, 64, 48},
      {64, 4, 70, 35, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x1);
    ScratchFolder folder;
    ASSERT_TRUE(WriteDiscDicom(Disc(1), "r.dcm"));
    const std::string at = "-i '(0018,6011)[0].";
    std::string output;
    ASSERT_TRUE(RunTool("dcmodify -nb " + at + "(0018,6012)=1' " + at + "(0018,6014)=2' " + at + "(0018,6018)=" +
                            std::to_string(c.x0) + "' " + at + "(0018,601a)=" + std::to_string(c.y0) + "' " + at +
                            "(0018,601c)=" + std::to_string(c.x1) + "' " + at + "(0018,601e)=" + std::to_string(c.y1) +
                            "' " + at + "(0018,6024)=3' " + at + "(0018,6026)=3' " + at + "(0018,602c)=0.025' " + at +
                            "(0018,602e)=0.02' r.dcm",
                        &output))
        << output;
    std::string reason;
    std::unique_ptr<Recording> recording = OpenRecording("r.dcm", &reason);
    ASSERT_TRUE(recording) << reason;
    EXPECT_EQ(recording->m_ImageArea.x, c.x);
    EXPECT_EQ(recording->m_ImageArea.y, c.y);
    EXPECT_EQ(recording->m_ImageArea.width, c.width);
    EXPECT_EQ(recording->m_ImageArea.height, c.height);
  }
}

// Depth at a row is the reference pixel's physical value plus (row - (Min Y0 + Reference Pixel
// Y0)) x Delta Y, in cm: depth 0 on the image's rows (top-edge coordinates, a pixel's centre at
// row + 0.5), above the picture for a virtual apex; none without a reference pixel.
TEST(DicomRecordingTest, TheRegionsReferencePixelPutsDepthZero) {
  struct Case {
    const char* reference;  // dcmodify options for Reference Pixel Y0 and Physical Value Y
    double zeroRow;         // NaN: none
  };
  const std::string at = "-i '(0018,6011)[0].";
  const Case cases[] = {
      {"", std::nan("")},
      // At the region's top row, depth 0.
      {"(0018,6022)=0' -i '(0018,6011)[0].(0018,602a)=0'", 4.5},
      // 10 rows into the region lies 1 cm: zero 50 rows (of 0.2 mm) above that, above the picture.
      {"(0018,6022)=10' -i '(0018,6011)[0].(0018,602a)=1.0'", 4 + 10 - 50 + 0.5},
      // A reference above the region (negative Y0) at -0.2 cm: zero 10 rows below it.
      {"(0018,6022)=-6' -i '(0018,6011)[0].(0018,602a)=-0.2'", 4 - 6 + 10 + 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    ScratchFolder folder;
    ASSERT_TRUE(WriteDiscDicom(Disc(1), "d.dcm"));
    std::string output;
    const std::string region = at + "(0018,6012)=1' " + at + "(0018,6014)=1' " + at + "(0018,6018)=8' " + at +
                               "(0018,601a)=4' " + at + "(0018,601c)=55' " + at + "(0018,601e)=35' " + at +
                               "(0018,6024)=3' " + at + "(0018,6026)=3' " + at + "(0018,602c)=0.025' " + at +
                               "(0018,602e)=0.02' " + (*c.reference ? at + c.reference + " " : std::string());
    ASSERT_TRUE(RunTool("dcmodify -nb " + region + "d.dcm", &output)) << output;
    std::string reason;
    std::unique_ptr<Recording> recording = OpenRecording("d.dcm", &reason);
    ASSERT_TRUE(recording) << reason;
    if (std::isnan(c.zeroRow))
      EXPECT_TRUE(std::isnan(recording->m_DepthZeroRow)) << recording->m_DepthZeroRow;
    else
      EXPECT_NEAR(recording->m_DepthZeroRow, c.zeroRow, 1e-9);
  }
}

TEST(DicomRecordingTest, WhatIsNotUltrasoundImageDataOrCannotBeDecodedIsRefusedByName) {
  ScratchFolder folder;
  ASSERT_TRUE(WriteDiscDicom(Disc(1), "sc.dcm", "1.2.840.10008.5.1.4.1.1.7.2"));
  ASSERT_TRUE(WriteDiscDicom(Disc(1), "us.dcm"));
  ASSERT_TRUE(RunTool("dcmconv +td us.dcm deflated.dcm"));
  ASSERT_TRUE(ModifiedCopy("us.dcm", "nodelta.dcm", "-i '(0018,6011)[0].(0018,6012)=1'"));
  ASSERT_TRUE(ModifiedCopy("us.dcm", "hsv.dcm", "-m '(0028,0004)=HSV'"));
  ASSERT_TRUE(ModifiedCopy("us.dcm", "threesamples.dcm", "-m '(0028,0002)=3'"));
  // Padded with a tab: GDCM's frame reading would assert on it.
  ASSERT_TRUE(ModifiedCopy("us.dcm", "tab.dcm", "-m '(0028,0004)=MONOCHROME2\t'"));
  const std::string whole = FileText("us.dcm");
  WriteBytes("cut.dcm", whole.substr(0, 400));
  WriteBytes("cutpixels.dcm", whole.substr(0, whole.size() - 5000));
  // The file meta information alone (its group length is the value of its first element).
  const size_t metaEnd = 144 + (static_cast<unsigned char>(whole[140]) | static_cast<unsigned char>(whole[141]) << 8);
  WriteBytes("meta.dcm", whole.substr(0, metaEnd));
  std::string badVr = whole;
  const size_t sopClass = badVr.find(std::string("\x08\x00\x16\x00UI", 6));
  ASSERT_NE(sopClass, std::string::npos);
  badVr.replace(sopClass + 4, 2, "QQ");
  WriteBytes("badvr.dcm", badVr);
  // Number of Frames written as US: GDCM's image reading would assert on it.
  std::string framesUs = whole;
  const size_t frames = framesUs.find(std::string("\x28\x00\x08\x00IS\x02\x00", 8));
  ASSERT_NE(frames, std::string::npos);
  framesUs.replace(frames + 4, 2, "US");
  WriteBytes("framesus.dcm", framesUs);
  // The file meta group's first tag in another group: GDCM would read the rest by guesswork.
  std::string noMeta = whole;
  noMeta[133] = '\xC6';
  WriteBytes("nometa.dcm", noMeta);
  // The meta header names another class than the data set does (GDCM may follow either).
  std::string metaClass = whole;
  metaClass.replace(metaClass.find("1.2.840.10008.5.1.4.1.1.3.1"), 27, "1.2.840.10008.5.1.4.1.1.7.2");
  WriteBytes("metaclass.dcm", metaClass);
  // An implicit little endian region sequence whose item holds an element of odd length.
  ASSERT_TRUE(RunTool("dcmconv +ti nodelta.dcm implicitregion.dcm"));
  std::string oddItem = FileText("implicitregion.dcm");
  const size_t spatial = oddItem.find(std::string("\x18\x00\x12\x60\x02\x00\x00\x00", 8));
  ASSERT_NE(spatial, std::string::npos);
  oddItem[spatial + 4] = 1;
  WriteBytes("odditem.dcm", oddItem);
  // What GDCM reads along with the image and asserts on (ending the process) when malformed: a
  // recognition code, palette tables, curves, overlays and icons.
  ASSERT_TRUE(RunTool("cp us.dcm pal.dcm") && MakePalette("pal.dcm"));
  const struct {
    const char* file;
    const char* from;
    const char* tags;
  } changes[] = {
      {"recognition.dcm", "us.dcm", "-i '(0008,0010)=1.2.826.0.1'"},
      {"palfirst.dcm", "pal.dcm", "-m '(0028,1102)=256\\1\\16'"},
      {"palentries.dcm", "pal.dcm", "-m '(0028,1101)=128\\0\\16'"},
      {"palbits.dcm", "pal.dcm", "-m '(0028,1103)=256\\0\\8'"},
      {"curve.dcm", "us.dcm", "-i '(5000,0010)=2' -i '(5000,0002)=1' -i '(5000,3000)=0001'"},
      {"overlay.dcm", "us.dcm", "-i '(6000,3000)=00ff' -i '(6000,0012)=1'"},
      {"icon.dcm", "us.dcm", "-i '(0088,0200)[0].(0028,0002)=7' -i '(0088,0200)[0].(0028,0004)=MONOCHROME2'"},
  };
  for (const auto& change : changes)
    ASSERT_TRUE(ModifiedCopy(change.from, change.file, change.tags));
  struct Case {
    const char* file;
    const char* reason;
  } cases[] = {
      {"sc.dcm", "not ultrasound image data (SOP class Multi-frame Grayscale Byte Secondary Capture Image Storage)"},
      {"recognition.dcm", "its Recognition Code (0008,0010) does not name ACR-NEMA"},
      {"metaclass.dcm", "not ultrasound image data (SOP class Multi-frame Grayscale Byte Secondary Capture Image Storage)"},
      {"palfirst.dcm", "PALETTE COLOR without a usable lookup table"},
      {"palentries.dcm", "PALETTE COLOR without a usable lookup table"},
      {"palbits.dcm", "PALETTE COLOR without a usable lookup table"},
      {"curve.dcm", "retired curve data (group 50xx) is not played"},
      {"overlay.dcm", "an overlay GDCM cannot read"},
      {"icon.dcm", "an icon image GDCM cannot read"},
      {"deflated.dcm", "transfer syntax Deflated Explicit VR Little Endian cannot be decoded"},
      {"hsv.dcm", "photometric interpretation HSV is not played"},
      {"tab.dcm", "photometric interpretation MONOCHROME2\t is not played"},
      {"threesamples.dcm", "image pixel description not played (MONOCHROME2, 3 samples, 8 bits allocated, 8 stored)"},
      {"nodelta.dcm", "its first ultrasound region lacks one Physical Delta X and Y"},
      {"cut.dcm", "not a well-formed DICOM file (element longer than the file at byte"},
      {"cutpixels.dcm", "not a well-formed DICOM file (element longer than the file at byte"},
      {"meta.dcm", "not a well-formed DICOM file (no data set after the file meta information"},
      {"badvr.dcm", "not a well-formed DICOM file (unknown value representation at byte"},
      {"framesus.dcm", "element (0028,0008) written as US of 2 bytes"},
      {"nometa.dcm", "not a well-formed DICOM file (no transfer syntax in the file meta information"},
      {"odditem.dcm", "its ultrasound regions do not hold together (odd length inside an item at byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string reason;
    std::unique_ptr<Recording> recording = OpenRecording(c.file, &reason);
    EXPECT_FALSE(recording);
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
  }

}

// What GDCM reads along with the image, well formed, leaves the file playable.
TEST(DicomRecordingTest, AnAcrNemaCodeAPlainIconAndAnOverlayStillPlay) {
  ScratchFolder folder;
  ASSERT_TRUE(WriteDiscDicom(Disc(1), "us.dcm"));
  std::string overlayWords;
  for (int i = 0; i < 64 * 48 / 16; ++i) overlayWords += i ? "\\00ff" : "00ff";
  const struct {
    const char* file;
    std::string tags;
  } cases[] = {
      {"acrnema.dcm", "-i '(0008,0010)=ACR-NEMA 2.0'"},
      {"icon.dcm", "-i '(0088,0200)[0].(0028,0002)=1' -i '(0088,0200)[0].(0028,0004)=MONOCHROME2' "
                   "-i '(0088,0200)[0].(0028,0010)=2' -i '(0088,0200)[0].(0028,0011)=2' -i '(0088,0200)[0].(0028,0100)=8' "
                   "-i '(0088,0200)[0].(0028,0101)=8' -i '(0088,0200)[0].(0028,0102)=7' -i '(0088,0200)[0].(0028,0103)=0' "
                   "-i '(0088,0200)[0].(7FE0,0010)=0102\\0304'"},
      {"overlay.dcm", "-i '(6000,0010)=48' -i '(6000,0011)=64' -i '(6000,0040)=G' -i '(6000,0050)=1\\1' "
                      "-i '(6000,0100)=1' -i '(6000,0102)=0' -i '(6000,3000)=" + overlayWords + "'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_TRUE(ModifiedCopy("us.dcm", c.file, c.tags));
    std::string reason;
    std::unique_ptr<Recording> recording = OpenRecording(c.file, &reason);
    ASSERT_TRUE(recording) << reason;
    RecordedImage image;
    EXPECT_TRUE(recording->Read(3, &image, &reason)) << reason;
    EXPECT_EQ(image.pixels, Disc(1).Frame(3));
  }
}

// A damaged JPEG, JPEG-LS, JPEG 2000 or RLE frame of a cine loop is refused by itself with what is
// wrong, and the loop's other frames still decode: the process never ends on it (GDCM's own
// multi-frame reading asserts on such frames).
TEST(DicomRecordingTest, ADamagedCompressedFrameIsRefusedByItselfAndTheOtherFramesStillDecode) {
  // Offsets into frame 2's item: its first byte; for JPEG and JPEG-LS the frame header, the first
  // Huffman table and the scan header; for JPEG 2000 the coding style segment.
  struct Stream {
    size_t start, frameHeader, huffmanTable, scan, codingStyle;
  };
  struct Case {
    const char* name;
    const char* convert;
    void (*damage)(std::string& file, const Stream& at);
    const char* reason;
  };
  const Case cases[] = {
      {"baseline, arithmetic-coded frame type", "dcmcjpeg +eb in.dcm out.dcm",
       [](std::string& f, const Stream& at) { f[at.frameHeader + 1] = '\xC9'; }, "JPEG marker FFC9 not decoded"},
      {"baseline, another width", "dcmcjpeg +eb in.dcm out.dcm",
       [](std::string& f, const Stream& at) { f[at.frameHeader + 8] = 65; }, "JPEG stream of 65 x 48 with 1 components"},
      {"baseline, Huffman table of too many codes", "dcmcjpeg +eb in.dcm out.dcm",
       [](std::string& f, const Stream& at) {
         for (int i = 0; i < 16; ++i) f[at.huffmanTable + 5 + i] = '\xFF';
       },
       "JPEG: Bogus Huffman table definition"},
      {"lossless, bytes between marker segments", "dcmcjpeg in.dcm out.dcm",
       [](std::string& f, const Stream& at) { f[at.huffmanTable] = 0; }, "bytes between JPEG marker segments"},
      {"lossless, 12 bits in 8-bit pixels", "dcmcjpeg in.dcm out.dcm",
       [](std::string& f, const Stream& at) { f[at.frameHeader + 4] = 12; }, "12-bit JPEG stream in 8-bit pixels"},
      {"lossless, Huffman table of too many codes", "dcmcjpeg in.dcm out.dcm",
       [](std::string& f, const Stream& at) {
         for (int i = 0; i < 16; ++i) f[at.huffmanTable + 5 + i] = '\xFF';
       },
       "GDCM's decoder failed"},
      {"RLE, a header of two segments", "dcmcrle in.dcm out.dcm", [](std::string& f, const Stream& at) { f[at.start] = 2; },
       "RLE header does not name 1 segments"},
      {"RLE, a segment of no-op codes", "dcmcrle in.dcm out.dcm",
       [](std::string& f, const Stream& at) {
         const size_t next = FrameItem(f, 3) - 8;  // the next item's tag
         for (size_t i = at.start + 64; i < next; ++i) f[i] = '\x80';
       },
       "RLE segment 0 ends after 0 of 3072 samples"},
      {"JPEG-LS, another height", "gdcmconv --jpegls in.dcm out.dcm",
       [](std::string& f, const Stream& at) { f[at.frameHeader + 6] = 49; }, "JPEG-LS stream of 64 x 49 with 1 components"},
      {"JPEG-LS, 12 bits in 8-bit pixels", "gdcmconv --jpegls in.dcm out.dcm",
       [](std::string& f, const Stream& at) { f[at.frameHeader + 4] = 12; }, "12-bit JPEG-LS stream in 8-bit pixels"},
      {"JPEG-LS, scan data overwritten by a marker", "gdcmconv --jpegls in.dcm out.dcm",
       [](std::string& f, const Stream& at) {
         const size_t data = at.scan + 2 + (static_cast<unsigned char>(f[at.scan + 2]) << 8 | static_cast<unsigned char>(f[at.scan + 3]));
         for (size_t i = data + 4; i < data + 12; ++i) f[i] = '\xFF';
       },
       "JPEG-LS: Invalid JPEG-LS stream"},
      {"JPEG 2000, another width", "gdcmconv --j2k in.dcm out.dcm",
       [](std::string& f, const Stream& at) { f[at.start + 11] = 65; },
       "JPEG 2000 codestream of another size or component count than the file says"},
      {"JPEG 2000, 40 decomposition levels", "gdcmconv --j2k in.dcm out.dcm",
       [](std::string& f, const Stream& at) { f[at.codingStyle + 9] = 40; }, "JPEG 2000: Invalid value for numresolutions : 41"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder folder;
    const DiscSequence sequence = Disc(1);
    ASSERT_TRUE(WriteDiscDicom(sequence, "in.dcm"));
    std::string output;
    ASSERT_TRUE(RunTool(c.convert, &output)) << output;
    std::string file = FileText("out.dcm");
    Stream at{};
    at.start = FrameItem(file, 2);
    ASSERT_NE(at.start, std::string::npos);
    at.frameHeader = std::min({file.find("\xFF\xC0", at.start), file.find("\xFF\xC3", at.start), file.find("\xFF\xF7", at.start)});
    at.huffmanTable = file.find("\xFF\xC4", at.start);
    at.scan = file.find("\xFF\xDA", at.start);
    at.codingStyle = file.find("\xFF\x52", at.start);
    c.damage(file, at);
    WriteBytes("damaged.dcm", file);

    std::string reason;
    std::unique_ptr<Recording> recording = OpenRecording("damaged.dcm", &reason);
    ASSERT_TRUE(recording) << reason;
    for (int k : {0, 2, 1, 3}) {
      SCOPED_TRACE(k);
      RecordedImage image;
      reason.clear();
      const bool read = recording->Read(k, &image, &reason);
      if (k == 2) {
        EXPECT_FALSE(read);
        EXPECT_EQ(reason.rfind("frame 2 cannot be decoded (", 0), 0u) << reason;
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
      } else {
        ASSERT_TRUE(read) << reason;
        // The disc of frame k is where it was drawn.
        EXPECT_GT(image.pixels[static_cast<size_t>(sequence.CentreY(k)) * 64 + static_cast<size_t>(sequence.CentreX(k))], 200);
      }
    }
  }
}

// 8-bit pixels in the 16-bit words (OW) of an explicit big-endian file have each word's two bytes
// swapped; frames of odd size begin or end inside a word. Each frame decodes as DCMTK decodes the
// little-endian copy it was converted from.
TEST(DicomRecordingTest, EightBitPixelsInTheWordsOfABigEndianFileDecodeAsTheLittleEndianCopy) {
  const struct {
    const char* name;
    int components, width, height;
    bool palette;
  } cases[] = {
      {"gray 64 x 48", 1, 64, 48, false},
      {"gray 63 x 47", 1, 63, 47, false},
      {"RGB 63 x 47", 3, 63, 47, false},
      {"PALETTE COLOR 63 x 47", 1, 63, 47, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder folder;
    DiscSequence sequence = Disc(c.components);
    sequence.width = c.width;
    sequence.height = c.height;
    ASSERT_TRUE(WriteDiscDicom(sequence, "le.dcm"));
    if (c.palette) {
      ASSERT_TRUE(MakePalette("le.dcm"));
    }
    std::string output;
    ASSERT_TRUE(RunTool("dcmconv +ti le.dcm il.dcm && dcmconv +tb il.dcm be.dcm", &output)) << output;
    ASSERT_NE(FileText("be.dcm").find(std::string("\x7F\xE0\x00\x10OW", 6)), std::string::npos) << "pixel data in OW";
    std::string reason;
    std::unique_ptr<Recording> recording = OpenRecording("be.dcm", &reason);
    ASSERT_TRUE(recording) << reason;
    for (int k = 0; k < sequence.Frames(); ++k) {
      SCOPED_TRACE(k);
      RecordedImage image;
      ASSERT_TRUE(recording->Read(k, &image, &reason)) << reason;
      EXPECT_EQ(image.pixels, sequence.Frame(k));
      std::vector<unsigned char> shown = image.pixels;
      if (c.palette) {
        shown.clear();
        for (unsigned char index : image.pixels)
          for (int channel = 0; channel < 3; ++channel) shown.push_back(recording->m_Palette[index * 3 + channel]);
      }
      Pnm reference;
      ASSERT_TRUE(DecodeWithDcmtk("le.dcm", k, &reference));
      EXPECT_EQ(shown, reference.pixels);
    }
  }
}

// Uncompressed pixel data shorter than the header promises (the region reader would play the
// frames it cannot fill black, without a word) and a Number of Frames that is no frame count are
// refused, each by what is wrong.
TEST(DicomRecordingTest, AHeaderThatPromisesMoreThanThePixelDataOrNoFrameCountIsRefusedByIt) {
  ScratchFolder folder;
  ASSERT_TRUE(WriteDiscDicom(Disc(1), "us.dcm"));
  DiscSequence single = Disc(1);
  single.seconds = {0.0};
  ASSERT_TRUE(WriteDiscDicom(single, "single.dcm", "1.2.840.10008.5.1.4.1.1.6.1"));
  // Half the pixel data: its length and the file cut to match (it is the last element).
  std::string half = FileText("us.dcm");
  const size_t pixels = half.rfind(std::string("\xE0\x7F\x10\x00OB\0\0", 8));
  ASSERT_NE(pixels, std::string::npos);
  const uint32_t halfLength = 64 * 48 * 4 / 2;
  for (int i = 0; i < 4; ++i) half[pixels + 8 + i] = static_cast<char>(halfLength >> (8 * i));
  half.resize(pixels + 12 + halfLength);
  WriteBytes("half.dcm", half);
  const struct {
    const char* file;
    const char* from;
    const char* tags;
    const char* reason;
  } cases[] = {
      {"frames.dcm", "us.dcm", "-m '(0028,0008)=5'",
       "its pixel data holds 12288 bytes, fewer than the 15360 of its 5 frames of 64 x 48 x 1 sample of 8 bits"},
      {"rows.dcm", "us.dcm", "-m '(0028,0010)=49'",
       "its pixel data holds 12288 bytes, fewer than the 12544 of its 4 frames of 64 x 49 x 1 sample of 8 bits"},
      {"bits.dcm", "us.dcm", "-m '(0028,0100)=16'",
       "its pixel data holds 12288 bytes, fewer than the 24576 of its 4 frames of 64 x 48 x 1 sample of 16 bits"},
      {"half.dcm", nullptr, nullptr,
       "its pixel data holds 6144 bytes, fewer than the 12288 of its 4 frames of 64 x 48 x 1 sample of 8 bits"},
      {"nine.dcm", "single.dcm", "-i '(0028,0008)=9'",
       "its pixel data holds 3072 bytes, fewer than the 27648 of its 9 frames of 64 x 48 x 1 sample of 8 bits"},
      {"frames-big.dcm", "us.dcm", "-m '(0028,0008)=2147483648'",
       "Number of Frames (0028,0008) is \"2147483648\"; 1 to 1000000 frames play"},
      {"frames-zero.dcm", "us.dcm", "-m '(0028,0008)=0'", "Number of Frames (0028,0008) is \"0\"; 1 to 1000000 frames play"},
      {"frames-negative.dcm", "us.dcm", "-m '(0028,0008)=-1'",
       "Number of Frames (0028,0008) is \"-1\"; 1 to 1000000 frames play"},
      {"frames-many.dcm", "us.dcm", "-m '(0028,0008)=4194305'",
       "Number of Frames (0028,0008) is \"4194305\"; 1 to 1000000 frames play"},
      {"frames-text.dcm", "us.dcm", "-m '(0028,0008)=abc'",
       "Number of Frames (0028,0008) is \"abc\"; 1 to 1000000 frames play"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    if (c.from) {
      ASSERT_TRUE(ModifiedCopy(c.from, c.file, c.tags));
    }
    std::string reason;
    EXPECT_FALSE(OpenRecording(c.file, &reason));
    EXPECT_EQ(reason, c.reason);
  }
  // What the data does hold still plays: the single frame, and frames padded past their end.
  ASSERT_TRUE(ModifiedCopy("us.dcm", "three.dcm", "-m '(0028,0008)=3'"));
  for (const char* file : {"single.dcm", "three.dcm"}) {
    SCOPED_TRACE(file);
    std::string reason;
    EXPECT_TRUE(OpenRecording(file, &reason)) << reason;
  }
}

// A JPEG-LS frame that holds CharLS for seconds (its stream cut short) is given up at the limit,
// named, and skipped from then on without being decoded again, while the other frames decode; a
// reader whose player stops gives up on it at once.
TEST(DicomRecordingTest, AFrameThatHoldsItsDecoderIsGivenUpNamedAndSkippedWhileTheOthersDecode) {
  ScratchFolder folder;
  const auto frames = NoiseFrames(64, 48, 4);
  ASSERT_TRUE(WriteNoiseJpegLs(frames, 64, 48, "in.dcm"));
  std::string file = FileText("in.dcm");
  ASSERT_TRUE(CutJpegLsFrame(&file, 2));
  WriteBytes("cut.dcm", file);

  std::string reason;
  std::unique_ptr<Recording> recording = OpenRecording("cut.dcm", &reason);
  ASSERT_TRUE(recording) << reason;
  RecordedImage image;
  EXPECT_FALSE(recording->Read(2, &image, &reason));
  EXPECT_EQ(reason, "frame 2 cannot be decoded (JPEG-LS: its decoding took longer than 2 s; it is skipped from now on)");
  for (int k : {3, 1, 0}) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(recording->Read(k, &image, &reason)) << reason;
    EXPECT_EQ(image.pixels, frames[static_cast<size_t>(k)]);
  }
  EXPECT_FALSE(recording->Read(2, &image, &reason));
  EXPECT_EQ(reason, "frame 2 cannot be decoded (JPEG-LS: its decoding took longer than 2 s; it is skipped)");

  std::unique_ptr<Recording> stopped = OpenRecording("cut.dcm", &reason);
  ASSERT_TRUE(stopped) << reason;
  stopped->m_Stopping = [] { return true; };
  EXPECT_FALSE(stopped->Read(2, &image, &reason));
  EXPECT_EQ(reason, "frame 2 cannot be decoded (stopped while it was decoding)");
}

std::unique_ptr<IControlObject> CreateReplayControl(REFCLSID clsid) {
  return CreateSourceControl(clsid, &MakeReplaySource);
}

// The replay source's controls, keeping each frame (header with palette, and bits) by its time.
class FrameKeeper : public StreamDialog {
 public:
  FrameKeeper() : StreamDialog(&CreateReplayControl) {}
  struct Kept {
    std::string time;
    std::vector<unsigned char> info, bits;
  };
  std::vector<Kept> m_Frames;  // in the order taken

 protected:
  void TakeFrame(const BITMAPINFOHEADER& info, const unsigned char* bits) override {
    const unsigned char* header = reinterpret_cast<const unsigned char*>(&info);
    m_Frames.push_back(Kept{m_AcquisitionTime, std::vector<unsigned char>(header, header + 40 + (info.biBitCount == 8 ? 1024 : 0)),
                            std::vector<unsigned char>(bits, bits + info.biSizeImage)});
  }
};

// Milliseconds of the day of an acquisition time "hh:mm:ss.mmm".
long Milliseconds(const std::string& time) {
  return std::stol(time.substr(0, 2)) * 3600000 + std::stol(time.substr(3, 2)) * 60000 + std::stol(time.substr(6, 2)) * 1000 +
         std::stol(time.substr(9, 3));
}

TEST(DicomReplayTest, PaletteCineLoopPlaysAtItsFrameTimeAsEightBitFramesCroppedToItsRegion) {
  ScratchFolder folder;
  const DiscSequence sequence = Disc(1);
  ASSERT_TRUE(WriteDiscDicom(sequence, "loop.dcm"));
  ASSERT_TRUE(MakePalette("loop.dcm"));
  ASSERT_TRUE(RunTool("dcmodify -nb -i '(0018,1063)=40' -i '(0018,6011)[0].(0018,6012)=1' -i '(0018,6011)[0].(0018,6014)=1' "
                      "-i '(0018,6011)[0].(0018,6018)=8' -i '(0018,6011)[0].(0018,601a)=4' -i '(0018,6011)[0].(0018,601c)=55' "
                      "-i '(0018,6011)[0].(0018,601e)=35' -i '(0018,6011)[0].(0018,602c)=0.01' -i '(0018,6011)[0].(0018,602e)=0.01' loop.dcm"));
  ScopedSettings settings;
  settings.Set("QUILLON_REPLAY", "loop.dcm");
  settings.Set("QUILLON_CROP", "region");
  ConsoleCapture console;
  // The region fills the display's width: scale 512 / 48; the disc of frame k sits at image
  // (12 + 12 k, 10 + 9 k), so at (4 + 12 k, 6 + 9 k) in the region. Frame 3's disc (image row 37)
  // lies below the region and is cropped away: its picture shows none.
  const double scale = 512.0 / 48;
  auto at = [&](double v) { return static_cast<int>(std::lround((v + 0.5) * scale - 0.5)); };
  auto pictureOf = [&](const FrameKeeper::Kept& frame) {
    int shown = 3, lit = 0;
    for (int k = 0; k < 3; ++k)
      if (frame.bits[at(6 + 9 * k) * FrameForm::kFrameWidth + FrameForm::kFirstShownColumn + at(4 + 12 * k)] == 255) {
        shown = k;
        ++lit;
      }
    return lit <= 1 ? shown : -1;
  };
  std::vector<FrameKeeper::Kept> frames;
  {
    FrameKeeper dialog;
    ASSERT_TRUE(dialog.StartStream()) << console.Text();
    // Until each of the four pictures has come (a frame may be replaced by the next before it is taken).
    ASSERT_TRUE(dialog.PumpUntil([&] {
      bool seen[4] = {false, false, false, false};
      for (const FrameKeeper::Kept& frame : dialog.m_Frames)
        if (pictureOf(frame) >= 0) seen[pictureOf(frame)] = true;
      return seen[0] && seen[1] && seen[2] && seen[3];
    })) << dialog.m_Frames.size();
    frames = dialog.m_Frames;
    dialog.Close();
  }
  const std::string text = console.Text();
  EXPECT_NE(text.find("Replay source: playing loop.dcm (DICOM Ultrasound Multi-frame Image Storage, explicit little "
                      "endian, 4 frames of 64 x 48 PALETTE COLOR, 40 ms per frame)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Crop: the ultrasound region, x 8, y 4, 48 x 32 of each source frame\n"), std::string::npos) << text;
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    const FrameKeeper::Kept& frame = frames[i];
    ASSERT_EQ(frame.info.size(), 40u + 1024u);
    EXPECT_EQ(reinterpret_cast<const BITMAPINFOHEADER*>(frame.info.data())->biBitCount, 8);
    // Index 255 is drawn red 255, green 0, blue 254 by the file's palette (blue, green, red in the header).
    EXPECT_EQ(frame.info[40 + 4 * 255 + 2], 255);
    EXPECT_EQ(frame.info[40 + 4 * 255 + 1], 0);
    EXPECT_EQ(frame.info[40 + 4 * 255 + 0], 254);
    EXPECT_GE(pictureOf(frame), 0) << "one disc at most";
    // Below the region's 341 rows: nothing.
    EXPECT_EQ(frame.bits[400 * FrameForm::kFrameWidth + FrameForm::kFirstShownColumn + 256], 0);
    // Frames taken one after the other within a pass are the file's 40 ms apart.
    if (i > 0 && pictureOf(frame) == pictureOf(frames[i - 1]) + 1) {
      EXPECT_EQ(Milliseconds(frame.time) - Milliseconds(frames[i - 1].time), 40) << frames[i - 1].time << " " << frame.time;
    }
  }
}

// A region spacing outside 1 um .. 10 mm per pixel (a denormal here) is not a spacing: the
// description names none, the frames carry none, and the console says once what the file gives.
TEST(DicomReplayTest, ARegionSpacingOutsideThePlausibleRangeCountsAsUnknownAndIsSaidOnce) {
  ScratchFolder folder;
  ASSERT_TRUE(WriteDiscDicom(Disc(1), "denormal.dcm"));
  ASSERT_TRUE(RunTool("dcmodify -nb -i '(0018,1063)=40' -i '(0018,6011)[0].(0018,6012)=1' -i '(0018,6011)[0].(0018,6014)=1' "
                      "-i '(0018,6011)[0].(0018,6024)=3' -i '(0018,6011)[0].(0018,6026)=3' "
                      "-i '(0018,6011)[0].(0018,602c)=0.5' -i '(0018,6011)[0].(0018,602e)=0.5' denormal.dcm"));
  // dcmodify writes a denormal as 0: the two deltas' bytes set by hand to 10 times the least double.
  std::string bytes = FileText("denormal.dcm");
  const std::string half("\0\0\0\0\0\0\xE0\x3F", 8), denormal("\x0A\0\0\0\0\0\0\0", 8);
  for (int side = 0; side < 2; ++side) {
    const size_t at = bytes.find(half);
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, 8, denormal);
  }
  WriteBytes("denormal.dcm", bytes);
  ScopedSettings settings;
  settings.Set("QUILLON_REPLAY", "denormal.dcm");
  ConsoleCapture console;
  std::vector<FrameKeeper::Kept> frames;
  {
    FrameKeeper dialog;
    ASSERT_TRUE(dialog.StartStream()) << console.Text();
    ASSERT_TRUE(dialog.PumpUntil([&] { return dialog.m_Frames.size() >= 6; })) << dialog.m_Frames.size();
    frames = dialog.m_Frames;
    dialog.Close();
  }
  const std::string text = console.Text();
  EXPECT_NE(text.find("Replay source: playing denormal.dcm (DICOM Ultrasound Multi-frame Image Storage, explicit little "
                      "endian, 4 frames of 64 x 48 MONOCHROME2, 40 ms per frame), loop on"),
            std::string::npos)
      << text;
  const std::string unknown = "Replay source: spacing unknown (the recording gives 4.94066e-322 x 4.94066e-322 mm, "
                              "outside 0.001 to 10 mm per pixel); frames carry no spacing";
  ASSERT_NE(text.find(unknown), std::string::npos) << text;
  EXPECT_EQ(text.find(unknown, text.find(unknown) + 1), std::string::npos) << "said once";
  for (const FrameKeeper::Kept& frame : frames) {
    const BITMAPINFOHEADER* header = reinterpret_cast<const BITMAPINFOHEADER*>(frame.info.data());
    EXPECT_EQ(header->biXPelsPerMeter, 0);
    EXPECT_EQ(header->biYPelsPerMeter, 0);
  }
}

}  // namespace
