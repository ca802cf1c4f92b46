// A run folder's captures: their times from the log's capture records (midnight settled by the
// record's date, missing records interpolated), the folder replayed, and the export to one
// sequence file read back by independent readers (Teem's unu for .seq.nrrd, ITK's MetaImage
// reader for .mha).
#include "export/SequenceExport.h"
#include "sources/replay/CaptureFolder.h"
#include "support/SequenceFixtures.h"
#include "support/TestSupport.h"

#include <itkImageFileReader.h>
#include <itkImageFileWriter.h>
#include <itkMetaDataObject.h>
#include <itkMetaImageIO.h>
#include <itkRGBPixel.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <sstream>

namespace {

using fixtures::DiscSequence;

// Follows symbolic links and accepts an entry of any kind, so a directory or a FIFO counts as
// present and a link whose target is gone counts as absent.
bool Exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

// Writes frame k of the sequence as folder/<number>.tif, gray or RGB.
void WriteCapture(const DiscSequence& sequence, int k, const std::string& folder, long number) {
  const std::string path = folder + "/" + std::to_string(number) + ".tif";
  const std::vector<unsigned char> pixels = sequence.Frame(k);
  // ITK orders a size by axis, fastest first: width, then height. The copies below rely on the
  // frame holding exactly width x height x components bytes.
  itk::Size<2> size = {{static_cast<itk::SizeValueType>(sequence.width), static_cast<itk::SizeValueType>(sequence.height)}};
  if (sequence.components == 1) {
    using Image = itk::Image<unsigned char, 2>;
    Image::Pointer image = Image::New();
    image->SetRegions(size);
    image->Allocate();
    std::copy(pixels.begin(), pixels.end(), image->GetBufferPointer());
    itk::WriteImage(image, path);
  } else {
    using Image = itk::Image<itk::RGBPixel<unsigned char>, 2>;
    Image::Pointer image = Image::New();
    image->SetRegions(size);
    image->Allocate();
    // An RGBPixel of bytes is three adjacent bytes, so the interleaved frame can be copied as
    // plain bytes with no loop over pixels.
    std::copy(pixels.begin(), pixels.end(), reinterpret_cast<unsigned char*>(image->GetBufferPointer()));
    itk::WriteImage(image, path);
  }
}

// Gives back what the command writes to its standard output, binary bytes included, because each
// chunk is appended by length. The exit status is dropped, and a command that cannot be started
// gives an empty string, so callers judge success by the text they find.
std::string Shell(const std::string& command) {
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
    pclose(pipe);
  }
  return output;
}

// A run folder: frames 0..6 captured, 5 lost (its write failed after the record), 3 and 6
// without a record; the acquisitions straddle midnight while the records' dates have turned.
class CaptureFolderTest : public ::testing::Test {
 protected:
  // Paths are relative to the scratch folder, whose member is built before SetUp runs. Tests that
  // list the working directory expect to find only "run" there.
  void SetUp() override {
    mkdir("run", 0777);
    for (long number : {0, 1, 2, 3, 4, 6}) {
      DiscSequence frame = sequence;
      // The number alone settles what a capture looks like: odd ones are RGB, even ones gray, and
      // the picture is number % 4. So 4.tif repeats picture 0 and 6.tif picture 2. ExportedRgb
      // applies the same rule and has to change with this one.
      frame.components = number % 2 ? 3 : 1;  // gray and colour captures mixed
      WriteCapture(frame, static_cast<int>(number % 4), "run", number);
    }
    // The records are out of number order, and 2 has two of them. Frame 1 is the midnight case:
    // its record is stamped 00:00:00.020 on the 16th, but 23:59:59.983 can only belong to the
    // 15th. The folder in the recorded paths is not "run", so a record is tied to its capture by
    // file name.
    fixtures::WriteText("run/log.txt",
                        "12/15/2026 23:59:58:000 p pressed\n"
                        "12/15/2026 23:59:59:990 writing /e/121526-19/0.tif acquired at 23:59:59.950\n"
                        "12/15/2026 23:59:59:999 writing /e/121526-19/2.tif acquired at 23:59:59.000\n"
                        "12/16/2026 00:00:00:020 writing /e/121526-19/1.tif acquired at 23:59:59.983\n"
                        "12/16/2026 00:00:00:040 writing /e/121526-19/2.tif acquired at 00:00:00.016\n"
                        "12/16/2026 00:00:00:100 writing /e/121526-19/4.tif acquired at 00:00:00.084\n"
                        "12/16/2026 00:00:00:130 writing /e/121526-19/5.tif acquired at 00:00:00.117\n");
  }

