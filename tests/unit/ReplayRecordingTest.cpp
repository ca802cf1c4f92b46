// The replay source's recordings: every sequence layout it plays gives back the recorded frames
// and times; skipped statuses, orientations and out-of-order reads of compressed data; the files
// it refuses, each with its reason; the pacing schedule.
#include "platform/MessagePump.h"
#include "platform/QuitSignal.h"
#include "sources/replay/Recording.h"
#include "sources/replay/ReplaySource.h"
#include "sources/replay/SequenceFile.h"
#include "support/SequenceFixtures.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>

namespace {

using fixtures::DiscSequence;
using fixtures::Layout;

// One row per file layout the replay source plays. `file` is both where the fixture writes and
// what OpenRecording is given, and `name` only labels a failure.
struct LayoutCase {
  const char* name;
  Layout layout;
  const char* file;
};

// Several rows share a file name, such as the two that use seq.mha, and each row is used once for
// gray and once for RGB. A case must therefore write its file before it opens it, or it would read
// the one left by the case before.
const LayoutCase kLayouts[] = {
    {"PLUS .mha raw", Layout::kMhaRaw, "seq.mha"},
    {"PLUS .mha zlib", Layout::kMhaZlib, "seq.mha"},
    {"PLUS .mhd + raw", Layout::kMhdRaw, "seq.mhd"},
    {"PLUS .nrrd raw", Layout::kPlusNrrd, "seq.nrrd"},
    {"PLUS .nrrd gzip", Layout::kPlusNrrdGzip, "seq.nrrd"},
    {"Slicer .seq.nrrd raw", Layout::kSlicerSeqNrrd, "seq.seq.nrrd"},
    {"Slicer .seq.nrrd gzip", Layout::kSlicerSeqNrrdGzip, "seq.seq.nrrd"},
    {"Slicer .nhdr + raw", Layout::kNhdr, "seq.nhdr"},
};

TEST(ReplayRecordingTest, EveryLayoutGivesBackEachFrameAndItsTimeGrayAndRgb) {
  ScratchFolder folder;
  for (int components : {1, 3}) {
    for (const LayoutCase& c : kLayouts) {
      SCOPED_TRACE(std::string(c.name) + (components == 1 ? " gray" : " RGB"));
      DiscSequence sequence;
      sequence.components = components;
      fixtures::Write(sequence, c.layout, c.file);
      std::string reason;
      std::unique_ptr<Recording> recording = OpenRecording(c.file, &reason);
      ASSERT_TRUE(recording) << reason;
      ASSERT_EQ(recording->Frames(), 4);
      EXPECT_TRUE(recording->m_Timed);
      // The vectors are compared without a tolerance, so a recorded time has to come back from the
      // header text as the very same double.
      EXPECT_EQ(recording->m_Seconds, sequence.seconds);
      // Out of order on purpose: compressed data has to start again for an earlier frame.
      for (int k : {2, 3, 0, 1, 1}) {
        // A new image for each read, so pixels left over from the frame before cannot make a
        // failed read look right. The order 2, 3, 0, 1, 1 covers a skip ahead, a plain step, a
        // jump back and the same frame twice.
        RecordedImage image;
        ASSERT_TRUE(recording->Read(k, &image, &reason)) << k << ": " << reason;
        EXPECT_EQ(image.width, 64);
        EXPECT_EQ(image.height, 48);
        EXPECT_EQ(image.components, components);
        // EXPECT_TRUE on the comparison rather than EXPECT_EQ, so a mismatch reports the frame
        // number without printing two pixel vectors.
        EXPECT_TRUE(image.pixels == sequence.Frame(k)) << "frame " << k;
      }
    }
  }
}

// Files as PLUS writes them: three-letter orientation, tracking keys beside the times (a frame
// whose transform is invalid still has its image), NRRD's "Status" key and "gz" encoding, one
// frame as a plain 2-D image with or without Seq_Frame keys, colour as "vector" or "RGB-color".
TEST(ReplayRecordingTest, RecordingsAsPlusWritesThemPlayEveryFrameWithItsTime) {
  struct Case {
    const char* name;
    fixtures::PlusFile file;
    int components;
    // The image status, which decides whether a frame plays. The status of a tracking transform is
    // set separately, in file.transformStatus, and must not drop a frame.
    std::vector<std::string> status;  // per frame, empty: all OK
    // Maps playing order to stored order: frame k of the recording is stored frame played[k]. With
    // the statuses OK, INVALID, OK, OK it is {0, 2, 3}, so recording frame 1 must show stored
    // frame 2 and carry its time, 1234.634567.
    std::vector<int> played;          // the stored frames that play
    bool timed;
  };
  auto plus = [](bool nrrd, bool compressed) {
    fixtures::PlusFile f;
    f.nrrd = nrrd;
    f.compressed = compressed;
    return f;
  };
  std::vector<Case> cases = {
      {"igs.mha zlib", plus(false, true), 1, {}, {0, 1, 2, 3}, true},
      {"igs.mha raw, RGB", plus(false, false), 3, {}, {0, 1, 2, 3}, true},
      {"igs.nrrd gz", plus(true, true), 1, {"OK", "INVALID", "OK", "OK"}, {0, 2, 3}, true},
      {"igs.nrrd raw, RGB vector", plus(true, false), 3, {}, {0, 1, 2, 3}, true},
  };
  // The next two cases need a setting the lambda does not take, so each is pushed first and then
  // changed through cases.back(). The change has to follow its own push directly, or it would land
  // on another case.
  cases.push_back({"igs.nrrd gz, RGB-color", plus(true, true), 3, {}, {0, 1, 2, 3}, true});
  cases.back().file.colourKind = "RGB-color";
  cases.push_back({"igs.mha, a transform invalid", plus(false, true), 1, {}, {0, 1, 2, 3}, true});
  cases.back().file.transformStatus = {"OK", "INVALID", "MISSING", "OK"};
  // Four one-frame cases, NRRD or MetaImage, with and without Seq_Frame keys. The time is among
  // those keys, so `keys` also serves as the expected `timed`: without them the image still plays,
  // but untimed.
  for (bool nrrd : {false, true}) {
    for (bool keys : {true, false}) {
      fixtures::PlusFile flat = plus(nrrd, true);
      flat.flat = true;
      flat.frameKeys = keys;
      cases.push_back({nrrd ? "one frame, dimension 2" : "one frame, NDims 2", flat, 1, {}, {0}, keys});
    }
  }
  ScratchFolder folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.file.frameKeys ? "" : ", no Seq_Frame keys"));
    DiscSequence sequence;
    sequence.components = c.components;
    sequence.status = c.status;
    // Four times about 33 ms apart with six decimals, compared exactly below, so rounding to
    // milliseconds or passing through a float on the way would fail. A one-frame case uses only
    // the first.
    sequence.seconds = {1234.567891, 1234.601234, 1234.634567, 1234.667890};
    const std::string path = c.file.nrrd ? "plus.igs.nrrd" : "plus.igs.mha";
    fixtures::WritePlus(sequence, c.file, path);
    std::string reason;
    std::unique_ptr<Recording> recording = OpenRecording(path, &reason);
    ASSERT_TRUE(recording) << reason;
    ASSERT_EQ(recording->Frames(), static_cast<long>(c.played.size()));
    EXPECT_EQ(recording->m_Timed, c.timed);
    // k counts played frames and played[k] stored ones. Pixels and time are both looked up through
    // played[k], so a skipped frame that shifted only one of the two would show here.
    for (size_t k = 0; k < c.played.size(); ++k) {
      if (c.timed) {
        EXPECT_EQ(recording->m_Seconds[k], sequence.seconds[c.played[k]]) << k;
      }
      RecordedImage image;
      ASSERT_TRUE(recording->Read(static_cast<long>(k), &image, &reason)) << reason;
      EXPECT_EQ(image.components, c.components);
      EXPECT_TRUE(image.pixels == sequence.Frame(c.played[k])) << "frame " << k;
    }
    // PLUS writes 1 x 1 when it knows nothing: that is what the source is given.
    EXPECT_EQ(recording->m_SpacingX, 1.0);
    EXPECT_EQ(recording->m_SpacingY, 1.0);
  }
}

