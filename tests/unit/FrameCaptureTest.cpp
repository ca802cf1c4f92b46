// Frame capture: numbered TIFF files in the run folder, RGB or stretched gray, the log record,
// the counter file, and the numbers and files that must survive restarts and failed writes.
#include "processing/FrameProcessor.h"
#include "base/FrameSpacing.h"
#include "base/RunLog.h"
#include "support/TestSupport.h"
#include "support/TiffReadBack.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A small frame: 4 stored rows of 8 pixels, then 4 rows that are not stored.
const int kColumns = 8, kRows = 4, kFramePixels = kColumns * 2 * kRows;

// Stores one frame: gray levels 10, 20, 30, 40 repeating along a row, and optionally one
// coloured pixel (200, 100, 50) at position colouredAt of the frame. pixels < kFramePixels
// leaves the transfer unfinished.
void Store(FrameProcessor& frame, const char* time, int colouredAt = -1, int pixels = kFramePixels) {
  // The pixel count, not a closing call, ends the transfer. The default of 64 pixels fills the 4
  // stored and the 4 unstored rows.
  frame.BeginFrame(time);
  for (int i = 0; i < pixels; ++i) {
    // A row of 8 holds the four levels twice, so each row starts at 10 again and the level at
    // column x is 10 + 10 * (x % 4). The tests compute the expected pixels from this.
    const unsigned char gray = static_cast<unsigned char>(10 + 10 * (i % 4));
    if (i == colouredAt) frame.PutPixel(200, 100, 50);
    else frame.PutPixel(gray, gray, gray);
  }
}

void WriteBytes(const std::string& file, const std::string& bytes) {
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // the caller goes on. An existing file is truncated first.
  std::ofstream(file, std::ios::binary) << bytes;
}

// A folder that cannot be opened gives an empty set, the same result as an empty folder. Names
// come back sorted and include dot files, so leftover temporary files show up in the comparisons.
std::set<std::string> Files(const std::string& folder) {
  std::set<std::string> names;
  if (DIR* directory = opendir(folder.c_str())) {
    while (const dirent* entry = readdir(directory))
      if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.insert(entry->d_name);
    closedir(directory);
  }
  return names;
}

// The log records of a log.txt without their time stamps ("MM/DD/YYYY hh:mm:ss:mmm "), but for
// the records of capture state (gray storage, spacing), which have a test of their own.
std::vector<std::string> Records(const std::string& logFile) {
  std::vector<std::string> records;
  // The stamp is 24 characters: 10 for the date, a blank, 12 for the time and a blank. A shorter
  // line would make compare throw std::out_of_range, so every line of the log must carry a stamp.
  for (const std::string& line : ConsoleCapture::SplitLines(FileText(logFile)))
    if (line.compare(24, 9, "capture: ") != 0) records.push_back(line.substr(24));  // the state records: own test
  return records;
}

// The number of components of a written frame and its pixels as 8-bit RGB.
using Tiff = TiffReadBack<ColorImageType>;
Tiff ReadFrame(const std::string& file) { return ReadTiff<ColorImageType>(file); }

// Gives each test its own scratch folder with one fresh run in it. Tests that need several runs
// call NewRun again with another root below the scratch folder, so that files and numbers of one
// case cannot reach the next.
class FrameCaptureTest : public ::testing::Test {
 protected:
  // A run log (and so a dated run folder) below root, a folder of the scratch folder.
  std::unique_ptr<RunLog> NewRun(const std::string& root) {
    // The result is ignored, so a root that already exists is accepted. Only the last path part is
    // created; its parent has to be there.
    mkdir(root.c_str(), 0755);
    const char* previous = getenv("QUILLON_RUN_ROOT");
    // Copied because the setenv below may invalidate the pointer that getenv returned.
    const std::string kept = previous ? previous : "";
    // The variable is changed only while the RunLog is constructed. Afterwards the earlier value
    // is put back, or the variable removed if there was none, so the scratch root does not leak
    // into other tests.
    setenv("QUILLON_RUN_ROOT", (root + "/").c_str(), 1);
    std::unique_ptr<RunLog> log(new RunLog);
    if (previous) setenv("QUILLON_RUN_ROOT", kept.c_str(), 1); else unsetenv("QUILLON_RUN_ROOT");
    return log;
  }
  // A frame processor as start-up leaves it: logging into the run, counter read back.
  std::unique_ptr<FrameProcessor> Start(RunLog& log) {
    std::unique_ptr<FrameProcessor> frame(new FrameProcessor(kColumns, kRows));
    frame->SetRunLog(&log);
    // ReadCountFile prints a "loaded ..." line. Swallowing it here keeps it out of the test
    // output; tests that check the console start their own capture after Start returns.
    ConsoleCapture quiet;
    frame->SetOutputImageCount(ReadCountFile((log.m_FolderName + "/outputImageCount.txt").c_str()));
    frame->m_SaveFrames = true;
    return frame;
  }

