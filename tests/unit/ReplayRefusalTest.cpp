// Recordings the replay source must refuse, each by name with what is wrong: data shorter than its
// header (or a capture's TIFF tags) promise, a special file named as the recording, a detached
// data file that lies outside its header's folder. Fixtures are written by bytes; an independent
// reader (Teem's unu for NRRD, ITK for MetaImage and TIFF) agrees on each cut file.
#include "sources/replay/Recording.h"
#include "sources/replay/ReplaySource.h"
#include "support/SequenceFixtures.h"
#include "support/TestSupport.h"

#include <itkImageFileReader.h>
#include <itkMetaImageIO.h>
#include <itkTIFFImageIO.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace {

using fixtures::DiscSequence;
using fixtures::Layout;

// A baseline TIFF of one strip of 8-bit gray pixels, written by bytes (header, one IFD of nine
// entries, then the pixels), cut to cutTo bytes when that is given.
void WriteTiff(const std::string& path, int width, int height, const std::vector<unsigned char>& pixels,
               size_t cutTo = 0) {
  const uint16_t tags[][2] = {{256, 3}, {257, 3}, {258, 3}, {259, 3}, {262, 3},
                              {273, 4}, {277, 3}, {278, 3}, {279, 4}};
  const uint32_t entries = sizeof tags / sizeof tags[0];
  const uint32_t dataAt = 8 + 2 + entries * 12 + 4;
  const uint32_t values[] = {static_cast<uint32_t>(width), static_cast<uint32_t>(height), 8, 1, 1, dataAt, 1,
                             static_cast<uint32_t>(height), static_cast<uint32_t>(pixels.size())};
  std::string bytes = "II*";
  auto put = [&bytes](uint32_t value, int size) {
    for (int i = 0; i < size; ++i) bytes.push_back(static_cast<char>(value >> (8 * i)));
  };
  bytes.push_back('\0');
  put(8, 4);
  put(entries, 2);
  for (uint32_t i = 0; i < entries; ++i) {
    put(tags[i][0], 2);
    put(tags[i][1], 2);
    put(1, 4);
    put(values[i], 4);  // a SHORT sits in the entry's first two bytes, little endian
  }
  put(0, 4);
  bytes.append(pixels.begin(), pixels.end());
  if (cutTo) bytes.resize(cutTo);
  fixtures::WriteText(path, bytes);
}

// Teem's unu reads the whole file (it refuses a cut one).
bool UnuReads(const std::string& path) {
  const std::string command = "teem-unu save -f nrrd -e raw -i '" + path + "' -o /dev/null >/dev/null 2>&1";
  return system(command.c_str()) == 0;
}

// ITK's TIFF reader reads the whole image (it refuses a cut strip; its libtiff's warnings, on
// the process's standard error, are kept off the test's output).
bool ItkReadsTiff(const std::string& path) {
  using Image = itk::Image<unsigned char, 2>;
  auto reader = itk::ImageFileReader<Image>::New();
  reader->SetImageIO(itk::TIFFImageIO::New());
  reader->SetFileName(path);
  fflush(stderr);
  const int saved = dup(2);
  FILE* null = fopen("/dev/null", "w");
  dup2(fileno(null), 2);
  bool read = true;
  try {
    reader->Update();
  } catch (const itk::ExceptionObject&) {
    read = false;
  }
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  fclose(null);
  return read;
}

// The bytes of pixel data a MetaImage header promises as ITK's reader reads it. (ITK itself
// plays a cut file: it fills what is missing without a word.)
long long ItkPromisedBytes(const std::string& path) {
  itk::MetaImageIO::Pointer io = itk::MetaImageIO::New();
  io->SetFileName(path);
  try {
    io->ReadImageInformation();
  } catch (const itk::ExceptionObject&) {
    return -1;
  }
  return static_cast<long long>(io->GetImageSizeInBytes());
}

// The header part (through the line that ends it) of a sequence file written by the fixtures.
std::string HeaderOf(const std::string& path, const std::string& last) {
  const std::string text = fixtures::ReadText(path);
  return text.substr(0, text.find(last) + last.size());
}

std::string RealPath(const std::string& path) {
  char real[PATH_MAX];
  return realpath(path.c_str(), real) ? real : "";
}