// Each repeat of a one-frame compressed recording would decode its whole stream again: it is
// decoded once (the file may even go away after the first read).
TEST(ReplayRecordingTest, AOneFrameCompressedRecordingIsDecodedOnce) {
  ScratchFolder folder;
  DiscSequence sequence;
  for (bool nrrd : {false, true}) {
    SCOPED_TRACE(nrrd ? "nrrd" : "mha");
    fixtures::PlusFile file;
    file.nrrd = nrrd;
    file.flat = true;
    const std::string path = nrrd ? "still.nrrd" : "still.mha";
    fixtures::WritePlus(sequence, file, path);
    std::string reason;
    std::unique_ptr<Recording> recording = OpenRecording(path, &reason);
    ASSERT_TRUE(recording) << reason;
    // The file is cut to 10 bytes after the open and before the first Read, so all three passes
    // have to be served from what opening the recording already decoded. A Read that went back to
    // the file would fail even on pass 0.
    ASSERT_EQ(truncate(path.c_str(), 10), 0);
    for (int pass = 0; pass < 3; ++pass) {
      RecordedImage image;
      ASSERT_TRUE(recording->Read(0, &image, &reason)) << pass << ": " << reason;
      EXPECT_TRUE(image.pixels == sequence.Frame(0)) << pass;
    }
  }
}