  // The order of these members matters: each initializer uses the one before it. Destruction runs
  // backwards, so the run log is gone before the scratch folder that holds its file.
  ScratchFolder scratch;
  std::unique_ptr<RunLog> log = NewRun(scratch.Path() + "/runs");
  const std::string folder = log->m_FolderName;
  const std::string counter = folder + "/outputImageCount.txt";
};

TEST_F(FrameCaptureTest, CaptureOffWritesNothing) {
  std::unique_ptr<FrameProcessor> frame = Start(*log);
  frame->m_SaveFrames = false;
  Store(*frame, "t", 3);
  frame->SaveFrame();
  // log.txt exists from the moment the fixture makes the run log, so it is expected even here.
  // With capture off there is no counter file either, and the count stays at 0.
  EXPECT_EQ(Files(folder), std::set<std::string>{"log.txt"});
  EXPECT_EQ(FileText(folder + "/log.txt"), "");
  EXPECT_EQ(frame->m_OutputImageCount, 0);
}

TEST_F(FrameCaptureTest, FramesAreNumberedFromZeroInColourOrStretchedGrayAndLoggedOnly) {
  struct Case {
    const char* time;
    int colouredAt;
    unsigned components;
  };
  // Positions count through the frame in rows of 8. 13 is row 1, column 5, and is checked in the
  // file. 50 is row 6, column 2, below the 4 stored rows: the file still gets three components,
  // although none of its 32 pixels is coloured.
  const Case cases[] = {{"10:00:00.000", -1, 1},   // gray frame: stretched 10..40 -> 0..255
                        {"10:00:00.033", 13, 3},   // one coloured pixel
                        {"10:00:00.067", 50, 3}};  // colour only in a row that is not stored
  std::unique_ptr<FrameProcessor> frame = Start(*log);
  ConsoleCapture console;
  for (const Case& c : cases) {
    Store(*frame, c.time, c.colouredAt);
    frame->SaveFrame();
  }
  // The capture began after Start, so this covers the three saves alone: their records go to the
  // log and not to the console.
  EXPECT_EQ(console.Text(), "");

  std::vector<std::string> records;
  for (int n = 0; n < 3; ++n) {
    const Case& c = cases[n];
    const std::string file = folder + "/" + std::to_string(n) + ".tif";
    records.push_back("writing " + file + " acquired at " + c.time);
    const Tiff tiff = ReadFrame(file);
    ASSERT_TRUE(tiff.pixels) << file;
    EXPECT_EQ(tiff.components, c.components) << file;
    for (int i = 0; i < kColumns * kRows; ++i) {
      const itk::RGBPixel<unsigned char> pixel = tiff.pixels->GetPixel({{i % kColumns, i / kColumns}});
      // Stretching maps 10..40 to 0..255 by (v - 10) * 255 / 30, which gives 0, 85, 170 and 255,
      // or 85 times the column's step. A frame stored as RGB keeps the levels 10, 20, 30, 40
      // unstretched.
      const int gray = c.components == 1 ? 85 * (i % 4) : 10 + 10 * (i % 4);
      const itk::RGBPixel<unsigned char> expected =
          i == c.colouredAt ? itk::RGBPixel<unsigned char>(std::array<unsigned char, 3>{200, 100, 50}.data())
                            : itk::RGBPixel<unsigned char>(static_cast<unsigned char>(gray));
      EXPECT_EQ(pixel, expected) << file << " pixel " << i;
    }
  }
  EXPECT_EQ(Records(folder + "/log.txt"), records);
  EXPECT_EQ(Files(folder), (std::set<std::string>{"0.tif", "1.tif", "2.tif", "log.txt", "outputImageCount.txt"}));
  // The counter file holds the next free number, not the last one used: after 0, 1 and 2 it reads
  // 3.
  EXPECT_EQ(FileText(counter), "3");
}