// Data shorter than the header promises: the file is refused at opening, naming the sizes; a
// header over compressed data is checked when its frames are decoded (frame 0 at opening).
TEST(ReplayRefusalTest, DataShorterThanItsHeaderPromisesIsRefusedWithTheSizes) {
  ScratchFolder folder;
  DiscSequence sequence;  // 4 frames of 64 x 48 gray: 12288 bytes
  const std::string frames = sequence.AllFrames();
  // The independent reader's view: unu and ITK's TIFF reader refuse the cut file; ITK's MetaImage
  // reader reads the header as promising more than the data left in it.
  auto unuRefuses = [](const char* path) { return [path] { return !UnuReads(path); }; };
  auto metaImagePromisesMore = [](const char* path, long long holds) {
    return [path, holds] { return ItkPromisedBytes(path) == 12288 && holds < 12288; };
  };
  struct Case {
    const char* name;
    std::string file;
    std::function<bool()> independentSaysShort;
    std::string reason;
  };
  std::vector<Case> cases;

  fixtures::Write(sequence, Layout::kMhaRaw, "cut.mha");
  truncate("cut.mha", static_cast<off_t>(fixtures::ReadText("cut.mha").size() - 100));
  cases.push_back({".mha raw, 100 bytes cut", "cut.mha", metaImagePromisesMore("cut.mha", 12188),
                   "the data part is truncated: 4 frames of 64 x 48 x 1 need 12288 bytes, it holds 12188"});
  fixtures::Write(sequence, Layout::kMhdRaw, "cut.mhd");
  truncate("cut.mhd.raw", 5000);
  cases.push_back({".mhd, its .raw cut", "cut.mhd", metaImagePromisesMore("cut.mhd", 5000),
                   "the data part is truncated: 4 frames of 64 x 48 x 1 need 12288 bytes, it holds 5000"});
  fixtures::Write(sequence, Layout::kPlusNrrd, "cut.nrrd");
  truncate("cut.nrrd", static_cast<off_t>(fixtures::ReadText("cut.nrrd").size() - 100));
  cases.push_back({".nrrd raw, 100 bytes cut", "cut.nrrd", unuRefuses("cut.nrrd"),
                   "the data part is truncated: 4 frames of 64 x 48 x 1 need 12288 bytes, it holds 12188"});
  fixtures::Write(sequence, Layout::kNhdr, "cut.nhdr");
  truncate("cut.nhdr.raw", 3072);
  cases.push_back({".nhdr, its .raw cut to one frame", "cut.nhdr", unuRefuses("cut.nhdr"),
                   "the data part is truncated: 4 frames of 64 x 48 x 1 need 12288 bytes, it holds 3072"});
  fixtures::Write(sequence, Layout::kPlusNrrd, "raw.nrrd");
  std::string gzipHeader = HeaderOf("raw.nrrd", "\n\n");
  gzipHeader.replace(gzipHeader.find("encoding: raw"), 13, "encoding: gzip");
  fixtures::WriteText("half.nrrd", gzipHeader + fixtures::Compress(frames.substr(0, 6144), true));
  cases.push_back({".nrrd gzip decoding to 2 of its 4 frames", "half.nrrd", unuRefuses("half.nrrd"),
                   "the header contradicts its data size: 4 frames of 64 x 48 x 1 need 12288 bytes, the gzip data "
                   "decodes to 6144"});
  fixtures::Write(sequence, Layout::kMhaRaw, "raw.mha");
  std::string zlibHeader = HeaderOf("raw.mha", "ElementDataFile = LOCAL\n");
  zlibHeader.replace(zlibHeader.find("CompressedData = False"), 22, "CompressedData = True");
  fixtures::WriteText("sliver.mha", zlibHeader + fixtures::Compress(frames.substr(0, 1536), false));
  cases.push_back({".mha zlib holding half a frame", "sliver.mha", metaImagePromisesMore("sliver.mha", 1536),
                   "its first frame cannot be read: the compressed data ends early: 4 frames of 64 x 48 x 1 need "
                   "12288 bytes, it decodes to 1536"});
  mkdir("cutrun", 0777);
  WriteTiff("cutrun/0.tif", 64, 48, sequence.Frame(0), 1000);
  cases.push_back({"run folder, its capture's strip cut", "cutrun", [] { return !ItkReadsTiff("cutrun/0.tif"); },
                   "its first frame cannot be read: its image data is truncated: 64 x 48 x 1 need 3072 bytes, the "
                   "1000-byte file holds 878 of the 3072 its strips list"});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.independentSaysShort());
    std::string reason;
    EXPECT_FALSE(OpenRecording(c.file, &reason));
    EXPECT_EQ(reason, c.reason);
    // As the operator sees it: one line naming the recording.
    ScopedEnvironment setting("QUILLON_REPLAY", c.file);
    ConsoleCapture console;
    EXPECT_EQ(MakeReplaySource(), nullptr);
    EXPECT_EQ(console.Text(), "Replay source: " + c.file + ": " + c.reason + "\n");
  }
  // The uncut fixtures read, here and in the independent readers.
  fixtures::WriteText("whole.mha", zlibHeader + fixtures::Compress(frames, false));
  mkdir("run", 0777);
  WriteTiff("run/0.tif", 64, 48, sequence.Frame(0));
  for (const char* whole : {"raw.mha", "whole.mha", "raw.nrrd", "run"}) {
    std::string reason;
    EXPECT_TRUE(OpenRecording(whole, &reason)) << whole << ": " << reason;
  }
  EXPECT_EQ(ItkPromisedBytes("whole.mha"), 12288);
  EXPECT_TRUE(UnuReads("raw.nrrd"));
  EXPECT_TRUE(ItkReadsTiff("run/0.tif"));
}