TEST(ReplayRecordingTest, FramesWithAStatusOtherThanOkAreSkipped) {
  ScratchFolder folder;
  DiscSequence sequence;
  // Stored frame 1 is the one to skip. The three that remain are numbered anew from 0, so
  // recording frame 1 is stored frame 2, with time 11.5.
  sequence.status = {"OK", "INVALID", "OK", "OK"};
  for (Layout layout : {Layout::kMhaRaw, Layout::kMhaZlib, Layout::kPlusNrrd}) {
    const std::string file = layout == Layout::kPlusNrrd ? "status.nrrd" : "status.mha";
    fixtures::Write(sequence, layout, file);
    std::string reason;
    std::unique_ptr<Recording> recording = OpenRecording(file, &reason);
    ASSERT_TRUE(recording) << reason;
    ASSERT_EQ(recording->Frames(), 3);
    EXPECT_EQ(recording->m_Seconds, (std::vector<double>{10.0, 11.5, 12.0}));
    RecordedImage image;
    // Frame 1 is the first whose number differs from its stored one. A reader that dropped the
    // time of the invalid frame but not its image would return stored frame 1 here.
    ASSERT_TRUE(recording->Read(1, &image, &reason)) << reason;
    EXPECT_TRUE(image.pixels == sequence.Frame(2)) << file;
  }
}

