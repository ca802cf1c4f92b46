// Capture through the writer thread: the same files, numbers, records and counter as writing
// in the frame event; a full queue names the frames it could not take; failures reach the log
// and the accounting; nothing is left queued once WaitForCaptures returns.
#include "processing/FrameProcessor.h"
#include "base/FrameAccounting.h"
#include "base/RunLog.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

const int kColumns = 64, kRows = 32;

// One frame of kColumns x 2 kRows pixels (the second half is not stored); coloured or gray,
// different for every seed.
void Store(FrameProcessor& frame, const std::string& time, int seed, bool coloured) {
  frame.BeginFrame(time.c_str());
  for (int i = 0; i < kColumns * 2 * kRows; ++i) {
    const unsigned char v = static_cast<unsigned char>(i * 7 + seed * 13);
    if (coloured) frame.PutPixel(v, static_cast<unsigned char>(v + 1), static_cast<unsigned char>(v / 2));
    else frame.PutPixel(v, v, v);
  }
}

std::set<std::string> Files(const std::string& folder) {
  std::set<std::string> names;
  if (DIR* directory = opendir(folder.c_str())) {
    while (const dirent* entry = readdir(directory))
      if (entry->d_name[0] != '.') names.insert(entry->d_name);
    closedir(directory);
  }
  return names;
}

std::vector<std::string> Records(const std::string& logFile) {
  std::vector<std::string> records;
  for (const std::string& line : ConsoleCapture::SplitLines(FileText(logFile)))
    if (line.compare(24, 9, "capture: ") != 0) records.push_back(line.substr(24));  // the state records: own test
  return records;
}

// A run folder with its log and a frame processor capturing into it.
struct CaptureRun {
  explicit CaptureRun(const std::string& root, bool writerThread) {
    mkdir(root.c_str(), 0755);
    const char* previous = getenv("QUILLON_RUN_ROOT");
    const std::string kept = previous ? previous : "";
    setenv("QUILLON_RUN_ROOT", (root + "/").c_str(), 1);
    log.reset(new RunLog);
    if (previous) setenv("QUILLON_RUN_ROOT", kept.c_str(), 1); else unsetenv("QUILLON_RUN_ROOT");
    frame.reset(new FrameProcessor(kColumns, kRows));
    frame->SetRunLog(log.get());
    if (writerThread) frame->StartCaptureWriter();
    frame->m_SaveFrames = true;
  }
  std::string Folder() const { return log->m_FolderName; }
  std::unique_ptr<RunLog> log;
  std::unique_ptr<FrameProcessor> frame;
};

TEST(CaptureWriterTest, StoresWhatTheFrameEventWouldHaveStored) {
  ScratchFolder scratch;
  CaptureRun direct(scratch.Path() + "/direct", false), threaded(scratch.Path() + "/threaded", true);
  for (CaptureRun* run : {&direct, &threaded}) {
    for (int k = 0; k < 12; ++k) {
      Store(*run->frame, "t" + std::to_string(k), k, k % 3 == 0);
      run->frame->SaveFrame();
      run->frame->WaitForCaptures();  // a frame period is longer than a write
    }
  }
  const std::set<std::string> files = Files(threaded.Folder());
  EXPECT_EQ(files, Files(direct.Folder()));
  EXPECT_EQ(files.size(), 14u);  // 0.tif .. 11.tif, log.txt, outputImageCount.txt
  for (const std::string& name : files) {
    if (name == "log.txt") continue;
    EXPECT_TRUE(FileText(threaded.Folder() + "/" + name) == FileText(direct.Folder() + "/" + name)) << name;
  }
  EXPECT_EQ(FileText(threaded.Folder() + "/outputImageCount.txt"), "12");
  EXPECT_EQ(threaded.frame->m_OutputImageCount, 12);
  // The same records, each naming its own run's folder.
  std::vector<std::string> expected;
  for (std::string record : Records(direct.Folder() + "/log.txt"))
    expected.push_back(record.replace(record.find(direct.Folder()), direct.Folder().size(), threaded.Folder()));
  EXPECT_EQ(Records(threaded.Folder() + "/log.txt"), expected);
}

TEST(CaptureWriterTest, AFullQueueNamesEachFrameItCouldNotTake) {
  ScratchFolder scratch;
  CaptureRun run(scratch.Path() + "/run", true);
  const FrameAccounting::Totals before = frameAccounting.Snapshot();
  const int frames = 200;  // queued far faster than a disk writes them
  ErrorCapture errors;
  for (int k = 0; k < frames; ++k) {
    Store(*run.frame, "t", k, true);
    run.frame->SaveFrame();
  }
  run.frame->WaitForCaptures();
  const FrameAccounting::Totals after = frameAccounting.Snapshot();

  // Every frame is either a file or a record saying it was not stored; none both, none neither.
  std::set<std::string> notQueued;
  int writing = 0;
  for (const std::string& record : Records(run.Folder() + "/log.txt")) {
    if (record.rfind("writing ", 0) == 0) ++writing;
    const size_t reason = record.find(" not stored: the capture queue is full");
    if (reason != std::string::npos) notQueued.insert(record.substr(0, reason));
  }
  EXPECT_EQ(writing, frames);
  EXPECT_FALSE(notQueued.empty());
  const std::set<std::string> files = Files(run.Folder());
  int stored = 0;
  for (int k = 0; k < frames; ++k) {
    const std::string name = std::to_string(k) + ".tif";
    const bool file = files.count(name) > 0;
    stored += file;
    EXPECT_NE(file, notQueued.count(run.Folder() + "/" + name) > 0) << name;
  }
  EXPECT_EQ(after.captured - before.captured, stored);
  EXPECT_EQ(after.captureFailed - before.captureFailed, frames - stored);
  EXPECT_NE(errors.Text().find("the capture queue is full"), std::string::npos);
  EXPECT_EQ(FileText(run.Folder() + "/outputImageCount.txt"), std::to_string(frames));
}