// Frames the data cannot fill, found while playing (compressed data that ends early, one capture
// of a run folder cut, a raw file cut after it was opened): each is refused with the sizes, the
// frames that are there still play.
TEST(ReplayRefusalTest, FramesTheDataCannotFillAreRefusedWithTheSizesAndTheOthersPlay) {
  ScratchFolder folder;
  DiscSequence sequence;
  const std::string frames = sequence.AllFrames();
  struct Case {
    const char* name;
    std::string file;
    std::vector<int> readOrder;
    std::vector<bool> reads;  // per entry of readOrder
    std::string reason;       // of the frames that do not
    std::string cutAfterOpening;  // a file truncated to cutTo once the recording is open
    off_t cutTo;
  };
  std::vector<Case> cases;

  fixtures::Write(sequence, Layout::kMhaRaw, "raw.mha");
  const std::string header = HeaderOf("raw.mha", "ElementDataFile = LOCAL\n");
  std::string zlibHeader = header;
  zlibHeader.replace(zlibHeader.find("CompressedData = False"), 22, "CompressedData = True");
  fixtures::WriteText("two.mha", zlibHeader + fixtures::Compress(frames.substr(0, 6144), false));
  cases.push_back({".mha zlib decoding to 2 of its 4 frames", "two.mha", {0, 1, 2, 3, 0, 1},
                   {true, true, false, false, true, true},
                   "the compressed data ends early: 4 frames of 64 x 48 x 1 need 12288 bytes, it decodes to 6144", "",
                   0});
  mkdir("run", 0777);
  for (int k = 0; k < 3; ++k) WriteTiff("run/" + std::to_string(k) + ".tif", 64, 48, sequence.Frame(k), k == 1 ? 2000 : 0);
  cases.push_back({"run folder, capture 1 cut", "run", {0, 1, 2}, {true, false, true},
                   "its image data is truncated: 64 x 48 x 1 need 3072 bytes, the 2000-byte file holds 1878 of the "
                   "3072 its strips list",
                   "", 0});
  cases.push_back({".mha raw, cut after opening", "raw.mha", {0, 1, 2, 3}, {true, true, false, false},
                   "the data part is truncated: 4 frames of 64 x 48 x 1 need 12288 bytes, it now holds 7680", "raw.mha",
                   static_cast<off_t>(header.size() + 7680)});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reason;
    std::unique_ptr<Recording> recording = OpenRecording(c.file, &reason);
    ASSERT_TRUE(recording) << reason;
    if (!c.cutAfterOpening.empty()) {
      ASSERT_EQ(truncate(c.cutAfterOpening.c_str(), c.cutTo), 0);
    }
    for (size_t i = 0; i < c.readOrder.size(); ++i) {
      const int k = c.readOrder[i];
      RecordedImage image;
      std::string why;
      EXPECT_EQ(recording->Read(k, &image, &why), c.reads[i]) << "frame " << k;
      if (c.reads[i]) {
        EXPECT_TRUE(image.pixels == sequence.Frame(k)) << "frame " << k;
      } else {
        EXPECT_EQ(why, c.reason) << "frame " << k;
        EXPECT_TRUE(image.pixels.size() <= frames.size() / 4) << "frame " << k;
      }
    }
  }
  // The captures that are whole read the same in ITK's TIFF reader.
  for (const char* whole : {"run/0.tif", "run/2.tif"}) {
    using Image = itk::Image<unsigned char, 2>;
    auto reader = itk::ImageFileReader<Image>::New();
    reader->SetImageIO(itk::TIFFImageIO::New());
    reader->SetFileName(whole);
    ASSERT_NO_THROW(reader->Update()) << whole;
    const Image* image = reader->GetOutput();
    const std::vector<unsigned char> pixels(image->GetBufferPointer(), image->GetBufferPointer() + 64 * 48);
    EXPECT_TRUE(pixels == sequence.Frame(whole[4] - '0')) << whole;
  }
  EXPECT_FALSE(ItkReadsTiff("run/1.tif"));
}