// PLUS writes three-letter codes for 2-D frames too; the third letter changes nothing within a
// frame. The transposed and unknown codes are refused, naming the code.
TEST(ReplayRecordingTest, OrientationsTurnTheImageSoItsFirstRowIsTheTransducerSide) {
  // `code` replaces the MF of the fixture's header. The two flips say how the stored image must be
  // turned and are read only where `plays` is true; for a refused code they are just filled in.
  struct Case {
    const char* code;
    bool plays;
    bool flipColumns, flipRows;
  } cases[] = {
      {"MF", true, false, false},   {"MFA", true, false, false}, {"MFD", true, false, false},
      {"MNA", true, false, true},   {"UFA", true, true, false},  {"UNA", true, true, true},
      {"UN", true, true, true},     {"FMA", false, false, false}, {"NU", false, false, false},
      {"FU", false, false, false},  {"MFAA", false, false, false}, {"XYZ", false, false, false},
  };
  ScratchFolder folder;
  DiscSequence sequence;
  const std::vector<unsigned char> stored = sequence.Frame(1);
  for (const Case& c : cases) {
    for (Layout layout : {Layout::kMhaZlib, Layout::kPlusNrrdGzip}) {
      const bool mha = layout == Layout::kMhaZlib;
      SCOPED_TRACE(std::string(c.code) + (mha ? " mha" : " nrrd"));
      const std::string file = mha ? "turned.mha" : "turned.nrrd";
      fixtures::Write(sequence, layout, file);
      // The stored pixels stay the same and only the header's code changes, so any difference in
      // the image read back comes from the orientation. A code longer than MF also lengthens the
      // header in front of the data.
      fixtures::Edit(file, mha ? "UltrasoundImageOrientation = MF" : "ultrasound image orientation:=MF",
                     std::string(mha ? "UltrasoundImageOrientation = " : "ultrasound image orientation:=") + c.code);
      std::string reason;
      std::unique_ptr<Recording> recording = OpenRecording(file, &reason);
      // The whole message is compared, as it has to name the refused code and list those that
      // play. There is no recording to read after a refusal, hence the `continue`.
      if (!c.plays) {
        EXPECT_FALSE(recording);
        EXPECT_EQ(reason, std::string("image orientation ") + c.code +
                              " is not supported (MF, MN, UF and UN play, with any third letter: MFA, UFD, ...)");
        continue;
      }
      ASSERT_TRUE(recording) << reason;
      RecordedImage image;
      ASSERT_TRUE(recording->Read(1, &image, &reason));
      // Each pixel read is compared with the stored pixel it should come from. For MNA the rows
      // are flipped, so (x 0, y 0) must equal stored[47 * 64 + 0], which is index 3008; for UFA
      // the columns are, so it must equal stored[63]. ASSERT_EQ ends the test at the first wrong
      // pixel instead of reporting up to 3072 of them.
      for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x)
          ASSERT_EQ(image.pixels[y * 64 + x], stored[(c.flipRows ? 47 - y : y) * 64 + (c.flipColumns ? 63 - x : x)])
              << x << "," << y;
    }
  }
}

// gzip data of several members (as concatenated files are) decodes as one stream; the size in
// the last member's trailer is that member's only.
TEST(ReplayRecordingTest, GzipDataOfSeveralMembersPlays) {
  ScratchFolder folder;
  DiscSequence sequence;
  fixtures::Write(sequence, Layout::kPlusNrrd, "raw.nrrd");
  const std::string raw = fixtures::ReadText("raw.nrrd");
  // An NRRD header ends at its first empty line, so the data starts just after the first two line
  // ends in a row.
  const size_t end = raw.find("\n\n") + 2;
  const std::string data = raw.substr(end);
  const std::string header = raw.substr(0, end);
  // Four gray frames of 64 x 48 are 12288 bytes, so the cut is at 6144 + 7 = 6151. That is seven
  // bytes into frame 2: the members meet inside a frame rather than between two.
  const size_t half = data.size() / 2 + 7;
  std::string members = header;
  // 13 is the length of "encoding: raw". Only this header field changes, as the data is compressed
  // below in two separate pieces.
  members.replace(members.find("encoding: raw"), 13, "encoding: gzip");
  fixtures::WriteText("members.nrrd", members + fixtures::Compress(data.substr(0, half), true) +
                                          fixtures::Compress(data.substr(half), true));
  std::string reason;
  std::unique_ptr<Recording> recording = OpenRecording("members.nrrd", &reason);
  ASSERT_TRUE(recording) << reason;
  // Frame 0 lies in the first member and frame 3, from byte 9216 on, wholly in the second, so
  // decoding has to carry on past the end of the first. Frame 1 then goes back to the first
  // member.
  for (int k : {0, 3, 1}) {
    RecordedImage image;
    ASSERT_TRUE(recording->Read(k, &image, &reason)) << k << ": " << reason;
    EXPECT_TRUE(image.pixels == sequence.Frame(k)) << "frame " << k;
  }
}