  ScratchFolder scratch;
  DiscSequence sequence;
};

// Expected times are offsets from capture 0. Capture 3 lies halfway between 0.066 and 0.134, at
// 0.100. Capture 6 is two periods past 4: 0.134 / 4 = 0.0335, and 0.134 + 2 x 0.0335 = 0.201. A
// fixed 30 frames a second would give 0.20067, which the tolerance of 1e-6 rejects.
TEST_F(CaptureFolderTest, TimesComeFromTheRecordsWithMidnightSettledAndTheRestInterpolated) {
  CaptureListing listing;
  std::string reason;
  // With -1 for both limits the whole folder is listed; the call at the end of this test gives
  // real limits.
  ASSERT_TRUE(ListCaptures("run", -1, -1, 30.0, &listing, &reason)) << reason;
  struct Expected {
    long number;
    bool recorded;
    double fromFirst;
    const char* text;
  } expected[] = {
      {0, true, 0.0, "23:59:59.950"},   {1, true, 0.033, "23:59:59.983"},
      {2, true, 0.066, "00:00:00.016"},  // the later record of 2 counts
      {3, false, 0.100, "00:00:00.050"},  // between 2 and 4
      {4, true, 0.134, "00:00:00.084"},
      {6, false, 0.201, "00:00:00.151"},  // beyond 4 at the recorded period (0.134 s / 4 frames)
  };
  // Has to stop the test on a mismatch, since the loop below indexes expected by the listing's
  // size.
  ASSERT_EQ(listing.frames.size(), 6u);
  // Captures 0, 1, 2 and 4. The second record of 2 adds nothing, and the record of 5 does not
  // count because there is no 5.tif.
  EXPECT_EQ(listing.recordedFrames, 4);
  for (size_t i = 0; i < listing.frames.size(); ++i) {
    const CapturedFrame& frame = listing.frames[i];
    SCOPED_TRACE(frame.path);
    EXPECT_EQ(frame.number, expected[i].number);
    EXPECT_EQ(frame.recorded, expected[i].recorded);
    // Compared as a difference because the absolute values are near 1.8e9, where neighbouring
    // doubles are about 2.4e-7 apart; 1e-6 leaves room for that rounding.
    EXPECT_NEAR(frame.seconds - listing.frames[0].seconds, expected[i].fromFirst, 1e-6);
    EXPECT_EQ(frame.timeText, expected[i].text);
  }
  // 15 December 2026, 23:59:59.950 in the log's clock.
  EXPECT_NEAR(listing.frames[0].seconds, 1797379199.95, 1e-3);

  // Both limits are capture numbers and both are included. The listing is reused from the first
  // call, so a size of 3 also shows that its old entries are replaced, not added to.
  ASSERT_TRUE(ListCaptures("run", 1, 3, 30.0, &listing, &reason));
  ASSERT_EQ(listing.frames.size(), 3u);
  EXPECT_EQ(listing.frames.front().number, 1);
  EXPECT_EQ(listing.frames.back().number, 3);
}

