// The real viewer on the replay source: a moving disc in every recorded layout shows where the
// geometry rule puts it; captures of a looping replay carry increasing times of the log's clock
// and, exported with quillon_export and replayed, give every frame with the same timing; a
// one-pass replay shows frame 0 first; bad recordings end
// through the start-up failure; a long recording plays with memory that does not grow; a DICOM
// palette colour cine loop plays in its own colours with its ultrasound region's spacing through
// to the capture and the export; a video file plays as ffmpeg decodes it.
#include "support/SequenceFixtures.h"
#include "support/ToolFixtures.h"
#include "support/Truth.h"
#include "support/Viewer.h"

#include <gtest/gtest.h>

#include <itkImageFileReader.h>
#include <itkRGBPixel.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <functional>
#include <regex>
#include <set>

namespace {

using namespace e2e;
using fixtures::DiscSequence;
using fixtures::Layout;

// Where the geometry rule puts image point (x, y) of a 64 x 48 image (scale 8, from frame row 0,
// the image's 512 columns across the display): frame row and display column.
int RowOf(double y) { return static_cast<int>(std::lround((y + 0.5) * 8 - 0.5)); }
int ColumnOf(double x) { return static_cast<int>(std::lround((x + 0.5) * 8 - 0.5)); }

double Mean(const Screenshot& shot, int x, int y, int half) {
  double sum = 0;
  int n = 0;
  for (int dy = -half; dy <= half; ++dy)
    for (int dx = -half; dx <= half; ++dx, ++n) {
      const Rgb p = shot.At(x + dx, y + dy);
      sum += (p.r + p.g + p.b) / 3.0;
    }
  return sum / n;
}

// The disc of frame k, on the screen.
int DiscX(const DiscSequence& s, int k) { return ScreenX(RowOf(s.CentreY(k))); }
int DiscY(const DiscSequence& s, int k) { return ScreenY(ColumnOf(s.CentreX(k))); }

// Each layout is a case of its own: twelve viewers one after another outlast one test's time
// limit on a loaded machine (about 14 s each beside 8 CPU hogs).
enum class Plus { kNone, kIgsMha, kOneFrame, kIgsNrrd, kColourNrrd };

struct LayoutCase {
  const char* name;
  Layout layout;
  const char* file;
  int components;
  Plus plus;  // written as PLUS writes it instead of in layout
};

// Named by its name in test lists (not by its bytes).
void PrintTo(const LayoutCase& c, std::ostream* out) { *out << c.name; }

// As PLUS writes them: .igs.mha with MFA, zlib, times and transform keys; a one-frame NDims 2
// file; .igs.nrrd with MFA, gz and Status keys; a colour NRRD with MFA.
fixtures::PlusFile PlusFileOf(Plus plus) {
  fixtures::PlusFile file;
  file.flat = plus == Plus::kOneFrame;
  file.nrrd = plus == Plus::kIgsNrrd || plus == Plus::kColourNrrd;
  file.compressed = plus != Plus::kColourNrrd;
  return file;
}

const LayoutCase kLayoutCases[] = {
    {"MhaRawGray", Layout::kMhaRaw, "disc.mha", 1, Plus::kNone},
    {"MhaZlibRgb", Layout::kMhaZlib, "disc.mha", 3, Plus::kNone},
    {"MhdRawGray", Layout::kMhdRaw, "disc.mhd", 1, Plus::kNone},
    {"PlusNrrdRgb", Layout::kPlusNrrd, "disc.nrrd", 3, Plus::kNone},
    {"PlusNrrdGzipGray", Layout::kPlusNrrdGzip, "disc.nrrd", 1, Plus::kNone},
    {"SlicerSeqNrrdGray", Layout::kSlicerSeqNrrd, "disc.seq.nrrd", 1, Plus::kNone},
    {"SlicerSeqNrrdGzipRgb", Layout::kSlicerSeqNrrdGzip, "disc.seq.nrrd", 3, Plus::kNone},
    {"NhdrGray", Layout::kNhdr, "disc.nhdr", 1, Plus::kNone},
    {"IgsMhaGray", Layout::kMhaZlib, "disc.igs.mha", 1, Plus::kIgsMha},
    {"OneFrameIgsMhaGray", Layout::kMhaZlib, "still.igs.mha", 1, Plus::kOneFrame},
    {"IgsNrrdGray", Layout::kMhaZlib, "disc.igs.nrrd", 1, Plus::kIgsNrrd},
    {"ColourIgsNrrdRgb", Layout::kMhaZlib, "colour.igs.nrrd", 3, Plus::kColourNrrd},
};

class ReplayLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(ReplayLayoutTest, ShowsItsDiscWhereTheGeometryRulePutsIt) {
  const LayoutCase& c = GetParam();
  VirtualDisplay display;
  DiscSequence sequence;
  sequence.components = c.components;
  sequence.seconds = {0.0, 0.3, 0.6, 0.9};
  TempFolder folder;
  const std::string file = folder.path + "/" + c.file;
  if (c.plus != Plus::kNone)
    fixtures::WritePlus(sequence, PlusFileOf(c.plus), file);
  else
    fixtures::Write(sequence, c.layout, file);
  const int last = c.plus == Plus::kOneFrame ? 0 : 3;  // the frame that stays
  Viewer viewer(display.Name(), {{"QUILLON_SCANNER", "replay"}, {"QUILLON_REPLAY", file}, {"QUILLON_REPLAY_LOOP", "0"}},
                folder.Make("work"));
  viewer.Start();
  ASSERT_TRUE(viewer.WaitForOutput("Exam Name")) << viewer.Output() << viewer.Errors();
  // Without a loop the last frame stays: its disc, and none of the earlier ones, dimmed to
  // half brightness once the recording has ended.
  const std::string missing = viewer.WaitForScreen([&](const Screenshot& shot) -> std::string {
    if (shot.width != 1024) return "the screen";
    const Rgb centre = shot.At(DiscX(sequence, last), DiscY(sequence, last));
    const bool shown = c.components == 1 ? centre.Near(128, 128, 128, 20) : centre.Near(128, 0, 0, 20);
    return shown ? "" : "the last disc, dimmed";
  });
  EXPECT_EQ(missing, "");
  const Screenshot shot = viewer.Capture();
  ASSERT_EQ(shot.width, 1024);
  for (int k = 0; k < 4; ++k) {
    const Rgb centre = shot.At(DiscX(sequence, k), DiscY(sequence, k));
    // The last disc white or red, the background black or dark blue, all at half brightness.
    const Rgb expected = k == last ? (c.components == 1 ? Rgb{128, 128, 128} : Rgb{128, 0, 0})
                                : (c.components == 1 ? Rgb{0, 0, 0} : Rgb{0, 0, 30});
    EXPECT_TRUE(centre.Near(expected.r, expected.g, expected.b, 30)) << k;
  }
  // Below the image's 384 frame rows (left of screen x 640) the picture is black.
  EXPECT_LT(Mean(shot, 500, 384, 10), 10);
  viewer.Signal(SIGTERM);
  EXPECT_EQ(viewer.Exit(), 0);
  std::vector<std::string> lines = viewer.OutputLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[lines.size() - 2],
                               std::regex(last ? "Replay source: 4 frames, [0-3] dropped, loop 1"
                                               : "Replay source: 1 frames, 0 dropped, loop 1")))
      << viewer.Output();
  EXPECT_EQ(lines.back(), "clean exit");
}