// A quit signal during start-up ends the reading of a recording at once, whatever it reads.
TEST(ReplayRecordingTest, AQuitSignalStopsReadingARecordingAtStart) {
  ScratchFolder folder;
  DiscSequence sequence;
  fixtures::Write(sequence, Layout::kNhdr, "long.nhdr");
  // With a line skip the reader must look for a line end in the data file before the frames begin.
  // The next line fills that file with 8 MiB that hold none, which makes the search long.
  fixtures::Edit("long.nhdr", "encoding:", "line skip: 1\nencoding:");
  fixtures::WriteText("long.nhdr.raw", std::string(8 << 20, 'x'));  // 8 MiB without a line end
  // Here the long stretch is in the header itself: a single line of 8 MiB of spaces. Together the
  // two files cover a quit while reading data and while reading a header.
  fixtures::WriteText("wide.mha", "ObjectType = Image\n" + std::string(8 << 20, ' ') + "\n");
  // The handlers must be in place before raise(), as the default action of SIGTERM would end the
  // whole test program. raise() returns only after the handler has run, so the quit is already
  // known when the first file is opened.
  InstallQuitSignals();
  raise(SIGTERM);
  for (const char* file : {"long.nhdr", "wide.mha"}) {
    std::string reason;
    EXPECT_FALSE(OpenRecording(file, &reason)) << file;
    EXPECT_EQ(reason, "reading it was stopped by a quit signal") << file;
  }
  PumpThreadMessages(0);  // the quit becomes a message nobody here acts on
  // Default handling is put back so that a later SIGTERM, SIGINT or SIGHUP ends the test program
  // again. The last check makes sure the request itself is gone too, since one left standing would
  // stop the recordings that later tests open.
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  signal(SIGHUP, SIG_DFL);
  EXPECT_FALSE(QuitRequested());
}

TEST(ReplayRecordingTest, RecordingsWithoutTimesAreUntimed) {
  ScratchFolder folder;
  DiscSequence sequence;
  fixtures::Write(sequence, Layout::kSlicerSeqNrrd, "untimed.seq.nrrd");
  // One letter of the key is changed, keeping its length, so the times are still in the file but
  // under a key that does not mean times. The recording must still open with all four frames.
  fixtures::Edit("untimed.seq.nrrd", "axis 3 index values:=", "axis 3 index valuez:=");
  std::string reason;
  std::unique_ptr<Recording> recording = OpenRecording("untimed.seq.nrrd", &reason);
  ASSERT_TRUE(recording) << reason;
  EXPECT_FALSE(recording->m_Timed);
  EXPECT_EQ(recording->Frames(), 4);
}