TEST_F(CaptureFolderTest, TheFolderReplaysItsCapturesInNumberOrderAtTheirRecordedTimes) {
  std::string reason;
  std::unique_ptr<Recording> recording = OpenRecording("run", &reason);
  ASSERT_TRUE(recording) << reason;
  ASSERT_EQ(recording->Frames(), 6);
  EXPECT_TRUE(recording->m_Timed);
  // Replay counts positions, not capture numbers. The two agree up to 4; after that the lost
  // capture 5 makes position 5 mean 6.tif.
  EXPECT_EQ(recording->m_TimeTexts[2], "00:00:00.016");
  RecordedImage image;
  ASSERT_TRUE(recording->Read(1, &image, &reason)) << reason;
  DiscSequence colour = sequence;
  colour.components = 3;
  // Each capture keeps its own component count in replay: the gray ones are not widened to RGB as
  // they are in a mixed export.
  EXPECT_EQ(image.components, 3);
  EXPECT_TRUE(image.pixels == colour.Frame(1));
  ASSERT_TRUE(recording->Read(5, &image, &reason)) << reason;  // 6.tif
  EXPECT_EQ(image.components, 1);
  // Capture 6 was written from picture 6 % 4 = 2.
  EXPECT_TRUE(image.pixels == sequence.Frame(2));
}

// Frame k of the export as RGB: gray captures expanded.
std::vector<unsigned char> ExportedRgb(const DiscSequence& sequence, long number) {
  // Takes the capture's number, not its position in the export, and repeats the rule SetUp wrote
  // the files by. For number 6 it takes gray picture 2 and turns each value v into v, v, v, so 64
  // x 48 bytes become 9216.
  DiscSequence frame = sequence;
  frame.components = number % 2 ? 3 : 1;
  std::vector<unsigned char> pixels = frame.Frame(static_cast<int>(number % 4));
  if (frame.components == 3) return pixels;
  std::vector<unsigned char> rgb;
  for (unsigned char v : pixels) rgb.insert(rgb.end(), {v, v, v});
  return rgb;
}

TEST_F(CaptureFolderTest, SeqNrrdExportReadsBackInTeemsUnuWithEveryFrameAndTime) {
  std::ostringstream out, err;
  ASSERT_EQ(ExportCaptures({"run", "out.seq.nrrd"}, out, err, false), 0) << err.str();
  // The whole text is compared, so any further warning fails the test. Captures 3 and 6 are named
  // for their missing records, and the log made by SetUp has no spacing line.
  EXPECT_EQ(err.str(),
            "quillon_export: log.txt holds no capture record for 3.tif, 6.tif; their times are interpolated\n"
            "quillon_export: the capture records give no spacing (unknown); it is written as 1 x 1 mm\n");
  EXPECT_EQ(out.str(), "quillon_export: wrote 6 frames of 64 x 48 RGB to out.seq.nrrd\n");

  const std::string header = Shell("teem-unu head out.seq.nrrd");
  // One colour capture is enough to make the whole sequence RGB, hence the leading axis of 3; the
  // last axis is the 6 frames. Per-frame keys count positions from 0, so Frame0005 carries capture
  // number 6.
  for (const char* line : {"dimension: 5\n", "sizes: 3 64 48 1 6\n", "kinds: vector domain domain domain list\n",
                           "axis 3 index type:=numeric\n", "axis 3 index values:=0.000 0.033 0.066 0.100 0.134 0.201\n",
                           "DataNodeClassName:=vtkMRMLVectorVolumeNode\n", "Seq_Frame0004_Timestamp:=0.134\n",
                           "Seq_Frame0005_FrameNumber:=6\n", "space directions: none (1,0,0) (0,1,0) (0,0,1) none\n",
                           "capture gray:=stretch\n"})
    EXPECT_NE(header.find(line), std::string::npos) << line << header;

  const long numbers[] = {0, 1, 2, 3, 4, 6};
  for (int k = 0; k < 6; ++k) {
    SCOPED_TRACE(k);
    // Teem parses the file, slices frame k out and writes it as a NRRD of its own.
    const std::string slice = Shell("teem-unu slice -i out.seq.nrrd -a 4 -p " + std::to_string(k) + " -o - 2>&1");
    // A NRRD header ends at the first empty line and the raw samples follow it. Slicing axis 4
    // removes the frame axis, which leaves four sizes. As 2>&1 joins error output to the data, a
    // complaint from unu shows up in the failure text.
    const size_t end = slice.find("\n\n");
    ASSERT_NE(end, std::string::npos) << slice;
    EXPECT_NE(slice.find("sizes: 3 64 48 1\n"), std::string::npos) << slice.substr(0, end);
    EXPECT_NE(slice.find("kinds: vector domain domain domain\n"), std::string::npos) << slice.substr(0, end);
    const std::string data = slice.substr(end + 2);
    const std::vector<unsigned char> expected = ExportedRgb(sequence, numbers[k]);
    // EXPECT_TRUE on the comparison keeps a failure from printing thousands of binary bytes.
    EXPECT_TRUE(data == std::string(expected.begin(), expected.end()));
  }
}