INSTANTIATE_TEST_SUITE_P(EveryLayout, ReplayLayoutTest, ::testing::ValuesIn(kLayoutCases),
                         [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

struct CaptureRecord {
  std::string file;
  std::string acquired;
  double stamp;  // seconds of the record's time stamp within its day
};

std::vector<CaptureRecord> CaptureRecords(const std::string& runFolder) {
  std::vector<CaptureRecord> records;
  const std::regex record("[0-9/]+ ([0-9]+):([0-9]+):([0-9]+):([0-9]+) writing (.*) acquired at (.*)");
  for (const std::string& line : Lines(ReadFile(runFolder + "/log.txt"))) {
    std::smatch m;
    if (!std::regex_match(line, m, record)) continue;
    records.push_back({m[5], m[6], std::stoi(m[1]) * 3600.0 + std::stoi(m[2]) * 60 + std::stoi(m[3]) + std::stoi(m[4]) / 1000.0});
  }
  return records;
}

double SecondsOfDay(const std::string& text) {
  return std::stoi(text.substr(0, 2)) * 3600.0 + std::stoi(text.substr(3, 2)) * 60 + std::stod(text.substr(6));
}

using RgbImage = itk::Image<itk::RGBPixel<unsigned char>, 2>;
RgbImage::Pointer ReadCapture(const std::string& path) {
  auto reader = itk::ImageFileReader<RgbImage>::New();
  reader->SetFileName(path);
  reader->Update();
  return reader->GetOutput();
}

// Replays file (QUILLON_REPLAY_LOOP loop) with capture on until done(capture records) holds; the
// run folder.
std::string CaptureReplay(const std::string& display, const std::string& file, const std::string& work,
                          const std::string& loop, const std::function<bool(const std::vector<CaptureRecord>&)>& done) {
  Viewer viewer(display, {{"QUILLON_SCANNER", "replay"}, {"QUILLON_REPLAY", file}, {"QUILLON_REPLAY_LOOP", loop}}, work);
  viewer.Start();
  EXPECT_TRUE(viewer.WaitForOutput("Exam Name")) << viewer.Output() << viewer.Errors();
  EXPECT_TRUE(Eventually([&] { return viewer.WindowFullScreen(); }));
  viewer.Key("o");
  EXPECT_TRUE(Eventually([&] { return done(CaptureRecords(viewer.RunFolder())); }))
      << ReadFile(viewer.RunFolder() + "/log.txt");
  const std::string runFolder = viewer.RunFolder();
  viewer.Key("o");
  viewer.Signal(SIGTERM);
  EXPECT_EQ(viewer.Exit(), 0);
  return runFolder;
}

// Milliseconds from one "hh:mm:ss.mmm" to a later one (across a midnight).
long MillisecondsBetween(const std::string& first, const std::string& later) {
  const long ms = std::lround((SecondsOfDay(later) - SecondsOfDay(first)) * 1000);
  return (ms % 86400000 + 86400000) % 86400000;
}

// Which disc (frame) of the RGB sequence a capture holds, -1 for none or several.
int FrameOfCapture(const DiscSequence& s, const std::string& file) {
  RgbImage::Pointer image = ReadCapture(file);
  int found = -1;
  for (int k = 0; k < s.Frames(); ++k) {
    itk::Index<2> at = {{ColumnOf(s.CentreX(k)), RowOf(s.CentreY(k))}};
    const itk::RGBPixel<unsigned char> p = image->GetPixel(at);
    if (p[0] == 255 && p[2] == 0) found = found < 0 ? k : -2;
  }
  return found < 0 ? -1 : found;
}

// A looping replay captured across two passes: acquisition times are times of the log's clock
// that only increase (each pass continues after the last), their differences the recorded ones;
// the export keeps them increasing, and replaying the export shows every exported frame.
TEST(ReplayViewerTest, ALoopingReplayCapturedAcrossPassesExportsIncreasingTimesAndItsReplayShowsEveryFrame) {
  VirtualDisplay display;
  TempFolder folder;
  const std::string work = folder.path;
  folder.Make("first");
  folder.Make("second");
  DiscSequence sequence;
  sequence.components = 3;
  sequence.seconds = {100.0, 101.2, 102.4, 103.6};
  fixtures::Write(sequence, Layout::kMhaRaw, work + "/disc.mha");

  // A pass is 4.8 s (3.6 recorded, then the mean period of 1.2): captures over 6 s cross a pass.
  const std::string firstRun = CaptureReplay(display.Name(), work + "/disc.mha", work + "/first", "1",
                                             [&](const std::vector<CaptureRecord>& records) {
                                               return records.size() >= 2 &&
                                                      MillisecondsBetween(records.front().acquired, records.back().acquired) >= 6000;
                                             });
  const std::vector<CaptureRecord> records = CaptureRecords(firstRun);
  std::vector<CaptureRecord> kept;  // the captures stored, in order
  std::vector<int> frames;          // the disc each holds
  for (const CaptureRecord& r : records) {
    if (!e2e::Exists(r.file)) continue;
    kept.push_back(r);
    frames.push_back(FrameOfCapture(sequence, r.file));
    ASSERT_GE(frames.back(), 0) << r.file;
  }
  ASSERT_GE(kept.size(), 5u) << ReadFile(firstRun + "/log.txt");
  for (size_t i = 1; i < kept.size(); ++i) {
    SCOPED_TRACE(kept[i - 1].acquired + " -> " + kept[i].acquired);
    const long step = MillisecondsBetween(kept[i - 1].acquired, kept[i].acquired);
    EXPECT_GT(step, 0) << "times increase";
    EXPECT_LT(step, 10000);
    // Whole recorded periods that lead from the one disc to the other.
    EXPECT_EQ(step % 1200, 0);
    EXPECT_EQ((frames[i - 1] + step / 1200) % 4, frames[i]);
  }
  std::cout << "captured:";
  for (size_t i = 0; i < kept.size(); ++i) std::cout << " " << kept[i].acquired << " (frame " << frames[i] << ")";
  std::cout << std::endl;

  // The export: its times strictly increase.
  const std::string exported = work + "/capture.seq.nrrd";
  const std::string said = Shell(std::string(QUILLON_EXPORT_BINARY) + " '" + firstRun + "' '" + exported + "' 2>&1");
  ASSERT_TRUE(e2e::Exists(exported)) << said;
  EXPECT_NE(said.find("quillon_export: wrote "), std::string::npos) << said;
  std::vector<double> times;
  const std::regex timestamp("Seq_Frame[0-9]+_Timestamp:=(.*)");
  for (const std::string& line : Lines(ReadFile(exported))) {
    std::smatch m;
    if (line.empty()) break;  // the end of the header
    if (std::regex_match(line, m, timestamp)) times.push_back(std::stod(m[1]));
  }
  ASSERT_EQ(times.size(), kept.size());
  std::cout << "exported times:";
  for (double t : times) std::cout << " " << t;
  std::cout << std::endl;
  for (size_t i = 1; i < times.size(); ++i) EXPECT_GT(times[i], times[i - 1]) << i;

  // Replayed once and captured from a key pressed when the window is up (frame 0 is taken by
  // then): exported frames in order, as far apart as exported, up to the last one (which stays).
  // The viewer may drop frames on a loaded machine, so the captures are some of the exported
  // frames: the first capture is placed on the earliest exported frame after frame 0 from which
  // every capture lies on an exported frame by its time and holds that frame's disc.
  std::vector<long> placed;  // the exported frame of each replayed capture
  std::vector<CaptureRecord> replayed;
  const auto place = [&](const std::vector<CaptureRecord>& records) {
    replayed.clear();
    for (const CaptureRecord& r : records)
      if (e2e::Exists(r.file)) replayed.push_back(r);
    std::vector<int> discs;
    for (const CaptureRecord& r : replayed) discs.push_back(FrameOfCapture(sequence, r.file));
    for (size_t first = 1; first < times.size() && !replayed.empty(); ++first) {
      placed.assign(1, static_cast<long>(first));
      for (size_t i = 1, j = first + 1; i < replayed.size() && j < times.size(); ++j)
        if (std::lround((times[j] - times[first]) * 1000) == MillisecondsBetween(replayed[0].acquired, replayed[i].acquired)) {
          placed.push_back(static_cast<long>(j));
          ++i;
        }
      bool held = placed.size() == replayed.size();
      for (size_t i = 0; held && i < placed.size(); ++i) held = discs[i] == frames[placed[i]];
      if (held) return placed.back() + 1 == static_cast<long>(times.size());
    }
    placed.clear();
    return false;
  };
  const std::string secondRun = CaptureReplay(display.Name(), exported, work + "/second", "0", place);
  ASSERT_TRUE(place(CaptureRecords(secondRun))) << ReadFile(secondRun + "/log.txt");
  ASSERT_GE(replayed.size(), 2u) << ReadFile(secondRun + "/log.txt");
  std::cout << "replayed exported frames:";
  for (long j : placed) std::cout << " " << j;
  std::cout << " of " << times.size() << std::endl;
}

// Without a loop the replay waits for the viewer: frame 0 is the first picture on the screen.
TEST(ReplayViewerTest, AOnePassReplayShowsFrameZeroFirst) {
  VirtualDisplay display;
  TempFolder folder;
  DiscSequence sequence;
  // Frame 0 is held for 30 s from the viewer's first frame on (a gap the replay keeps as it is),
  // so that a loaded machine cannot miss it on the screen; a replay that lost it shows frame 1.
  // A quarter second after a frame the stale-picture watchdog dims it: a disc is lit at either
  // brightness.
  sequence.seconds = {0.0, 30.0, 30.3, 30.6};
  const std::string file = folder.path + "/once.mha";
  fixtures::Write(sequence, Layout::kMhaZlib, file);
  Viewer viewer(display.Name(),
                {{"QUILLON_SCANNER", "replay"}, {"QUILLON_REPLAY", file}, {"QUILLON_REPLAY_LOOP", "0"},
                 {"QUILLON_REPLAY_MAX_GAP", "60"}},
                folder.Make("work"));
  viewer.Start();
  ASSERT_TRUE(viewer.WaitForOutput("Exam Name")) << viewer.Output() << viewer.Errors();
  bool later = false;
  const std::string missing = viewer.WaitForScreen([&](const Screenshot& shot) -> std::string {
    if (shot.width != 1024) return "the screen";
    const auto lit = [&](int k) {
      const Rgb centre = shot.At(DiscX(sequence, k), DiscY(sequence, k));
      return centre.Near(255, 255, 255, 30) || centre.Near(128, 128, 128, 30);
    };
    if (lit(1)) later = true;
    return lit(0) ? "" : "the disc of frame 0";
  });
  EXPECT_EQ(missing, "");
  EXPECT_FALSE(later) << "a later frame came first";
  viewer.Signal(SIGTERM);
  EXPECT_EQ(viewer.Exit(), 0);
}

TEST(ReplayViewerTest, ABadRecordingEndsThroughTheStartupFailureWithoutAWindow) {
  TempFolder folder;
  const std::string file = folder.path + "/old.seq.nrrd";
  fixtures::Write(DiscSequence{}, Layout::kListFirst, file);
  Viewer viewer("", {{"QUILLON_SCANNER", "replay"}, {"QUILLON_REPLAY", file}, {"DISPLAY", ""}}, folder.Make("work"));
  viewer.Start();
  EXPECT_EQ(viewer.Exit(), 3) << "a refused recording is a failed start";
  std::vector<std::string> lines = viewer.OutputLines();
  ASSERT_EQ(lines.size(), 3u) << viewer.Output();
  EXPECT_EQ(lines[0].rfind("Replay source: " + file + ": its frame axis comes before its image axes", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "m_TTAutomate.OpenTT2000() failed");
  EXPECT_EQ(lines[2], "clean exit");
}

// The export is a tool of its own: its usage, and no run folder or log made in its working folder.
TEST(ReplayViewerTest, ExportTellsItsUsageAndMakesNoRunFolder) {
  TempFolder folder;
  // Without QUILLON_RUN_ROOT a run folder would be made in the working folder.
  const std::string in = "cd '" + folder.path + "' && env -u QUILLON_RUN_ROOT ";
  EXPECT_NE(Shell(in + QUILLON_EXPORT_BINARY + " --help").find("usage: quillon_export <run folder> <output file>"),
            std::string::npos);
  EXPECT_NE(system((in + QUILLON_EXPORT_BINARY + " onlyone 2>/dev/null").c_str()), 0);
  EXPECT_NE(system((in + QUILLON_EXPORT_BINARY + " missing out.mha 2>/dev/null").c_str()), 0);
  EXPECT_EQ(Shell("ls -A '" + folder.path + "'"), "") << "nothing made in the working folder";
}

// Resident memory of a process in kB, and the bytes it has read so far.
long StatusField(pid_t pid, const std::string& file, const std::string& name) {
  for (const std::string& line : Lines(ReadFile("/proc/" + std::to_string(pid) + "/" + file)))
    if (line.rfind(name, 0) == 0) return std::stol(line.substr(name.size()));
  return -1;
}

TEST(ReplayViewerTest, ALongRecordingPlaysWithMemoryThatDoesNotGrowWithIt) {
  VirtualDisplay display;
  TempFolder folder;
  // 2000 frames of 640 x 480 (614 MB), 4 ms apart.
  const int frames = 2000, width = 640, height = 480;
  const std::string file = folder.path + "/long.mha";
  {
    std::string header = "ObjectType = Image\nNDims = 3\nBinaryData = True\nCompressedData = False\nDimSize = 640 480 2000\n"
                         "ElementNumberOfChannels = 1\nElementType = MET_UCHAR\n";
    for (int k = 0; k < frames; ++k) {
      char line[64];
      snprintf(line, sizeof line, "Seq_Frame%04d_Timestamp = %.3f\n", k, k * 0.004);
      header += line;
    }
    header += "ElementDataFile = LOCAL\n";
    std::ofstream out(file, std::ios::binary);
    out << header;
    std::vector<char> frame(static_cast<size_t>(width) * height);
    for (int k = 0; k < frames; ++k) {
      for (size_t i = 0; i < frame.size(); i += 97) frame[i] = static_cast<char>(k + i);
      out.write(frame.data(), static_cast<std::streamsize>(frame.size()));
    }
    ASSERT_TRUE(out.good());
  }
  const long dataBytes = static_cast<long>(frames) * width * height;
  Viewer viewer(display.Name(), {{"QUILLON_SCANNER", "replay"}, {"QUILLON_REPLAY", file}, {"QUILLON_REPLAY_LOOP", "0"}},
                folder.Make("work"));
  viewer.Start();
  ASSERT_TRUE(viewer.WaitForOutput("Exam Name")) << viewer.Output() << viewer.Errors();
  // Progress is what the viewer has read (the file's frames are nearly all of it); memory is
  // sampled all the way through. The display settles within the first fifth of the file (measured
  // here: about 100 MB by 20 %, flat from there to the end).
  const long atStart = StatusField(viewer.Pid(), "status", "VmRSS:");
  long early = -1, peak = 0, read = 0, rss = 1;
  Eventually(
      [&] {
        read = StatusField(viewer.Pid(), "io", "rchar: ");
        rss = StatusField(viewer.Pid(), "status", "VmRSS:");
        if (early < 0 && read > dataBytes / 4) early = rss;
        if (early >= 0) peak = std::max(peak, rss);

        return read >= dataBytes || rss <= 0;
      },
      180);
  ASSERT_GT(rss, 0) << viewer.Output();
  ASSERT_GE(read, dataBytes) << "the replay did not get through the file";
  ASSERT_GT(early, 0);
  std::cout << "VmRSS at the first frame " << atStart << " kB, after a quarter of the file " << early
            << " kB, largest after that " << peak << " kB" << std::endl;
  EXPECT_LT(peak - early, 16 * 1024) << "resident memory grew with the file";
  viewer.Signal(SIGTERM);
  EXPECT_EQ(viewer.Exit(), 0);
  EXPECT_NE(viewer.Output().find("Replay source: "), std::string::npos);
}

// A PALETTE COLOR cine loop in RLE, as scanners store them, with Frame Time and an ultrasound
// region in cm: each frame's disc in the file's colours, the region's spacing said and carried
// into the captures and the export.
TEST(ReplayViewerTest, ADicomPaletteCineLoopPlaysInItsColoursWithItsRegionSpacingThroughToTheExport) {
  VirtualDisplay display;
  TempFolder folder;
  DiscSequence sequence;
  const std::string plain = folder.path + "/plain.dcm", file = folder.path + "/loop.dcm";
  ASSERT_TRUE(toolfixtures::WriteDiscDicom(sequence, plain));
  ASSERT_TRUE(toolfixtures::MakePalette(plain));
  const std::string region = "-i '(0018,6011)[0].(0018,";
  std::string said;
  ASSERT_TRUE(toolfixtures::RunTool("dcmodify -nb -i '(0018,1063)=100' " + region + "6012)=1' " + region + "6014)=1' " + region +
                                        "6018)=0' " + region + "601a)=0' " + region + "601c)=63' " + region + "601e)=47' " +
                                        region + "6024)=3' " + region + "6026)=3' " + region + "602c)=0.025' " + region +
                                        "602e)=0.02' '" + plain + "' && dcmcrle '" + plain + "' '" + file + "'",
                                    &said))
      << said;
  Viewer viewer(display.Name(), {{"QUILLON_SCANNER", "replay"}, {"QUILLON_REPLAY", file}, {"QUILLON_REPLAY_LOOP", "1"}},
                folder.Make("work"));
  viewer.Start();
  ASSERT_TRUE(viewer.WaitForOutput("Exam Name")) << viewer.Output() << viewer.Errors();
  // 16 x 9.6 mm at its true aspect: 0.03125 mm square buffer pixels, 8 columns and 6.4 rows per
  // image pixel.
  const auto row = [](double y) { return static_cast<int>(std::lround((y + 0.5) * 6.4 - 0.5)); };
  // Index 255 (the disc) is red 255, green 0, blue 254 in the file's palette; index 0 green.
  bool seen[4] = {false, false, false, false};
  const std::string missing = viewer.WaitForScreen([&](const Screenshot& shot) -> std::string {
    if (shot.width != 1024) return "the screen";
    if (!shot.At(ScreenX(row(44)), ScreenY(ColumnOf(60))).Near(0, 255, 0, 30)) return "the green background";
    for (int k = 0; k < 4; ++k)
      if (shot.At(ScreenX(row(sequence.CentreY(k))), DiscY(sequence, k)).Near(255, 0, 254, 30)) seen[k] = true;
    return seen[0] && seen[1] && seen[2] && seen[3] ? "" : "the disc of every frame";
  });
  EXPECT_EQ(missing, "") << seen[0] << seen[1] << seen[2] << seen[3];
  const std::string output = viewer.Output();
  EXPECT_NE(output.find("Replay source: playing " + file + " (DICOM Ultrasound Multi-frame Image Storage, RLE lossless, 4 "
                        "frames of 64 x 48 PALETTE COLOR, 100 ms per frame, spacing 0.25 x 0.2 mm (ultrasound region 1))"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("Replay source: spacing 0.25 x 0.2 mm, shown at 0.03125 x 0.03125 mm per buffer pixel\n"),
            std::string::npos)
      << output;

  ASSERT_TRUE(Eventually([&] { return viewer.WindowFullScreen(); }));
  viewer.Key("o");
  const std::string run = viewer.RunFolder();
  ASSERT_TRUE(Eventually([&] { return e2e::Exists(run + "/2.tif"); })) << viewer.Output();
  viewer.Key("o");
  viewer.Signal(SIGTERM);
  EXPECT_EQ(viewer.Exit(), 0);
  const std::vector<std::string> lines = viewer.OutputLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[lines.size() - 2], std::regex("Replay source: [0-9]+ frames, [0-9]+ dropped, loop [0-9]+")))
      << viewer.Output();
  EXPECT_EQ(lines.back(), "clean exit");
  const std::string log = ReadFile(run + "/log.txt");
  EXPECT_NE(log.find(" capture: 0.03125 x 0.03125 mm per pixel\n"), std::string::npos) << log;
  // A capture holds one frame's disc in the palette's colours on the green background.
  RgbImage::Pointer capture = ReadCapture(run + "/0.tif");
  int discs = 0;
  for (int k = 0; k < 4; ++k) {
    const itk::RGBPixel<unsigned char> p = capture->GetPixel({{ColumnOf(sequence.CentreX(k)), row(sequence.CentreY(k))}});
    if (p[0] == 255 && p[1] == 0 && p[2] == 254) ++discs;
  }
  EXPECT_EQ(discs, 1);
  const itk::RGBPixel<unsigned char> background = capture->GetPixel({{ColumnOf(60), row(44)}});
  EXPECT_EQ(background[0], 0);
  EXPECT_EQ(background[1], 255);

  const std::string exported = folder.path + "/loop.seq.nrrd";
  said = Shell(std::string(QUILLON_EXPORT_BINARY) + " '" + run + "' '" + exported + "' 2>&1");
  ASSERT_TRUE(e2e::Exists(exported)) << said;
  const std::string header = ReadFile(exported).substr(0, 4096);
  EXPECT_NE(header.find("space directions: none (0.03125,0,0) (0,0.03125,0) (0,0,1) none\n"), std::string::npos) << header;
}

// A JPEG cine loop with one damaged frame plays its other frames; the damaged one is named once
// on the console and skipped, and the viewer ends cleanly (it used to abort in GDCM's reading).
TEST(ReplayViewerTest, AJpegCineLoopWithADamagedFramePlaysTheOthersAndNamesIt) {
  VirtualDisplay display;
  TempFolder folder;
  DiscSequence sequence;
  const std::string plain = folder.path + "/plain.dcm", jpeg = folder.path + "/jpeg.dcm", file = folder.path + "/damaged.dcm";
  std::string said;
  ASSERT_TRUE(toolfixtures::WriteDiscDicom(sequence, plain));
  ASSERT_TRUE(toolfixtures::RunTool("dcmodify -nb -i '(0018,1063)=100' '" + plain + "' && dcmcjpeg +eb '" + plain + "' '" + jpeg + "'",
                                    &said))
      << said;
  // Frame 2's stream (the third start of image) gets an arithmetic-coded frame header.
  std::string bytes = ReadFile(jpeg);
  size_t start = 0;
  for (int k = 0; k <= 2; ++k) start = bytes.find("\xFF\xD8\xFF", start + 1);
  ASSERT_NE(start, std::string::npos);
  const size_t frameHeader = bytes.find("\xFF\xC0", start);
  ASSERT_NE(frameHeader, std::string::npos);
  bytes[frameHeader + 1] = '\xC9';
  toolfixtures::WriteBytes(file, bytes);
  Viewer viewer(display.Name(), {{"QUILLON_SCANNER", "replay"}, {"QUILLON_REPLAY", file}, {"QUILLON_REPLAY_LOOP", "1"}},
                folder.Make("work"));
  viewer.Start();
  ASSERT_TRUE(viewer.WaitForOutput("Exam Name")) << viewer.Output() << viewer.Errors();
  bool seen[4] = {false, false, false, false};
  EXPECT_EQ(viewer.WaitForScreen([&](const Screenshot& shot) -> std::string {
    if (shot.width != 1024) return "the screen";
    for (int k = 0; k < 4; ++k)
      if (shot.At(DiscX(sequence, k), DiscY(sequence, k)).Near(255, 255, 255, 40)) seen[k] = true;
    return seen[0] && seen[1] && seen[3] ? "" : "the discs of frames 0, 1 and 3";
  }),
            "");
  EXPECT_TRUE(viewer.WaitForOutput("Replay source: frame 2 of " + file + " cannot be read (frame 2 cannot be decoded (JPEG "
                                   "marker FFC9 not decoded)); such frames are counted as rejected and skipped\n"))
      << viewer.Output();
  viewer.Signal(SIGTERM);
  EXPECT_EQ(viewer.Exit(), 0);
  EXPECT_EQ(viewer.OutputLines().back(), "clean exit");
  EXPECT_FALSE(seen[2]) << "the damaged frame's disc";
}

// An MP4 clip written by ffmpeg plays where the geometry rule puts it, in the colours ffmpeg
// itself decodes it to, and loops: its box, shown in the second half of each pass, comes and goes.
TEST(ReplayViewerTest, AVideoFilePlaysAsFfmpegDecodesItAndLoops) {
  VirtualDisplay display;
  TempFolder folder;
  const std::string clip = folder.path + "/clip.mp4", raw = folder.path + "/clip.rgb";
  std::string said;
  ASSERT_TRUE(toolfixtures::RunTool("ffmpeg -v error -y -f lavfi -i 'color=c=0x2040c0:size=64x48:rate=25:duration=1,"
                                    "drawbox=x=8:y=8:w=32:h=24:color=0xf0d020:t=fill:enable=gte(t\\,0.5)' -c:v libx264 "
                                    "-pix_fmt yuv420p '" + clip + "' && ffmpeg -v error -i '" + clip +
                                        "' -f rawvideo -pix_fmt rgb24 '" + raw + "'",
                                    &said))
      << said;
  const std::string decoded = ReadFile(raw);
  ASSERT_EQ(decoded.size(), 25u * 64u * 48u * 3u);
  // Inside the box, and in the background to its right and below it.
  const int points[][2] = {{24, 20}, {12, 12}, {56, 20}, {24, 40}};
  // Whether the screen shows frame k as ffmpeg decodes it at those points.
  auto shows = [&](const Screenshot& shot, int k) {
    for (const auto& point : points) {
      const unsigned char* want =
          reinterpret_cast<const unsigned char*>(decoded.data()) + 3 * ((k * 48 + point[1]) * 64 + point[0]);
      if (!shot.At(ScreenX(RowOf(point[1])), ScreenY(ColumnOf(point[0]))).Near(want[0], want[1], want[2], 12)) return false;
    }
    return true;
  };
  Viewer viewer(display.Name(), {{"QUILLON_SCANNER", "replay"}, {"QUILLON_REPLAY", clip}}, folder.Make("work"));
  viewer.Start();
  ASSERT_TRUE(viewer.WaitForOutput("Exam Name")) << viewer.Output() << viewer.Errors();
  EXPECT_EQ(viewer.WaitForScreen([&](const Screenshot& shot) { return shows(shot, 24) ? "" : "the box of the last frame"; }), "");
  EXPECT_EQ(viewer.WaitForScreen([&](const Screenshot& shot) { return shows(shot, 0) ? "" : "the first frame again"; }), "");
  viewer.Signal(SIGTERM);
  EXPECT_EQ(viewer.Exit(), 0);
  const std::vector<std::string> lines = viewer.OutputLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(viewer.Output().find("Replay source: playing " + clip + " (video, h264, 64 x 48 yuv420p, 25 fps), loop on"),
            std::string::npos)
      << viewer.Output();
  EXPECT_TRUE(std::regex_match(lines[lines.size() - 2], std::regex("Replay source: [0-9]+ frames, [0-9]+ dropped, loop ([2-9]|[1-9][0-9]+)")))
      << viewer.Output();
  EXPECT_EQ(lines.back(), "clean exit");
}

}  // namespace