TEST(ReplaySourceTest, BadFilesAreRefusedWithOneLineNamingTheFileAndTheReason) {
  ScratchFolder folder;
  DiscSequence sequence;
  // Writes a sound raw recording under the given name and returns the name, so that each case can
  // then spoil one thing in it.
  auto mha = [&](const std::string& name) {
    fixtures::Write(sequence, Layout::kMhaRaw, name);
    return name;
  };
  struct BadCase {
    std::string file;
    // Only a part of the line that must be printed; the loop at the end looks for it with find().
    const char* reason;
  };
  std::vector<BadCase> cases;
  cases.push_back({"missing.mha", "No such file or directory"});
  fixtures::WriteText("notes.txt", "hello");
  cases.push_back({"notes.txt", "unknown format"});
  fixtures::WriteText("garbage.mha", "\x89PNG\r\n");
  cases.push_back({"garbage.mha", "unknown format"});
  const std::string truncated = mha("truncated.mha");
  truncate(truncated.c_str(), static_cast<off_t>(fixtures::ReadText(truncated).size() - 100));
  cases.push_back({truncated, "the data part is truncated"});
  const std::string longer = mha("longer.mha");
  // One more frame of 3072 zero bytes: the data now holds five frames where the header says four.
  fixtures::WriteText(longer, fixtures::ReadText(longer) + std::string(64 * 48, '\0'));
  cases.push_back({longer, "the header contradicts its data size"});
  fixtures::Write(sequence, Layout::kMhaZlib, "compressed.mha");
  // Puts a digit in front of the recorded size, so that 500 would become 1500: the header then
  // claims more compressed bytes than the file has.
  fixtures::Edit("compressed.mha", "CompressedDataSize = ", "CompressedDataSize = 1");
  cases.push_back({"compressed.mha", "the header contradicts its data size"});
  fixtures::Write(sequence, Layout::kPlusNrrdGzip, "cut.nrrd");
  truncate("cut.nrrd", static_cast<off_t>(fixtures::ReadText("cut.nrrd").size() - 40));
  cases.push_back({"cut.nrrd", "truncated"});
  const std::string empty = mha("empty.mha");
  // The frame count becomes 0 and the next line removes the 4 * 64 * 48 data bytes as well. Header
  // and data agree again, so the file must be refused for having no frames and not for its size.
  fixtures::Edit(empty, "DimSize = 64 48 4", "DimSize = 64 48 0");
  truncate(empty.c_str(), static_cast<off_t>(fixtures::ReadText(empty).size() - 4 * 64 * 48));
  cases.push_back({empty, "it holds no frames"});
  const std::string shorts = mha("short.mha");
  fixtures::Edit(shorts, "MET_UCHAR", "MET_SHORT");
  cases.push_back({shorts, "unsupported scalar type MET_SHORT"});
  fixtures::Write(sequence, Layout::kSlicerSeqNrrd, "float.seq.nrrd");
  fixtures::Edit("float.seq.nrrd", "type: unsigned char", "type: float");
  cases.push_back({"float.seq.nrrd", "unsupported scalar type float"});
  fixtures::Write(sequence, Layout::kListFirst, "old.seq.nrrd");
  cases.push_back({"old.seq.nrrd", "its frame axis comes before its image axes"});
  mkdir("nothing", 0777);
  cases.push_back({"nothing", "no numbered image files"});
  DiscSequence invalid = sequence;
  invalid.status = {"INVALID", "INVALID", "INVALID", "INVALID"};
  fixtures::Write(invalid, Layout::kMhaRaw, "invalid.mha");
  cases.push_back({"invalid.mha", "none of its 4 frames has the image status OK"});
  // Hostile files: nothing that is not a regular file is opened (a FIFO blocks in open, a
  // device never ends), header sizes are checked against what the data can hold before any
  // table of frames is made, and offsets do not overflow.
  mkfifo("fifo.mha", 0600);
  cases.push_back({"fifo.mha", "fifo.mha is a FIFO, not a regular file"});
  fixtures::Write(sequence, Layout::kNhdr, "zero.nhdr");
  fixtures::Edit("zero.nhdr", "data file: zero.nhdr.raw", "data file: /dev/zero");
  // /dev/zero never ends and never yields a line end, so a line skip in it would run for ever. The
  // device has to be refused before anything is read from it.
  fixtures::Edit("zero.nhdr", "encoding:", "line skip: 1\nencoding:");
  cases.push_back({"zero.nhdr", "/dev/zero is a character device, not a regular file"});
  fixtures::Write(sequence, Layout::kNhdr, "pipe.nhdr");
  mkfifo("pipe.raw", 0600);
  fixtures::Edit("pipe.nhdr", "data file: pipe.nhdr.raw", "data file: pipe.raw");
  cases.push_back({"pipe.nhdr", "pipe.raw is a FIFO, not a regular file"});
  // 1073741824 frames of one byte each, against a limit of 4194304. The refusal has to come from
  // the header alone, before a table of that many frames is made.
  fixtures::WriteText("bomb.mha", "ObjectType = Image\nNDims = 3\nDimSize = 1 1 1073741824\nElementType = MET_UCHAR\n"
                                  "CompressedData = True\nElementDataFile = LOCAL\n" + fixtures::Compress("x", false));
  cases.push_back({"bomb.mha", "1073741824 frames are more than the 4194304 a recording may hold"});
  // 4000000 frames are under the limit of 4194304, so this file gets past the count and must fail
  // on size instead. Deflate expands by little more than 1000 to 1, so 9 compressed bytes can give
  // some 9 thousand bytes, far from 4000000.
  fixtures::WriteText("bomb2.mha", "ObjectType = Image\nNDims = 3\nDimSize = 1 1 4000000\nElementType = MET_UCHAR\n"
                                   "CompressedData = True\nElementDataFile = LOCAL\n" + fixtures::Compress("x", false));
  cases.push_back({"bomb2.mha", "need 4000000 bytes, more than 9 compressed bytes can hold"});
  fixtures::Write(sequence, Layout::kPlusNrrd, "skip.nrrd");
  // 9223372036854775807 is the largest signed 64-bit number. Adding the header's length or a
  // frame's offset to it would overflow, so the skip has to be compared with the file size before
  // it is added to anything.
  fixtures::Edit("skip.nrrd", "encoding: raw", "encoding: raw\nbyte skip: 9223372036854775807");
  cases.push_back({"skip.nrrd", "its byte skip of 9223372036854775807 bytes lies beyond"});
  mkdir("fifo-run", 0777);
  mkfifo("fifo-run/0.tif", 0600);
  cases.push_back({"fifo-run", "fifo-run/0.tif is a FIFO, not a regular file"});
  mkdir("log-run", 0777);
  fixtures::WriteText("log-run/0.tif", "");
  // The empty 0.tif makes the folder look like a run of numbered images, and the log beside it is
  // the FIFO. The expected reason names the log, so its file type has to be checked before it is
  // opened.
  mkfifo("log-run/log.txt", 0600);
  cases.push_back({"log-run", "log-run/log.txt is a FIFO, not a regular file"});

  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.file);
    ScopedEnvironment setting("QUILLON_REPLAY", c.file);
    ConsoleCapture console;
    EXPECT_EQ(MakeReplaySource(), nullptr);
    const std::vector<std::string> lines = console.Lines();
    ASSERT_EQ(lines.size(), 1u) << console.Text();
    // rfind with start 0 can only match at the very beginning, so a result of 0 means that the
    // line starts with this text.
    EXPECT_EQ(lines[0].rfind("Replay source: " + c.file + ": ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
  }
  ConsoleCapture console;
  unsetenv("QUILLON_REPLAY");
  EXPECT_EQ(MakeReplaySource(), nullptr);
  EXPECT_EQ(console.Text(), "Replay source: QUILLON_REPLAY names no recording\n");
}