TEST_F(CaptureFolderTest, BothExportsReplayWithTheCapturedFramesAndTheirTiming) {
  const long numbers[] = {0, 1, 2, 3, 4, 6};
  for (const char* file : {"out.seq.nrrd", "out.mha"}) {
    SCOPED_TRACE(file);
    std::ostringstream out, err;
    ASSERT_EQ(ExportCaptures({"run", file}, out, err, false), 0) << err.str();
    std::string reason;
    std::unique_ptr<Recording> recording = OpenRecording(file, &reason);
    ASSERT_TRUE(recording) << reason;
    ASSERT_EQ(recording->Frames(), 6);
    EXPECT_TRUE(recording->m_Timed);
    // Exact equality works here, unlike in the listing test: the file stores times from the first
    // frame as text with three decimals, and "0.033" read back is the same double as the literal.
    EXPECT_EQ(recording->m_Seconds, (std::vector<double>{0.0, 0.033, 0.066, 0.1, 0.134, 0.201}));
    for (int k = 0; k < 6; ++k) {
      RecordedImage image;
      ASSERT_TRUE(recording->Read(k, &image, &reason)) << reason;
      EXPECT_TRUE(image.pixels == ExportedRgb(sequence, numbers[k])) << k;
    }
  }
}

TEST_F(CaptureFolderTest, GrayOnlyExportIsAScalarSequence) {
  std::ostringstream out, err;
  // The last two values limit the export to captures 2 to 2. With only a gray capture in range
  // nothing is widened, so the file has no colour axis.
  ASSERT_EQ(ExportCaptures({"run", "gray.seq.nrrd", 2, 2}, out, err, false), 0) << err.str();
  const std::string header = Shell("teem-unu head gray.seq.nrrd");
  EXPECT_NE(header.find("sizes: 64 48 1 1\n"), std::string::npos) << header;
  EXPECT_NE(header.find("kinds: domain domain domain list\n"), std::string::npos) << header;
  EXPECT_NE(header.find("DataNodeClassName:=vtkMRMLScalarVolumeNode\n"), std::string::npos) << header;
  // Without the colour axis the frames are on axis 3, not 4 as in the RGB export.
  const std::string slice = Shell("teem-unu slice -i gray.seq.nrrd -a 3 -p 0 -o - 2>&1");
  const std::vector<unsigned char> expected = sequence.Frame(2);
  const size_t end = slice.find("\n\n");
  ASSERT_NE(end, std::string::npos) << slice;
  EXPECT_TRUE(slice.substr(end + 2) == std::string(expected.begin(), expected.end()));
}

