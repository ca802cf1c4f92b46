// Native DICOM frames read where they lie: each frame's bytes as GDCM's region reader gives them,
// in every layout the tools write (little and big endian, implicit, 8 and 16 bits, RGB in both
// planar configurations, palette indices), and a cine loop far larger than memory should hold
// opened and read within a bound of one frame plus its header.
#include "sources/dicom/DicomRecording.h"
#include "sources/dicom/DicomStructure.h"
#include "sources/dicom/NativeFrames.h"
#include "sources/replay/Recording.h"
#include "support/TestSupport.h"
#include "support/ToolFixtures.h"

#include <gdcmBoxRegion.h>
#include <gdcmImageRegionReader.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <fstream>

namespace {

using fixtures::DiscSequence;
using namespace toolfixtures;

// Frame k of path as GDCM's region reader gives it.
bool RegionReaderFrame(const std::string& path, int k, std::vector<char>* frame) {
  gdcm::ImageRegionReader reader;
  reader.SetFileName(path.c_str());
  if (!reader.ReadInformation()) return false;
  const gdcm::Image& image = reader.GetImage();
  gdcm::BoxRegion box;
  box.SetDomain(0, image.GetDimension(0) - 1, 0, image.GetDimension(1) - 1, static_cast<unsigned int>(k),
                static_cast<unsigned int>(k));
  reader.SetRegion(box);
  frame->resize(reader.ComputeBufferLength());
  return reader.ReadIntoBuffer(frame->data(), frame->size());
}

// 16-bit frames of the disc sequence, both bytes of each word of their own (a swap shows).
bool WriteWordDicom(const DiscSequence& sequence, const std::string& path) {
  std::string raw;
  for (int k = 0; k < sequence.Frames(); ++k) {
    const std::vector<unsigned char> frame = sequence.Frame(k);
    for (size_t i = 0; i < frame.size(); ++i) {
      const uint16_t word = static_cast<uint16_t>(frame[i] << 8 | ((i * 7 + k) & 0xFF));
      raw.push_back(static_cast<char>(word & 0xFF));
      raw.push_back(static_cast<char>(word >> 8));
    }
  }
  WriteBytes(path + ".raw", raw);
  const bool ok = RunTool("gdcmimg --depth 16 --size " + std::to_string(sequence.width) + "," +
                          std::to_string(sequence.height) + "," + std::to_string(sequence.Frames()) + " --spp " +
                          std::to_string(sequence.components) + " -C 1.2.840.10008.5.1.4.1.1.3.1 -i '" + path +
                          ".raw' -o '" + path + "'");
  std::remove((path + ".raw").c_str());
  return ok;
}

TEST(DicomNativeFramesTest, EachFrameReadWhereItLiesIsTheRegionReadersByteForByte) {
  struct Case {
    const char* name;
    int components, width, height;
    bool words;           // 16-bit samples
    bool palette;
    const char* convert;  // from in.dcm to out.dcm; empty: in.dcm itself
    // The file the region reader gives the same bytes for: 8-bit samples in the words of a
    // big-endian file come out of it swapped, so the little-endian file they were made from.
    const char* reference;
  };
  const char* const kThroughWords = "dcmconv +ti in.dcm il.dcm && dcmconv +tb il.dcm out.dcm";
  const Case cases[] = {
      {"gray 8-bit explicit little endian", 1, 64, 48, false, false, "", "in.dcm"},
      {"gray 8-bit implicit little endian", 1, 64, 48, false, false, "dcmconv +ti in.dcm out.dcm", "out.dcm"},
      {"gray 8-bit explicit big endian, OB", 1, 64, 48, false, false, "dcmconv +tb in.dcm out.dcm", "out.dcm"},
      {"gray 8-bit explicit big endian, OW, odd size", 1, 63, 47, false, false, kThroughWords, "in.dcm"},
      {"gray 16-bit explicit little endian", 1, 64, 48, true, false, "", "in.dcm"},
      {"gray 16-bit implicit little endian", 1, 64, 48, true, false, "dcmconv +ti in.dcm out.dcm", "out.dcm"},
      {"gray 16-bit explicit big endian", 1, 64, 48, true, false, "dcmconv +tb in.dcm out.dcm", "out.dcm"},
      {"gray 16-bit explicit big endian, odd size", 1, 63, 47, true, false, "dcmconv +tb in.dcm out.dcm", "out.dcm"},
      {"RGB planar 0", 3, 64, 48, false, false, "", "in.dcm"},
      {"RGB planar 1", 3, 64, 48, false, false, "gdcmconv -w --planar-configuration 1 in.dcm out.dcm", "out.dcm"},
      {"RGB explicit big endian, OW, odd size", 3, 63, 47, false, false, kThroughWords, "in.dcm"},
      {"RGB 16-bit explicit big endian", 3, 64, 48, true, false, "dcmconv +tb in.dcm out.dcm", "out.dcm"},
      {"PALETTE COLOR", 1, 64, 48, false, true, "", "in.dcm"},
      {"PALETTE COLOR explicit big endian, OW", 1, 63, 47, false, true, kThroughWords, "in.dcm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder folder;
    DiscSequence sequence;
    sequence.components = c.components;
    sequence.width = c.width;
    sequence.height = c.height;
    ASSERT_TRUE(c.words ? WriteWordDicom(sequence, "in.dcm") : WriteDiscDicom(sequence, "in.dcm"));
    if (c.palette) {
      ASSERT_TRUE(MakePalette("in.dcm"));
    }
    std::string output;
    if (*c.convert) {
      ASSERT_TRUE(RunTool(c.convert, &output)) << output;
    }
    const std::string file = *c.convert ? "out.dcm" : "in.dcm";

    std::ifstream stream(file, std::ios::binary);
    std::string syntax, fault;
    DicomNativePixels native;
    ASSERT_TRUE(CheckDicomStructure(stream, &syntax, &fault, nullptr, &native)) << fault;
    const int sampleBytes = c.words ? 2 : 1;
    const size_t frameBytes = static_cast<size_t>(c.width) * c.height * c.components * sampleBytes;
    ASSERT_GE(native.length, static_cast<long long>(frameBytes * sequence.Frames()));
    DicomBytes bytes(file);
    ASSERT_TRUE(bytes.Valid());
    NativeFrames frames(&bytes, native, frameBytes, sampleBytes, syntax == "1.2.840.10008.1.2.2");
    // Out of order: each frame by itself.
    for (int k : {3, 0, 2, 1}) {
      SCOPED_TRACE(k);
      std::vector<char> got(frameBytes), expected;
      ASSERT_TRUE(frames.Read(k, got.data(), &fault)) << fault;
      ASSERT_TRUE(RegionReaderFrame(c.reference, k, &expected));
      EXPECT_EQ(got, expected);
    }
  }
}

long PeakResidentKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// A 1 GiB cine loop whose pixel data is a hole in a sparse file: opening it and reading its
// frames holds one frame and the header, not the pixel data.
TEST(DicomNativeFramesTest, AGigabyteLoopOpensAndPlaysInAFewMegabytes) {
  ScratchFolder folder;
  constexpr int kSide = 1024, kFrames = 1024;
  constexpr long long kPixelBytes = 1LL * kSide * kSide * kFrames;
  // Two real frames written by the tools, then a frame count and pixel data length of 1024 frames.
  DiscSequence sequence;
  sequence.width = kSide;
  sequence.height = kSide;
  sequence.seconds = {0.0, 0.04};
  ASSERT_TRUE(WriteDiscDicom(sequence, "loop.dcm"));
  std::string output;
  ASSERT_TRUE(RunTool("dcmodify -nb -m '(0028,0008)=" + std::to_string(kFrames) + "' loop.dcm", &output)) << output;
  std::string file = FileText("loop.dcm");
  const size_t element = file.rfind(std::string("\xE0\x7F\x10\x00", 4));
  ASSERT_NE(element, std::string::npos);
  ASSERT_EQ(file.size() - (element + 12), 2u * kSide * kSide) << "pixel data is the last element";
  for (int i = 0; i < 4; ++i) file[element + 8 + i] = static_cast<char>(kPixelBytes >> (8 * i));
  WriteBytes("loop.dcm", file);
  ASSERT_EQ(truncate("loop.dcm", static_cast<off_t>(element + 12 + kPixelBytes)), 0);

  // The peak from here on (writing 5 resets it); a kernel that refuses keeps the process's own,
  // which is smaller than the bound as well.
  std::ofstream("/proc/self/clear_refs") << "5";
  std::string reason;
  std::unique_ptr<Recording> recording = OpenDicomRecording("loop.dcm", &reason);
  ASSERT_TRUE(recording) << reason;
  ASSERT_EQ(recording->Frames(), kFrames);
  for (long k : {0L, 1L, 511L, 1023L}) {
    SCOPED_TRACE(k);
    RecordedImage image;
    ASSERT_TRUE(recording->Read(k, &image, &reason)) << reason;
    ASSERT_EQ(image.pixels.size(), static_cast<size_t>(kSide) * kSide);
    // The written frames keep their discs; the hole reads black.
    const size_t centre = static_cast<size_t>(sequence.CentreY(0)) * kSide + static_cast<size_t>(sequence.CentreX(0));
    EXPECT_EQ(image.pixels[centre], k == 0 ? 255 : 0);
  }
  const long peak = PeakResidentKb();
  ASSERT_GT(peak, 0);
  EXPECT_LT(peak, 200L * 1024) << "peak resident kB";
}

}  // namespace