// A capture opens with how it stores gray frames and the frames' spacing; the spacing is
// recorded again when it changes, both again when capture starts anew. keep stores the picture's
// gray values as they are, on the frame event's thread and on the writer thread alike.
TEST_F(FrameCaptureTest, CaptureStartRecordsGrayStorageAndSpacingAndKeepStoresThePicturesGray) {
  struct Case {
    const char* setting;  // nullptr: unset
    bool keep;
    const char* said;     // the console line, "" none
  } cases[] = {
      {nullptr, false, ""},
      {"stretch", false, ""},
      {"keep", true, ""},
      {"bright", false, "Setting QUILLON_CAPTURE_GRAY=bright rejected: it takes stretch or keep; stretch is used instead\n"},
  };
  for (const Case& c : cases) {
    for (bool writerThread : {false, true}) {
      SCOPED_TRACE(std::string(c.setting ? c.setting : "unset") + (writerThread ? ", writer thread" : ""));
      ScratchFolder runRoot;
      std::unique_ptr<RunLog> run = NewRun(runRoot.Path() + "/runs");
      std::unique_ptr<FrameProcessor> frame = Start(*run);
      if (writerThread) frame->StartCaptureWriter();
      // Set after the processor exists and its writer thread was started, so the expected results
      // hold only if the value is read later than that. The scoped object ends with each pass,
      // before the next value is set.
      ScopedEnvironment setting("QUILLON_CAPTURE_GRAY", c.setting);
      ConsoleCapture console;
      auto capture = [&](FrameSpacing spacing, const char* time) {
        SetLastFrameSpacing(spacing);
        Store(*frame, time);
        frame->SaveFrame();
      };
      // Frame a opens the capture and brings both state records. Frame b has the same spacing and
      // adds only its own record. Frame c has no spacing, which counts as a change and is recorded
      // as unknown.
      capture({0.25, 0.2}, "a");
      capture({0.25, 0.2}, "b");
      capture({}, "c");
      frame->m_SaveFrames = false;
      // A frame offered while capture is off leaves no record and takes no number, but it ends the
      // capture. That is why d is number 3 and is preceded by the gray storage record as well as
      // the spacing.
      capture({}, "off");
      frame->m_SaveFrames = true;
      capture({0.5, 0.5}, "d");
      // With the writer thread, files and records may still be under way when SaveFrame returns,
      // so the log and the frames are read only after this wait.
      frame->WaitForCaptures();
      // The last spacing is not held by the frame processor, so it is cleared here to keep 0.5 x
      // 0.5 from reaching the next pass or another test.
      SetLastFrameSpacing({});

      const std::string opened = c.keep ? "capture: gray frames kept as shown (QUILLON_CAPTURE_GRAY=keep)"
                                        : "capture: gray frames stretched to 0..255 (QUILLON_CAPTURE_GRAY=stretch)";
      const std::string f = run->m_FolderName + "/";
      std::vector<std::string> all;
      // Read directly rather than through Records, which would drop the "capture: " lines that are
      // checked here.
      for (const std::string& line : ConsoleCapture::SplitLines(FileText(f + "log.txt"))) all.push_back(line.substr(24));
      EXPECT_EQ(all, (std::vector<std::string>{opened, "capture: 0.25 x 0.2 mm per pixel", "writing " + f + "0.tif acquired at a",
                                                "writing " + f + "1.tif acquired at b", "capture: spacing unknown",
                                                "writing " + f + "2.tif acquired at c", opened,
                                                "capture: 0.5 x 0.5 mm per pixel", "writing " + f + "3.tif acquired at d"}));
      // The pass without the writer thread comes first and is the one expected to print the
      // rejection. The second pass meets the same value again in the same process and must stay
      // silent, so the order false, true of the inner loop matters.
      EXPECT_EQ(console.Text(), writerThread ? "" : c.said) << "a rejected value is said once";
      for (int n = 0; n < 4; ++n) {
        const Tiff tiff = ReadFrame(f + std::to_string(n) + ".tif");
        ASSERT_TRUE(tiff.pixels);
        EXPECT_EQ(tiff.components, 1u);
        for (int i = 0; i < 4; ++i)
          EXPECT_EQ(tiff.pixels->GetPixel({{i, 0}})[0], c.keep ? 10 + 10 * i : 85 * i) << n << " pixel " << i;
      }
    }
  }
}

TEST_F(FrameCaptureTest, WithoutARunLogTheFrameIsStillWritten) {
  FrameProcessor frame(kColumns, kRows);
  // folder is a fixture member and outlives the local processor, so the text behind c_str() stays
  // valid for as long as the processor might use it.
  frame.m_OutputFolder = folder.c_str();
  frame.m_SaveFrames = true;
  Store(frame, "t");
  frame.SaveFrame();
  EXPECT_EQ(ReadFrame(folder + "/0.tif").components, 1u);
  // The fixture's run log did create this file, but the processor was never given that log, so it
  // stays empty while the frame is written beside it.
  EXPECT_EQ(FileText(folder + "/log.txt"), "");
}