TEST_F(CaptureFolderTest, MhaExportReadsBackInItksMetaImageReaderWithItsFrameKeys) {
  std::ostringstream out, err;
  ASSERT_EQ(ExportCaptures({"run", "out.mha"}, out, err, false), 0) << err.str();
  // rfind with position 0 can match only at the start, so this checks that the file begins with
  // these two lines.
  EXPECT_EQ(fixtures::ReadText("out.mha").rfind("ObjectType = Image\nNDims = 3\n", 0), 0u);

  using Image = itk::Image<itk::RGBPixel<unsigned char>, 3>;
  itk::MetaImageIO::Pointer io = itk::MetaImageIO::New();
  ASSERT_TRUE(io->CanReadFile("out.mha"));
  // ITK's reader converts pixels to the type asked for, so a successful read does not prove that
  // the file holds RGB. The component count is therefore checked separately through io below.
  Image::Pointer image = itk::ReadImage<Image>("out.mha");
  const Image::SizeType size = image->GetLargestPossibleRegion().GetSize();
  EXPECT_EQ(size[0], 64u);
  EXPECT_EQ(size[1], 48u);
  EXPECT_EQ(size[2], 6u);
  io->SetFileName("out.mha");
  io->ReadImageInformation();
  EXPECT_EQ(io->GetNumberOfComponents(), 3u);
  const itk::MetaDataDictionary& keys = io->GetMetaDataDictionary();
  std::string value;
  // Position 3 is capture 3, which has no record, so its interpolated time has to reach the file
  // as well.
  EXPECT_TRUE(itk::ExposeMetaData<std::string>(keys, "Seq_Frame0003_Timestamp", value));
  EXPECT_EQ(value, "0.100");
  EXPECT_TRUE(itk::ExposeMetaData<std::string>(keys, "Seq_Frame0005_ImageStatus", value));
  EXPECT_EQ(value, "OK");
  EXPECT_TRUE(itk::ExposeMetaData<std::string>(keys, "UltrasoundImageType", value));
  EXPECT_EQ(value, "RGB_COLOR");

  const long numbers[] = {0, 1, 2, 3, 4, 6};
  const unsigned char* pixels = reinterpret_cast<const unsigned char*>(image->GetBufferPointer());
  for (int k = 0; k < 6; ++k) {
    const std::vector<unsigned char> expected = ExportedRgb(sequence, numbers[k]);
    // Frames follow one another without padding, so frame k starts at byte k x 9216.
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), pixels + k * expected.size())) << k;
  }
}

// The capture records' spacing and gray storage reach the header: read back by Teem and by ITK's
// MetaImage reader, and by the replay source (a known spacing, not 1 x 1).
TEST_F(CaptureFolderTest, ExportsCarryTheCapturesSpacingAndGrayStorage) {
  // Replaces the log from SetUp. A spacing line holds for the records after it until the next one:
  // 0.3125 x 0.25 for captures 0 and 1, 0.5 x 0.5 for 2. The x and y values differ so that swapped
  // axes would show.
  fixtures::WriteText("run/log.txt",
                      "12/16/2026 10:00:00:000 capture: gray frames kept as shown (QUILLON_CAPTURE_GRAY=keep)\n"
                      "12/16/2026 10:00:00:000 capture: 0.3125 x 0.25 mm per pixel\n"
                      "12/16/2026 10:00:00:001 writing /e/121626-10/0.tif acquired at 10:00:00.000\n"
                      "12/16/2026 10:00:00:034 writing /e/121626-10/1.tif acquired at 10:00:00.033\n"
                      "12/16/2026 10:00:00:060 capture: 0.5 x 0.5 mm per pixel\n"
                      "12/16/2026 10:00:00:067 writing /e/121626-10/2.tif acquired at 10:00:00.066\n");
  std::ostringstream out, err;
  // Captures 0 and 1 both have records and share one spacing, so there is nothing to warn about.
  ASSERT_EQ(ExportCaptures({"run", "out.seq.nrrd", 0, 1}, out, err, false), 0) << err.str();
  EXPECT_EQ(err.str(), "");
  const std::string header = Shell("teem-unu head out.seq.nrrd");
  EXPECT_NE(header.find("space directions: none (0.3125,0,0) (0,0.25,0) (0,0,1) none\n"), std::string::npos) << header;
  EXPECT_NE(header.find("capture gray:=keep\n"), std::string::npos) << header;

  std::ostringstream out2, err2;
  // Widening the range to capture 2 crosses the spacing change. The export still succeeds, but it
  // warns, because the header has room for one spacing only.
  ASSERT_EQ(ExportCaptures({"run", "out.mha", 0, 2}, out2, err2, false), 0) << err2.str();
  EXPECT_EQ(err2.str(), "quillon_export: the captures' spacing changes at 2.tif; the header gives the first frame's\n");
  itk::MetaImageIO::Pointer io = itk::MetaImageIO::New();
  io->SetFileName("out.mha");
  io->ReadImageInformation();
  EXPECT_DOUBLE_EQ(io->GetSpacing(0), 0.3125);
  EXPECT_DOUBLE_EQ(io->GetSpacing(1), 0.25);
  std::string value;
  EXPECT_TRUE(itk::ExposeMetaData<std::string>(io->GetMetaDataDictionary(), "CaptureGray", value));
  EXPECT_EQ(value, "keep");

  for (const char* file : {"out.seq.nrrd", "out.mha"}) {
    std::string reason;
    std::unique_ptr<Recording> recording = OpenRecording(file, &reason);
    ASSERT_TRUE(recording) << reason;
    // 0.3125 and 0.25 are exact in binary, so they survive the trip through text and can be
    // compared without a tolerance.
    EXPECT_EQ(recording->m_SpacingX, 0.3125) << file;
    EXPECT_EQ(recording->m_SpacingY, 0.25) << file;
  }
  // A run folder replayed takes the spacing of its first capture.
  std::string reason;
  // The folder also holds 2.tif with its 0.5 mm spacing, so this shows that a later change does
  // not replace the first capture's value.
  std::unique_ptr<Recording> folder = OpenRecording("run", &reason);
  ASSERT_TRUE(folder) << reason;
  EXPECT_EQ(folder->m_SpacingX, 0.3125);
  EXPECT_EQ(folder->m_SpacingY, 0.25);
}