// Recorded times that cannot pace a replay are replaced, and the source says so once, with the
// settings it used instead.
TEST(ReplaySourceTest, TimesThatCannotPaceTheReplayAreReplacedAndSaidOnce) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<double> seconds;
    const char* line;
  } cases[] = {
      {{10.0, inf, 11.0, 12.0},
       "Replay source: the time of frame 1 (inf) is not a finite number; the recording plays at 25 frames per second "
       "(QUILLON_FRAME_RATE)"},
      {{10.0, 13.0, 13.5, 1e9},
       "Replay source: 2 gaps longer than 2 s (QUILLON_REPLAY_MAX_GAP) play as one frame period; the first, 3 s, before "
       "frame 1"},
  };
  ScratchFolder folder;
  ScopedEnvironment rate("QUILLON_FRAME_RATE", "25");
  // With a limit of 2 s, the times 10, 13, 13.5 and 1e9 have differences of 3 s, 0.5 s and nearly
  // 1e9 s. Two are too long, and the first of them, 3 s, lies before frame 1, as the second
  // expected line says.
  ScopedEnvironment gap("QUILLON_REPLAY_MAX_GAP", "2");
  ScopedEnvironment file("QUILLON_REPLAY", "times.mha");
  for (const Case& c : cases) {
    DiscSequence sequence;
    sequence.seconds = c.seconds;
    fixtures::Write(sequence, Layout::kMhaRaw, "times.mha");
    ConsoleCapture console;
    const std::shared_ptr<SourceDevice> source = MakeReplaySource();
    ASSERT_NE(source, nullptr) << console.Text();
    const std::vector<std::string> lines = console.Lines();
    // Exactly two lines: the one announcing the recording, then a single note. A note for each
    // long gap would make three in the second case.
    ASSERT_EQ(lines.size(), 2u) << console.Text();
    EXPECT_EQ(lines[0].rfind("Replay source: playing times.mha", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], c.line);
  }
}