// A run folder that others could write in, or reached through a link, gets no frame: capture
// stops and says why. The counter, its scratch file and the frame's temporary file are opened
// without following a link, so a link in their place leaves the file it names alone.
TEST_F(FrameCaptureTest, NoFrameGoesToAFolderOthersCouldChangeAndNoLinkIsFollowed) {
  ASSERT_EQ(symlink(folder.c_str(), (scratch.Path() + "/linked").c_str()), 0);
  struct Case {
    const char* name;
    std::string folder;
    mode_t mode;
    const char* said;
  } cases[] = {
      {"writable by others", folder, 0777, " is writable by other users (mode 0777)"},
      {"reached through a link", scratch.Path() + "/linked", 0755, " is a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
    FrameProcessor frame(kColumns, kRows);
    frame.m_OutputFolder = c.folder.c_str();
    frame.m_SaveFrames = true;
    ConsoleCapture console;
    Store(frame, "t");
    frame.SaveFrame();
    const std::vector<std::string> lines = console.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(0, 17), "Capture refused: ");
    EXPECT_NE(lines[0].find(c.said), std::string::npos) << lines[0];
    EXPECT_FALSE(frame.m_SaveFrames);
    EXPECT_EQ(Files(folder), std::set<std::string>{"log.txt"});
  }
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);

  WriteBytes(scratch.Path() + "/victim", "private");
  const std::string victim = scratch.Path() + "/victim";
  for (const std::string& link : {counter, counter + "." + std::to_string(getpid()) + ".partial",
                                  folder + "/.capture-" + std::to_string(getpid()) + ".tif"}) {
    SCOPED_TRACE(link);
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    ConsoleCapture quiet;
    ReadCountFile(counter.c_str());
    WriteCountFile(counter.c_str(), 3);
    FrameProcessor frame(kColumns, kRows);
    frame.m_OutputFolder = folder.c_str();
    frame.m_SaveFrames = true;
    Store(frame, "t");
    frame.SaveFrame();
    EXPECT_EQ(FileText(victim), "private");
    unlink(link.c_str());
  }
}

TEST_F(FrameCaptureTest, CounterFileReadsOneNumberAndFallsBackToZero) {
  struct Case {
    const char* contents;  // nullptr: no file
    int value;
  };
  // Leading blanks and a trailing newline are accepted. Text without a number, negative values and
  // values above 2147483647 read as 0, as does a missing or empty file.
  const Case cases[] = {{nullptr, 0}, {"", 0}, {"17\n", 17}, {"  42", 42}, {"abc", 0},
                        // A counter is never negative; the last is 2147483647 (no number left).
                        {"-3", 0}, {"-2147483648", 0}, {"2147483647", 2147483647}, {"2147483648", 0},
                        {"99999999999", 0}};
  for (const Case& c : cases) {
    // Removes the previous case's file, so that the nullptr case really finds none.
    unlink(counter.c_str());
    if (c.contents) WriteBytes(counter, c.contents);
    ConsoleCapture console;
    EXPECT_EQ(ReadCountFile(counter.c_str()), c.value) << (c.contents ? c.contents : "no file");
    // The line reports the value returned, so a fallback reads "loaded 0 from ..." just as a
    // stored 0 would.
    EXPECT_EQ(console.Lines(), std::vector<std::string>{"loaded " + std::to_string(c.value) + " from " + counter});
  }
}

TEST_F(FrameCaptureTest, CounterFileIsReplacedWhole) {
  ASSERT_TRUE(WriteCountFile(counter.c_str(), 17));
  EXPECT_EQ(FileText(counter), "17");
  // The second number is shorter on purpose: overwriting in place without truncating would leave
  // "57". The file list below also shows that no temporary file remains beside the counter.
  ASSERT_TRUE(WriteCountFile(counter.c_str(), 5));
  EXPECT_EQ(FileText(counter), "5");
  EXPECT_EQ(Files(folder), (std::set<std::string>{"log.txt", "outputImageCount.txt"}));
  // A folder that cannot hold it: false, and the old file is left alone.
  WriteBytes(scratch.Path() + "/plain", "not a folder");
  // The first path uses a regular file as a folder, the second a folder that does not exist. Both
  // must return false, so WriteCountFile is not expected to create folders.
  EXPECT_FALSE(WriteCountFile((scratch.Path() + "/plain/outputImageCount.txt").c_str(), 1));
  EXPECT_FALSE(WriteCountFile((scratch.Path() + "/gone/outputImageCount.txt").c_str(), 1));
}