// An export ended by SIGINT, SIGTERM or SIGHUP while it writes leaves neither its output nor its
// temporary file, which has a name of its own beside the output.
TEST_F(CaptureFolderTest, AnExportEndedBySignalLeavesNoTemporaryFile) {
  // Raises the signal when the export reports its first frame written, after checking that the
  // temporary file is there.
  class SignalOnProgress : public std::streambuf {
   public:
    explicit SignalOnProgress(int signal) : m_Signal(signal) {}

   protected:
    // The stream's output may arrive in pieces, so the text is gathered and searched as a whole
    // after each piece. The checks run inside the export's own write to err, which catches it
    // while its temporary file is still open to view.
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      m_Text.append(s, static_cast<size_t>(n));
      if (m_Text.find("1 of 6 frames") != std::string::npos) {
        const std::string listing = Shell("ls -a");
        // _exit ends the child at once, without running the destructors and exit handlers it
        // inherited from the test process. The codes 3, 4 and 5 tell the parent how far the child
        // got.
        if (listing.find("out.mha.partial-") == std::string::npos) _exit(3);
        raise(m_Signal);
        _exit(4);  // the signal did not end the process
      }
      return n;
    }
    // No buffer is set, so characters put one at a time come here. They join the same text, but
    // the search waits for the next xsputn.
    int overflow(int c) override {
      if (c != EOF) m_Text += static_cast<char>(c);
      return c;
    }

   private:
    int m_Signal;
    std::string m_Text;
  };
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    // The export runs in a child because the signal has to end a process. The signal handling set
    // up there leaves the test process untouched.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      RemoveExportTemporaryOnSignals();
      SignalOnProgress progress(signal);
      std::ostream err(&progress);
      std::ostringstream out;
      // The last argument turns on the progress reports that SignalOnProgress waits for; without
      // them the child would end with code 5.
      ExportCaptures({"run", "out.mha"}, out, err, true);
      _exit(5);  // the export ended without the signal
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The child has to die of the signal itself. Cleaning up and then exiting with a code would
    // fail here.
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit code " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), signal);
    // Checked after each signal, so leftovers of one round cannot be mistaken for those of the
    // next. It covers out.mha as well as its temporary file.
    EXPECT_EQ(Shell("ls -a"), ".\n..\nrun\n");
  }
}