// Nothing but a folder or a regular file is looked into: a FIFO would block the reading, a device
// never ends. Each is named as what it is, also under a video file's name or through a link.
TEST(ReplayRefusalTest, ASpecialFileNamedAsTheRecordingIsRefusedAsNotARegularFile) {
  ScratchFolder folder;
  ASSERT_EQ(mkfifo("fifo", 0600), 0);
  ASSERT_EQ(mkfifo("clip.mp4", 0600), 0);
  ASSERT_EQ(symlink("fifo", "link.mha"), 0);
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s", "sock");
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  struct Case {
    const char* path;
    const char* kind;
  } cases[] = {
      {"fifo", "a FIFO"},
      {"clip.mp4", "a FIFO"},
      {"link.mha", "a FIFO"},
      {"/dev/zero", "a character device"},
      {"/dev/null", "a character device"},
      {"sock", "a socket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string expected = std::string(c.path) + " is " + c.kind + ", not a regular file";
    EXPECT_FALSE(IsOtherFile(c.path)) << "handed to the video reader";
    std::string reason;
    EXPECT_FALSE(OpenRecording(c.path, &reason));
    EXPECT_EQ(reason, expected);
    ScopedEnvironment setting("QUILLON_REPLAY", c.path);
    ConsoleCapture console;
    EXPECT_EQ(MakeReplaySource(), nullptr);
    EXPECT_EQ(console.Text(), "Replay source: " + std::string(c.path) + ": " + expected + "\n");
  }
  close(listener);
}

// A header names its data file; unless QUILLON_RECORDING_ANY_DATA_PATH=1, the file must lie in
// the header's folder or below once links are followed, so that a header received from elsewhere
// cannot make the viewer show (and capture) any file its user may read.
TEST(ReplayRefusalTest, ADetachedDataFileOutsideItsHeadersFolderIsRefusedUnlessASettingAllowsIt) {
  ScratchFolder folder;
  DiscSequence sequence;
  const std::string frames = sequence.AllFrames();
  const std::string root = RealPath(".");
  mkdir("rec", 0777);
  mkdir("rec/frames", 0777);
  fixtures::WriteText("outside.raw", frames);
  fixtures::WriteText("rec/in.raw", frames);
  fixtures::WriteText("rec/frames/in.raw", frames);
  ASSERT_EQ(symlink("../outside.raw", "rec/out-link.raw"), 0);
  ASSERT_EQ(symlink("frames/in.raw", "rec/in-link.raw"), 0);
  ASSERT_EQ(symlink("..", "rec/up"), 0);
  struct Case {
    std::string name;     // as the header writes it
    std::string outside;  // the real path it escapes to; empty: it lies beside the header
  };
  const std::vector<Case> cases = {
      {"../outside.raw", root + "/outside.raw"},
      {root + "/outside.raw", root + "/outside.raw"},
      {"out-link.raw", root + "/outside.raw"},
      {"up/outside.raw", root + "/outside.raw"},
      {"in.raw", ""},
      {"frames/in.raw", ""},
      {"frames/../in.raw", ""},
      {"in-link.raw", ""},
      {root + "/rec/in.raw", ""},
  };
  for (bool mha : {true, false}) {
    const std::string header = mha ? "rec/seq.mhd" : "rec/seq.nhdr";
    fixtures::Write(sequence, mha ? Layout::kMhdRaw : Layout::kNhdr, header);
    const std::string written = mha ? "ElementDataFile = seq.mhd.raw" : "data file: seq.nhdr.raw";
    for (const Case& c : cases) {
      for (bool anyPath : {false, true}) {
        SCOPED_TRACE(header + " naming " + c.name + (anyPath ? ", any path allowed" : ""));
        fixtures::Write(sequence, mha ? Layout::kMhdRaw : Layout::kNhdr, header);
        fixtures::Edit(header, written, (mha ? "ElementDataFile = " : "data file: ") + c.name);
        ScopedEnvironment setting("QUILLON_RECORDING_ANY_DATA_PATH", anyPath ? "1" : nullptr);
        std::string reason;
        std::unique_ptr<Recording> recording = OpenRecording(header, &reason);
        if (!c.outside.empty() && !anyPath) {
          EXPECT_FALSE(recording);
          const std::string named = c.name[0] == '/' ? c.name : "rec/" + c.name;
          EXPECT_EQ(reason, "its data file " + named + (named == c.outside ? "" : " (" + c.outside + ")") +
                                " lies outside the header's folder " + root +
                                "/rec; only data beside the header plays (QUILLON_RECORDING_ANY_DATA_PATH=1 "
                                "allows any path)");
          continue;
        }
        ASSERT_TRUE(recording) << reason;
        for (int k : {0, 3}) {
          RecordedImage image;
          ASSERT_TRUE(recording->Read(k, &image, &reason)) << reason;
          EXPECT_TRUE(image.pixels == sequence.Frame(k)) << k;
        }
      }
    }
  }
}

}  // namespace