TEST_F(FrameCaptureTest, ARestartContinuesTheNumberingWithoutAnOrderlyExit) {
  {
    std::unique_ptr<FrameProcessor> first = Start(*log);
    for (const char* time : {"a", "b"}) {
      Store(*first, time);
      first->SaveFrame();
    }
    // No exit handler: the run ends abruptly.
  }
  // Nothing was called on the first processor after its last SaveFrame, yet the count must already
  // be on disk.
  EXPECT_EQ(FileText(counter), "2");
  std::unique_ptr<FrameProcessor> second = Start(*log);
  EXPECT_EQ(second->m_OutputImageCount, 2);
  // A coloured pixel makes this frame RGB, while the first run's frames are gray. The component
  // counts below thus tell the new 2.tif from an old frame and show that 0.tif was not
  // overwritten.
  Store(*second, "c", 0);
  second->SaveFrame();
  EXPECT_EQ(ReadFrame(folder + "/2.tif").components, 3u);
  EXPECT_EQ(ReadFrame(folder + "/0.tif").components, 1u);
  EXPECT_EQ(FileText(counter), "3");
}

TEST_F(FrameCaptureTest, NumberingGoesPastEveryExistingFrameFileAndReplacesNone) {
  struct Case {
    std::vector<int> existing;  // frame files left by earlier runs
    const char* counter;        // nullptr: no counter file
    int next;
  };
  // The next number is the larger of the counter and the highest existing number plus one. Gaps
  // are not filled: with 0 to 4 and 7 present and a counter of 2, the next is 8 and not 5. In the
  // last case the counter is ahead of the files and wins.
  const Case cases[] = {{{0, 1, 2, 3, 4}, "2", 5},  // a killed run left the counter behind
                        {{0, 1, 2, 3, 4, 7}, "2", 8},
                        {{3}, nullptr, 4},
                        {{}, "6", 6}};
  int run = 0;
  for (const Case& c : cases) {
    std::unique_ptr<RunLog> caseLog = NewRun(scratch.Path() + "/case" + std::to_string(run++));
    const std::string caseFolder = caseLog->m_FolderName;
    // The contents are not valid TIFF data, so a number must count as taken by the file's name
    // alone. The text also lets the check below prove that the file was not touched.
    for (int n : c.existing) WriteBytes(caseFolder + "/" + std::to_string(n) + ".tif", "earlier " + std::to_string(n));
    // Near misses of the pattern number.tif. If one of the names with a 9 were taken for a frame,
    // the next number would be 10 and every case would fail.
    for (const char* other : {"notes.tif", "9.tiff", "x9.tif", "9.tif.bak"}) WriteBytes(caseFolder + "/" + other, "other");
    if (c.counter) WriteBytes(caseFolder + "/outputImageCount.txt", c.counter);

    std::unique_ptr<FrameProcessor> frame = Start(*caseLog);
    Store(*frame, "t");
    frame->SaveFrame();
    const std::string next = std::to_string(c.next);
    EXPECT_EQ(ReadFrame(caseFolder + "/" + next + ".tif").components, 1u) << next;
    for (int n : c.existing) EXPECT_EQ(FileText(caseFolder + "/" + std::to_string(n) + ".tif"), "earlier " + std::to_string(n));
    EXPECT_EQ(FileText(caseFolder + "/outputImageCount.txt"), std::to_string(c.next + 1));
    EXPECT_EQ(Records(caseFolder + "/log.txt"), std::vector<std::string>{"writing " + caseFolder + "/" + next + ".tif acquired at t"});
  }
}

TEST_F(FrameCaptureTest, ANumberTakenDuringTheRunIsSkipped) {
  std::unique_ptr<FrameProcessor> frame = Start(*log);
  Store(*frame, "t");
  frame->SaveFrame();
  // Created after the counter was read and frame 0 was saved, so looking at the folder only at
  // start would miss it. Frame u has to go to 2, and the counter then moves on to 3.
  WriteBytes(folder + "/1.tif", "someone else's");
  Store(*frame, "u");
  frame->SaveFrame();
  EXPECT_EQ(FileText(folder + "/1.tif"), "someone else's");
  EXPECT_EQ(ReadFrame(folder + "/2.tif").components, 1u);
  EXPECT_EQ(FileText(counter), "3");
  EXPECT_EQ(Records(folder + "/log.txt"), (std::vector<std::string>{"writing " + folder + "/0.tif acquired at t",
                                                                    "writing " + folder + "/2.tif acquired at u"}));
}

TEST_F(FrameCaptureTest, AFrameWhosePixelsWereNotTransferredIsNotCaptured) {
  std::unique_ptr<FrameProcessor> frame = Start(*log);
  Store(*frame, "whole");
  frame->SaveFrame();
  Store(*frame, "none", -1, 0);  // the handler skipped the transfer
  frame->SaveFrame();
  // Sends 16 of the 64 pixels, which are two of the four stored rows. Neither this frame nor the
  // empty one may take a number, so the next whole frame becomes 1.tif.
  Store(*frame, "half", 3, kFramePixels / 4);
  frame->SaveFrame();
  EXPECT_EQ(Files(folder), (std::set<std::string>{"0.tif", "log.txt", "outputImageCount.txt"}));
  EXPECT_EQ(Records(folder + "/log.txt").size(), 1u);
  EXPECT_EQ(frame->m_OutputImageCount, 1);
  Store(*frame, "next", 3);
  frame->SaveFrame();
  EXPECT_EQ(ReadFrame(folder + "/1.tif").components, 3u);
}