TEST(ReplayScheduleTest, RecordedDifferencesPaceTheFramesAndTheRateTheUntimedOnes) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  const std::string rate = "is not a finite number; the recording plays at 10 frames per second (QUILLON_FRAME_RATE)";
  struct Case {
    std::vector<double> seconds;
    bool timed;
    // When each frame is due, in seconds from the start of a pass, so the first is 0. A difference
    // between 0 and the limit is added as recorded, a step back adds nothing, and a gap over the
    // limit adds one frame period, 0.1 s at the 10 frames per second used below.
    std::vector<double> offsets;
    // The wait between the last frame and the first of the next pass: the mean step of the pass,
    // such as 2.0 s over 3 steps for four frames. Where that would be zero, or there is only one
    // frame, it is one frame period.
    double loopPause;
    std::vector<std::string> notes;
  } cases[] = {
      {{10.0, 10.5, 11.5, 12.0}, true, {0.0, 0.5, 1.5, 2.0}, 2.0 / 3, {}},
      {{5.0, 4.0, 4.5}, true, {0.0, 0.0, 0.5}, 0.25, {}},  // a step back waits for nothing
      {{0.0, 0.0, 0.0}, true, {0.0, 0.0, 0.0}, 0.1, {}},   // all at once: the rate between passes
      {{0.0, 0.0, 0.0}, false, {0.0, 0.1, 0.2}, 0.1, {}},
      {{7.0}, true, {0.0}, 0.1, {}},
      // Times that are not numbers: the whole recording by the rate, said once.
      {{0.0, inf, 2.0, -inf}, true, {0.0, 0.1, 0.2, 0.3}, 0.1, {"Replay source: the time of frame 1 (inf) " + rate}},
      {{nan, 1.0}, true, {0.0, 0.1}, 0.1, {"Replay source: the time of frame 0 (nan) " + rate}},
      // Gaps longer than 5 s play as one frame period: 5 s is kept, and a difference too large
      // for a double is a gap too.
      {{0.0, 5.0, 10.5}, true, {0.0, 5.0, 5.1}, 5.1 / 2,
       {"Replay source: 1 gap longer than 5 s (QUILLON_REPLAY_MAX_GAP) plays as one frame period; the first, 5.5 s, "
        "before frame 2"}},
      {{0.0, 1e12, 1e12 + 1, -1e300, 1e300, -1.7e308, 1.7e308}, true, {0.0, 0.1, 1.1, 1.1, 1.2, 1.2, 1.3}, 1.3 / 6,
       {"Replay source: 3 gaps longer than 5 s (QUILLON_REPLAY_MAX_GAP) play as one frame period; the first, 1e+12 s, "
        "before frame 1"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> notes;
    // The rate of 10 and the limit of 5 s are passed in directly, and the notes come back in a
    // vector, so this test needs neither environment settings nor captured output. In the last
    // case 1.7e308 minus -1.7e308 overflows to infinity and must count as the third gap.
    const ReplaySchedule schedule = MakeReplaySchedule(c.seconds, c.timed, 10.0, 5.0, &notes);
    ASSERT_EQ(schedule.offsets.size(), c.offsets.size());
    // The offsets are sums of steps such as 0.1, which a double cannot hold exactly, hence the
    // tolerance. The size check above has to be an ASSERT, as this loop indexes both vectors.
    for (size_t i = 0; i < c.offsets.size(); ++i) EXPECT_NEAR(schedule.offsets[i], c.offsets[i], 1e-9) << i;
    EXPECT_NEAR(schedule.loopPause, c.loopPause, 1e-9);
    EXPECT_EQ(notes, c.notes);
  }
}

}  // namespace
