// The real viewer on DICOM files that used to hold it or play black: a cine loop whose JPEG-LS
// frames hold CharLS for seconds ends at once on SIGTERM or End, leaving the decode behind; an
// uncompressed file whose pixel data is shorter than its header promises is refused by name,
// with both sizes, through the start-up failure.
#include "support/ToolFixtures.h"
#include "support/Viewer.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <iostream>
#include <sstream>
#include <thread>

namespace {

using namespace e2e;
using namespace toolfixtures;

// Of /proc/<pid>/stat: the state letter and the flags (PF_EXITING, 0x4: the thread is ending).
bool MainThreadRuns(pid_t pid) {
  std::istringstream stat(ReadFile("/proc/" + std::to_string(pid) + "/stat"));
  std::string text = stat.str();
  const size_t name = text.rfind(')');
  if (name == std::string::npos) return false;
  std::istringstream fields(text.substr(name + 1));
  std::string state, ppid, group, session, tty, foreground;
  unsigned long flags = 0;
  if (!(fields >> state >> ppid >> group >> session >> tty >> foreground >> flags)) return false;
  return state != "Z" && state != "X" && !(flags & 0x4);
}

std::vector<std::string> ThreadNames(pid_t pid) {
  std::vector<std::string> names;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* folder = opendir(tasks.c_str())) {
    while (dirent* entry = readdir(folder))
      if (entry->d_name[0] != '.') names.push_back(ReadFile(tasks + "/" + entry->d_name + "/comm"));
    closedir(folder);
  }
  return names;
}

// The viewer's threads sampled from now until its main thread begins to end (the others are
// killed then): how many samples, and how many threads named name the first and the fewest had.
struct ThreadWatch {
  int samples = 0;
  long first = 0;
  long fewest = 0;
};
ThreadWatch WatchThreadsUntilExit(pid_t pid, const std::string& name) {
  ThreadWatch watch;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(static_cast<long>(kDeadlineSeconds));
  while (std::chrono::steady_clock::now() < deadline && MainThreadRuns(pid)) {
    const std::vector<std::string> names = ThreadNames(pid);
    if (!MainThreadRuns(pid)) break;  // read while it ended: not a sample
    const long named = std::count(names.begin(), names.end(), name + "\n");
    if (watch.samples++ == 0) watch.first = watch.fewest = named;
    watch.fewest = std::min(watch.fewest, named);
  }
  return watch;
}

// A cine loop of noise frames, 100 ms apart, whose frames 1 to 3 are one JPEG-LS stream cut short:
// CharLS holds each for seconds. Frame 1 is given up after 2 s and named; frame 2 is decoding when
// the viewer is told to end, and is still decoding (as is frame 1, left behind) when it has ended.
TEST(DicomViewerTest, ACineLoopWhoseFramesHoldTheDecoderEndsAtOnceOnSigtermOrEndLeavingTheDecodeBehind) {
  const struct {
    const char* name;
    bool key;
    int exitCode;
  } cases[] = {{"SIGTERM", false, 0}, {"End", true, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualDisplay display;
    TempFolder folder("dicom");
    const std::vector<std::vector<unsigned char>> noise = NoiseFrames(64, 48, 4);
    const std::string file = folder.path + "/held.dcm";
    ASSERT_TRUE(WriteNoiseJpegLs({noise[0], noise[2], noise[2], noise[2]}, 64, 48, file));
    std::string bytes = ReadFile(file);
    for (int k = 1; k <= 3; ++k) ASSERT_TRUE(CutJpegLsFrame(&bytes, k)) << k;
    WriteBytes(file, bytes);

    Viewer viewer(display.Name(), {{"QUILLON_SCANNER", "replay"}, {"QUILLON_REPLAY", file}}, folder.Make("work"));
    viewer.Start();
    ASSERT_TRUE(viewer.WaitForOutput("Replay source: frame 1 of " + file + " cannot be read (frame 1 cannot be decoded "
                                     "(JPEG-LS: its decoding took longer than 2 s; it is skipped from now on)); such "
                                     "frames are counted as rejected and skipped\n"))
        << viewer.Output() << viewer.Errors();
    // Told from beside the watch: the key goes through xdotool, which takes its time.
    const auto told = std::chrono::steady_clock::now();
    std::thread tell([&] {
      if (c.key)
        viewer.Key("End");
      else
        viewer.Signal(SIGTERM);
    });
    const ThreadWatch watch = WatchThreadsUntilExit(viewer.Pid(), "frame decode");
    tell.join();
    EXPECT_EQ(viewer.Exit(), c.exitCode) << viewer.Output() << viewer.Errors();
    std::cout << c.name << ": ended within "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - told).count()
              << " ms of being told; " << watch.first << " decodes running, " << watch.samples << " samples" << std::endl;
    // Decoding when told (frame 2, and frame 1 left behind), and no decode ended before the viewer
    // did: it waited for none.
    EXPECT_GE(watch.first, 1);
    EXPECT_EQ(watch.fewest, watch.first) << "a decode ended while the viewer waited for it";
    EXPECT_EQ(viewer.OutputLines().back(), "clean exit") << viewer.Output();
  }
}

// Uncompressed frames the pixel data cannot fill: the file is refused by name with both sizes,
// and the viewer ends through the start-up failure (no window, exit code 3).
TEST(DicomViewerTest, AnUncompressedFileShorterThanItsHeaderPromisesIsRefusedByNameWithBothSizes) {
  TempFolder folder("dicom");
  fixtures::DiscSequence sequence;
  const std::string plain = folder.path + "/plain.dcm";
  ASSERT_TRUE(WriteDiscDicom(sequence, plain));
  const struct {
    const char* name;
    const char* tags;
    const char* reason;
  } cases[] = {
      {"frames.dcm", "-m '(0028,0008)=5'", "its pixel data holds 12288 bytes, fewer than the 15360 of its 5 frames of 64 x 48 x 1 sample of 8 bits"},
      {"rows.dcm", "-m '(0028,0010)=49'", "its pixel data holds 12288 bytes, fewer than the 12544 of its 4 frames of 64 x 49 x 1 sample of 8 bits"},
      {"bits.dcm", "-m '(0028,0100)=16'", "its pixel data holds 12288 bytes, fewer than the 24576 of its 4 frames of 64 x 48 x 1 sample of 16 bits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = folder.path + "/" + c.name;
    ASSERT_TRUE(ModifiedCopy(plain, file, c.tags));
    Viewer viewer("", {{"QUILLON_SCANNER", "replay"}, {"QUILLON_REPLAY", file}, {"DISPLAY", ""}}, folder.Make(c.name + std::string(".work")));
    viewer.Start();
    EXPECT_EQ(viewer.Exit(), 3) << "a refused recording is a failed start";
    const std::vector<std::string> lines = viewer.OutputLines();
    ASSERT_EQ(lines.size(), 3u) << viewer.Output();
    EXPECT_EQ(lines[0], "Replay source: " + file + ": " + c.reason);
    EXPECT_EQ(lines[1], "m_TTAutomate.OpenTT2000() failed");
    EXPECT_EQ(lines[2], "clean exit");
  }
}

}  // namespace