TEST_F(FrameCaptureTest, AFailedWriteLeavesNoFrameFileAndTheNextFrameTakesTheNextNumber) {
  struct Case {
    const char* what;
    std::function<void(FrameProcessor&, const std::string& folder)> fail;
    std::function<void(FrameProcessor&, const std::string& folder)> mend;
  };
  // Static so that the lambdas can assign it without a capture, and so that its text outlives
  // them: m_OutputFolder is set from its c_str() and used by the later SaveFrame.
  static std::string elsewhere;
  const Case cases[] = {
      {"the folder is removed",
       [](FrameProcessor&, const std::string& folder) { ASSERT_EQ(system(("rm -rf '" + folder + "'").c_str()), 0); },
       [](FrameProcessor&, const std::string& folder) { mkdir(folder.c_str(), 0755); }},
      {"the folder lies below a regular file",
       [](FrameProcessor& frame, const std::string& folder) {
         elsewhere = folder + "/plain/run";
         WriteBytes(folder + "/plain", "a file");
         frame.m_OutputFolder = elsewhere.c_str();
       },
       [](FrameProcessor& frame, const std::string&) { frame.m_OutputFolder = frame.m_RunLog->m_FolderName.c_str(); }},
      {"the disk is full",
       [](FrameProcessor&, const std::string&) {
         // Going over the file size limit raises SIGXFSZ, which ends the process by default. With
         // the signal ignored the write fails with an error instead, much as on a full disk.
         signal(SIGXFSZ, SIG_IGN);
         rlimit limit;
         getrlimit(RLIMIT_FSIZE, &limit);
         limit.rlim_cur = 64;  // bytes: the counter fits, a frame does not
         setrlimit(RLIMIT_FSIZE, &limit);
       },
       [](FrameProcessor&, const std::string&) {
         rlimit limit;
         getrlimit(RLIMIT_FSIZE, &limit);
         // An unprivileged process may raise its soft limit again, but only up to the hard limit,
         // which is why only rlim_cur is lowered and raised here.
         limit.rlim_cur = limit.rlim_max;
         setrlimit(RLIMIT_FSIZE, &limit);
         signal(SIGXFSZ, SIG_DFL);
       }},
  };
  int run = 0;
  for (const Case& c : cases) {
    // Each case damages its run folder in its own way, so each gets a run of its own.
    std::unique_ptr<RunLog> caseLog = NewRun(scratch.Path() + "/case" + std::to_string(run++));
    const std::string caseFolder = caseLog->m_FolderName;
    std::unique_ptr<FrameProcessor> frame = Start(*caseLog);
    Store(*frame, "t", 1);
    std::string reported;
    {
      ErrorCapture errors;
      c.fail(*frame, caseFolder);
      frame->SaveFrame();
      // Mended while the errors are still captured, and before any check, so that a failed
      // expectation cannot leave the size limit or the wrong folder in force.
      c.mend(*frame, caseFolder);
      reported = errors.Text();
    }
    // One line says why, without the image library's exception dump (a full disk may also
    // cost a log record, said by the run log).
    size_t said = 0;
    // Counts the occurrences by searching on from one character past the last hit. A second report
    // of the same failure would make this 2.
    for (size_t at = reported.find("Capture failed: "); at != std::string::npos; at = reported.find("Capture failed: ", at + 1))
      ++said;
    EXPECT_EQ(said, 1u) << c.what << ": " << reported;
    EXPECT_EQ(reported.find("ExceptionObject"), std::string::npos) << c.what << ": " << reported;
    EXPECT_EQ(Files(caseFolder).count("0.tif"), 0u) << c.what;
    // The failed frame uses up number 0. It is not handed to the next frame, because the log may
    // already name it for the lost one.
    EXPECT_EQ(frame->m_OutputImageCount, 1) << c.what;

    Store(*frame, "u");
    frame->SaveFrame();
    EXPECT_EQ(ReadFrame(caseFolder + "/1.tif").components, 1u) << c.what;
    EXPECT_EQ(FileText(caseFolder + "/outputImageCount.txt"), "2") << c.what;
    // Nothing half-written is left behind under any name.
    for (const std::string& name : Files(caseFolder))
      EXPECT_TRUE(name == "1.tif" || name == "log.txt" || name == "outputImageCount.txt" || name == "plain")
          << c.what << ": " << name;
  }
}