TEST(CaptureWriterTest, AWriteThatFailsOnTheWriterThreadIsLoggedAndCounted) {
  ScratchFolder scratch;
  CaptureRun run(scratch.Path() + "/run", true);
  const FrameAccounting::Totals before = frameAccounting.Snapshot();
  Store(*run.frame, "t", 1, true);
  ErrorCapture errors;
  const std::string gone = scratch.Path() + "/gone";
  run.frame->m_OutputFolder = gone.c_str();
  run.frame->SaveFrame();
  run.frame->WaitForCaptures();
  run.frame->m_OutputFolder = run.log->m_FolderName.c_str();
  Store(*run.frame, "u", 2, false);
  run.frame->SaveFrame();
  run.frame->WaitForCaptures();
  const FrameAccounting::Totals after = frameAccounting.Snapshot();

  EXPECT_EQ(errors.Text().rfind("Capture failed: ", 0), 0u) << errors.Text();
  EXPECT_EQ(errors.Text().find("ExceptionObject"), std::string::npos) << errors.Text();
  const std::vector<std::string> records = Records(run.Folder() + "/log.txt");
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], "writing " + gone + "/0.tif acquired at t");
  EXPECT_EQ(records[1].rfind(gone + "/0.tif not stored: ", 0), 0u) << records[1];
  // The failed number is not given again.
  EXPECT_EQ(records[2], "writing " + run.Folder() + "/1.tif acquired at u");
  EXPECT_EQ(Files(run.Folder()), (std::set<std::string>{"1.tif", "log.txt", "outputImageCount.txt"}));
  EXPECT_EQ(after.captured - before.captured, 1);
  EXPECT_EQ(after.captureFailed - before.captureFailed, 1);
}

// A reader of the counter file while the writer keeps replacing it (another viewer starting in
// the folder) always finds it, whole, and never going back; once WaitForCaptures returns, no
// scratch file of the counter is left beside it.
TEST(CaptureWriterTest, TheCounterFileIsWholeAtEveryMoment) {
  ScratchFolder scratch;
  CaptureRun run(scratch.Path() + "/run", true);
  const std::string counter = run.Folder() + "/outputImageCount.txt";
  const int frames = 40;
  std::atomic<bool> done{false};
  std::vector<std::string> faults;
  int reads = 0;
  std::thread reader([&] {
    int last = 0;
    while (!done) {
      char text[32];
      const int file = open(counter.c_str(), O_RDONLY);
      if (file < 0) {
        if (last > 0) faults.push_back("missing after " + std::to_string(last));
        continue;
      }
      const ssize_t size = read(file, text, sizeof text - 1);
      close(file);
      text[std::max<ssize_t>(size, 0)] = '\0';
      const int count = atoi(text);
      if (size <= 0 || count < last || count > frames || std::to_string(count) != text) faults.push_back(text);
      last = std::max(last, count);
      ++reads;
    }
  });
  for (int k = 0; k < frames; ++k) {
    const FrameAccounting::Totals before = frameAccounting.Snapshot();
    Store(*run.frame, "t", k, k % 2 == 0);
    run.frame->SaveFrame();
    // One frame at a time, as frames come from a source: the writer is never behind.
    for (FrameAccounting::Totals now = before; now.captured + now.captureFailed == before.captured + before.captureFailed;
         now = frameAccounting.Snapshot())
      std::this_thread::yield();
  }
  run.frame->WaitForCaptures();
  done = true;
  reader.join();
  EXPECT_GT(reads, 0);
  EXPECT_TRUE(faults.empty()) << faults.size() << " bad reads, the first: " << faults.front();
  EXPECT_EQ(FileText(counter), std::to_string(frames));
  std::set<std::string> expected = {"log.txt", "outputImageCount.txt"};
  for (int k = 0; k < frames; ++k) expected.insert(std::to_string(k) + ".tif");
  EXPECT_EQ(Files(run.Folder()), expected);
}

// A full disk fails every frame for the same reason: one console line per reason, the rest
// counted, and at the end how many failed for each.
TEST(CaptureWriterTest, FailuresAreSaidOncePerReasonAndCounted) {
  CaptureFailures failures;
  ErrorCapture errors;
  for (int k = 0; k < 500; ++k) failures.Add(k % 5 == 4 ? "the capture queue is full" : "No space left on device");
  EXPECT_EQ(errors.Text(),
            "Capture failed: No space left on device (later failures for this reason are only counted)\n"
            "Capture failed: the capture queue is full (later failures for this reason are only counted)\n");
  EXPECT_EQ(failures.Lines(), (std::vector<std::string>{"Captures failed: 400 (No space left on device)",
                                                        "Captures failed: 100 (the capture queue is full)"}));
  // Reasons that name something new each time are bounded.
  CaptureFailures many;
  for (int k = 0; k < 100; ++k) many.Add("reason " + std::to_string(k));
  const std::vector<std::string> lines = many.Lines();
  ASSERT_EQ(lines.size(), 33u);
  EXPECT_EQ(lines.back(), "Captures failed: 68 (other reasons)");
}

}  // namespace