// The temporary file of an export killed with SIGKILL (nothing could remove it then) is removed,
// and named, by the next export of the same output; that of an export still writing is not, nor
// a file of that name that is a symbolic link, another user's, or another output's.
TEST_F(CaptureFolderTest, AKilledExportsTemporaryFileIsRemovedByTheNextAndALiveOnesIsNot) {
  // A live export: stopped for good once its first frame is written, after telling the test.
  int told[2];
  ASSERT_EQ(pipe(told), 0);
  const pid_t live = fork();
  ASSERT_GE(live, 0);
  if (live == 0) {
    class HoldOnProgress : public std::streambuf {
     public:
      explicit HoldOnProgress(int fd) : m_Fd(fd) {}

     protected:
      std::streamsize xsputn(const char* s, std::streamsize n) override {
        m_Text.append(s, static_cast<size_t>(n));
        if (m_Text.find("1 of 6 frames") != std::string::npos) {
          if (write(m_Fd, "w", 1) != 1) _exit(3);
          for (;;) pause();
        }
        return n;
      }
      int overflow(int c) override { return c; }

     private:
      int m_Fd;
      std::string m_Text;
    };
    close(told[0]);
    HoldOnProgress progress(told[1]);
    std::ostream err(&progress);
    std::ostringstream out;
    ExportCaptures({"run", "out.mha"}, out, err, true);
    _exit(5);  // it never got to its first frame
  }
  close(told[1]);
  // Ended however the test ends, so that a failed check leaves no process behind.
  struct Reaped {
    pid_t pid;
    ~Reaped() {
      if (pid > 0 && kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
    }
  } reaped{live};
  char byte = 0;
  ASSERT_EQ(read(told[0], &byte, 1), 1) << "the live export did not write its first frame";
  close(told[0]);
  const std::string listed = Shell("ls -a");
  const size_t at = listed.find("out.mha.partial-");
  ASSERT_NE(at, std::string::npos) << listed;
  const std::string livePartial = listed.substr(at, listed.find('\n', at) - at);

  // Files that only look like a stale temporary file.
  fixtures::WriteText("victim.txt", "kept\n");
  ASSERT_EQ(symlink("victim.txt", "out.mha.partial-Link00"), 0);
  fixtures::WriteText("other.mha.partial-Other0", "another output's\n");
  std::vector<std::string> kept = {livePartial, "out.mha.partial-Link00", "other.mha.partial-Other0"};
  if (geteuid() == 0) {
    fixtures::WriteText("out.mha.partial-Nobody", "another user's\n");
    ASSERT_EQ(chown("out.mha.partial-Nobody", 65534, 65534), 0);
    kept.push_back("out.mha.partial-Nobody");
  }

  std::ostringstream out, err;
  ASSERT_EQ(ExportCaptures({"run", "out.mha"}, out, err, false), 0) << err.str();
  EXPECT_EQ(err.str().find("removed"), std::string::npos) << err.str();
  for (const std::string& file : kept) EXPECT_TRUE(Exists(file)) << file;

  // Killed: its temporary file stays until the next export of out.mha.
  struct stat left;
  ASSERT_EQ(stat(livePartial.c_str(), &left), 0);
  ASSERT_EQ(kill(live, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(live, &status, 0), live);
  reaped.pid = 0;
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_TRUE(Exists(livePartial));
  std::ostringstream out2, err2;
  ASSERT_EQ(ExportCaptures({"run", "out.mha"}, out2, err2, false), 0) << err2.str();
  const std::string said = err2.str();
  EXPECT_EQ(said.substr(0, said.find('\n')), "quillon_export: removed " + livePartial + " (" +
                                                 std::to_string(left.st_size) +
                                                 " bytes), left by an export that did not finish");
  EXPECT_EQ(said.find("removed", said.find('\n')), std::string::npos) << said;
  EXPECT_FALSE(Exists(livePartial));
  kept.erase(kept.begin());
  for (const std::string& file : kept) EXPECT_TRUE(Exists(file)) << file;
  EXPECT_EQ(fixtures::ReadText("victim.txt"), "kept\n");
}

TEST_F(CaptureFolderTest, AFolderThatCannotBeExportedLeavesNoOutput) {
  // A capture of another size.
  DiscSequence wide = sequence;
  // 7.tif has a number beyond the others, so the listing starts with 0.tif, whose size the message
  // gives as the one to match.
  wide.width = 80;
  WriteCapture(wide, 0, "run", 7);
  std::ostringstream out, err;
  EXPECT_EQ(ExportCaptures({"run", "out.seq.nrrd"}, out, err, false), 1);
  EXPECT_NE(err.str().find("run/7.tif is 80 x 48, run/0.tif 64 x 48: the frames of a sequence must be of one size"),
            std::string::npos)
      << err.str();
  // A capture that is not an image.
  fixtures::WriteText("run/7.tif", "not a TIFF");
  std::ostringstream err2;
  EXPECT_EQ(ExportCaptures({"run", "out.mha"}, out, err2, false), 1);
  EXPECT_NE(err2.str().find("run/7.tif: not a readable TIFF file"), std::string::npos) << err2.str();
  std::ostringstream err3;
  // The unreadable 7.tif is still in the folder, so the complaint about the format has to come in
  // spite of it.
  EXPECT_EQ(ExportCaptures({"run", "out.png"}, out, err3, false), 1);
  EXPECT_NE(err3.str().find("unknown output format"), std::string::npos);
  for (const char* file : {"out.seq.nrrd", "out.mha", "out.png"}) EXPECT_FALSE(Exists(file)) << file;
  // The listing catches temporary files too, whose names the checks by output name would miss.
  EXPECT_EQ(Shell("ls -a"), ".\n..\nrun\n") << "no temporary file is left";
}

// What a log.txt or a capture may be: a line without an end of any length is passed over (the
// record after it counts), and a log or capture that is not a regular file is named and refused
// by the listing and the export, never opened (a FIFO would block, /dev/zero never ends).
TEST_F(CaptureFolderTest, ALongLogLineIsPassedOverAndALogOrCaptureThatIsNoRegularFileRefused) {
  // Adds one line of 1048576 characters and then a record for 6. If the reader lost its place in
  // the long line, 6 would stay interpolated at 00:00:00.151 instead of taking 00:00:00.180.
  fixtures::WriteText("run/log.txt", fixtures::ReadText("run/log.txt") + std::string(1 << 20, 'x') + "\n" +
                                         "12/16/2026 00:00:00:200 writing /e/121526-19/6.tif acquired at 00:00:00.180\n");
  CaptureListing listing;
  std::string reason;
  ASSERT_TRUE(ListCaptures("run", -1, -1, 30.0, &listing, &reason)) << reason;
  ASSERT_EQ(listing.frames.size(), 6u);
  EXPECT_TRUE(listing.frames.back().recorded);
  EXPECT_EQ(listing.frames.back().timeText, "00:00:00.180");

  struct Case {
    const char* file;
    // An ASSERT inside these functions leaves only the function, not the test; the checks in the
    // loop still run after it.
    std::function<void(const char*)> make;
    const char* reason;
  } cases[] = {
      {"run/log.txt", [](const char* path) { ASSERT_EQ(symlink("/dev/zero", path), 0); },
       "run/log.txt is a character device, not a regular file"},
      {"run/log.txt", [](const char* path) { ASSERT_EQ(mkfifo(path, 0600), 0); }, "run/log.txt is a FIFO, not a regular file"},
      {"run/7.tif", [](const char* path) { ASSERT_EQ(mkfifo(path, 0600), 0); }, "run/7.tif is a FIFO, not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    // symlink and mkfifo fail if the path exists, so the old entry goes first. For 7.tif there is
    // nothing to remove and the call simply fails.
    unlink(c.file);
    c.make(c.file);
    std::ostringstream out, err;
    EXPECT_EQ(ExportCaptures({"run", "out.mha"}, out, err, false), 1);
    // For the link to /dev/zero the message names the link's path but the kind of its target, so
    // the check has to follow links.
    EXPECT_NE(err.str().find(c.reason), std::string::npos) << err.str();
    EXPECT_FALSE(Exists("out.mha"));
    // Removes the link or FIFO itself, never the link's target. log.txt is not put back, so the
    // last case runs without a log and the refusal can come only from 7.tif.
    unlink(c.file);
  }
}

}  // namespace