// A record written before a kill (or before a failed write) names a number that holds no
// frame; that number must not be given to another frame.
TEST_F(FrameCaptureTest, NumbersNamedInTheLogAreNeverGivenToAnotherFrame) {
  // Lays out what an earlier run could have left behind, namely files, counter and log records,
  // and then checks which number a newly started processor gives its first frame.
  struct Case {
    const char* what;
    std::vector<int> files;
    const char* counter;
    std::vector<std::string> records;  // earlier records of log.txt, without time stamps
    int next;
  };
  // In the first case files and counter both point to 2, but the log names 2.tif, so the next is
  // 3. In the third only the log speaks: 6.tif under a different path still counts, giving 7. In
  // the last no record names a numbered file, so the counter's 1 stands.
  const Case cases[] = {
      {"killed between the record and the file", {0, 1}, "2", {"writing {}/0.tif acquired at a",
       "writing {}/1.tif acquired at b", "writing {}/2.tif acquired at c"}, 3},
      {"a failed write", {0}, "2", {"writing {}/0.tif acquired at a", "writing {}/1.tif acquired at b",
       "{}/1.tif not stored: disk full"}, 2},
      {"records of the folder under another root", {}, nullptr, {"writing ./elsewhere/121526-05/6.tif acquired at a"}, 7},
      {"other records and text", {}, "1", {"w pressed", "writing notes acquired at x", "writing {}/x.tif acquired at y"}, 1},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<RunLog> caseLog = NewRun(scratch.Path() + "/logged" + std::to_string(run++));
    const std::string caseFolder = caseLog->m_FolderName;
    for (int n : c.files) WriteBytes(caseFolder + "/" + std::to_string(n) + ".tif", "earlier");
    if (c.counter) WriteBytes(caseFolder + "/outputImageCount.txt", c.counter);
    std::vector<std::string> expected;
    for (std::string record : c.records) {
      // {} stands for the case's run folder, whose name is known only now. Only the first
      // occurrence is replaced; no record has more than one.
      const size_t at = record.find("{}");
      if (at != std::string::npos) record.replace(at, 2, caseFolder);
      // Passed through "%s" so that a percent sign in a record or folder name is not read as a
      // format. The records must be written before Start, as they belong to the earlier run.
      caseLog->WriteLine(false, "%s", record.c_str());
      expected.push_back(record);
    }
    std::unique_ptr<FrameProcessor> frame = Start(*caseLog);
    Store(*frame, "t");
    frame->SaveFrame();
    const std::string file = caseFolder + "/" + std::to_string(c.next) + ".tif";
    EXPECT_EQ(ReadFrame(file).components, 1u);
    // The new record follows the old ones, which must all still be there in their order.
    expected.push_back("writing " + file + " acquired at t");
    EXPECT_EQ(Records(caseFolder + "/log.txt"), expected);
    EXPECT_EQ(FileText(caseFolder + "/outputImageCount.txt"), std::to_string(c.next + 1));
  }
}

TEST_F(FrameCaptureTest, AFailedWriteIsRecordedWithItsReason) {
  struct Case {
    const char* what;
    bool elsewhere;  // the frame goes to another folder than the log
    std::function<void(FrameProcessor&, const std::string& folder)> fail;
    std::function<void(FrameProcessor&, const std::string& folder)> mend;
  };
  static std::string elsewhere;
  // The temporary file name carries the process id. A folder of exactly this name in the run
  // folder keeps the image from being written, while the log in the same folder still works.
  const std::string partial = "/.capture-" + std::to_string(getpid()) + ".tif";
  const Case cases[] = {
      {"the folder lies below a regular file", true,
       [](FrameProcessor& frame, const std::string& folder) {
         elsewhere = folder + "/plain/run";
         WriteBytes(folder + "/plain", "a file");
         frame.m_OutputFolder = elsewhere.c_str();
       },
       [](FrameProcessor& frame, const std::string&) { frame.m_OutputFolder = frame.m_RunLog->m_FolderName.c_str(); }},
      {"the temporary name is a folder", false,
       [&](FrameProcessor&, const std::string& folder) { mkdir((folder + partial).c_str(), 0755); },
       [&](FrameProcessor&, const std::string& folder) { rmdir((folder + partial).c_str()); }},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<RunLog> caseLog = NewRun(scratch.Path() + "/failed" + std::to_string(run++));
    const std::string caseFolder = caseLog->m_FolderName;
    std::unique_ptr<FrameProcessor> frame = Start(*caseLog);
    Store(*frame, "t");
    {
      ErrorCapture errors;
      c.fail(*frame, caseFolder);
      frame->SaveFrame();
      c.mend(*frame, caseFolder);
    }
    Store(*frame, "u");
    frame->SaveFrame();
    const std::vector<std::string> records = Records(caseFolder + "/log.txt");
    // An assertion rather than an expectation, because the lines below index the records 0 to 2.
    ASSERT_EQ(records.size(), 3u);
    const std::string failed = (c.elsewhere ? elsewhere : caseFolder) + "/0.tif";
    EXPECT_EQ(records[0], "writing " + failed + " acquired at t");
    // One line naming the number and why: the image library's own words.
    const std::string notStored = failed + " not stored: ";
    EXPECT_EQ(records[1].substr(0, notStored.size()), notStored);
    // The wording comes from the image library and is not pinned down; more than 10 characters
    // after the prefix is taken as proof that a reason is there.
    EXPECT_GT(records[1].size(), notStored.size() + 10) << records[1];
    EXPECT_EQ(records[2], "writing " + caseFolder + "/1.tif acquired at u");
  }
}

// A kill during a write leaves the temporary files of the killed process; the next start in
// the folder removes them before any capture, but never those of a process that still runs.
TEST_F(FrameCaptureTest, TemporaryFilesOfEndedProcessesAreRemovedAtStart) {
  // Gets a process id that no longer belongs to a running process. The child leaves by _exit, so
  // it runs none of the test program's exit handlers. waitpid then reaps it; until that happens
  // the id would still exist as a zombie.
  const pid_t ended = fork();
  if (ended == 0) _exit(0);
  ASSERT_GT(ended, 0);
  waitpid(ended, nullptr, 0);
  // The parent of the test program serves as a process that is still running and is not this one.
  const std::string dead = std::to_string(ended), alive = std::to_string(getppid());
  const std::set<std::string> stale = {".capture-" + dead + ".tif", "outputImageCount.txt." + dead + ".partial"};
  // Besides the files of the live process, these are names that do not fit the pattern: letters
  // before the id, an empty id, or no id at all. They have to survive the clean-up.
  const std::set<std::string> kept = {".capture-" + alive + ".tif", "outputImageCount.txt." + alive + ".partial",
                                      ".capture-x" + dead + ".tif", ".capture-.tif", "outputImageCount.txt.partial"};
  for (const std::set<std::string>* names : {&stale, &kept})
    for (const std::string& name : *names) WriteBytes(folder + "/" + name, "II*");

  std::unique_ptr<FrameProcessor> frame = Start(*log);
  std::set<std::string> expected = kept;
  expected.insert("log.txt");
  EXPECT_EQ(Files(folder), expected) << "before any capture";
  Store(*frame, "t");
  frame->SaveFrame();
  expected.insert({"0.tif", "outputImageCount.txt"});
  EXPECT_EQ(Files(folder), expected);
}

// At the last number capture stops and says so; the counter never wraps to 0 or below.
TEST_F(FrameCaptureTest, CaptureStopsWhenNoNumberIsLeft) {
  struct Case {
    const char* counter;
    std::vector<std::string> files;
    int stored;  // frames stored before capture stops
  };
  // The last usable number is 2147483646, since the counter must still be able to hold the number
  // after it. The first case stores one frame there and then stops. In the third the counter says
  // 0, but the existing file pushes the next number to 2147483647, so nothing is stored.
  const Case cases[] = {{"2147483646", {}, 1}, {"2147483647", {}, 0}, {"0", {"2147483646.tif"}, 0}};
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.counter);
    std::unique_ptr<RunLog> caseLog = NewRun(scratch.Path() + "/last" + std::to_string(run++));
    const std::string caseFolder = caseLog->m_FolderName;
    WriteBytes(caseFolder + "/outputImageCount.txt", c.counter);
    for (const std::string& name : c.files) WriteBytes(caseFolder + "/" + name, "earlier");
    std::unique_ptr<FrameProcessor> frame = Start(*caseLog);
    ConsoleCapture console;
    // Three attempts although at most one can succeed: the stop message must appear once and not
    // for each later frame, as capture has switched itself off by then.
    for (int i = 0; i < 3; ++i) {
      Store(*frame, "t");
      frame->SaveFrame();
    }
    EXPECT_FALSE(frame->m_SaveFrames);
    EXPECT_EQ(console.Lines(), std::vector<std::string>{"Capture stopped: no frame number is left in " + caseFolder +
                                                        " (the last is 2147483646)"});
    EXPECT_EQ(frame->m_OutputImageCount, 2147483647);
    EXPECT_EQ(Records(caseFolder + "/log.txt").size(), static_cast<size_t>(c.stored));
    if (c.stored) {
      EXPECT_EQ(ReadFrame(caseFolder + "/2147483646.tif").components, 1u);
    }
    // A counter that wrapped around or started over would show up as a new 0.tif.
    EXPECT_EQ(Files(caseFolder).count("0.tif"), 0u);
  }
}

}  // namespace
