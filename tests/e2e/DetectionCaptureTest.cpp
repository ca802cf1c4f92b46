// Vessel detection and frame capture end to end on the simulated scanner: the detected centre
// against the simulator's ground truth, the mark following the vessel, and captures that
// survive a killed run and a full disk without losing or overwriting a frame.
#include "support/Truth.h"
#include "support/Viewer.h"

#include <itkImageFileReader.h>
#include <itkRGBPixel.h>

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

namespace {

using namespace e2e;

// Frame files of a run folder: number -> contents.
std::map<int, std::string> FrameFiles(const std::string& folder) {
  std::map<int, std::string> files;
  for (const std::string& name : Lines(Shell("ls '" + folder + "'"))) {
    char* end = nullptr;
    long number = std::strtol(name.c_str(), &end, 10);
    if (end != name.c_str() && std::string(end) == ".tif") files[static_cast<int>(number)] = ReadFile(folder + "/" + name);
  }
  return files;
}

// The highest frame number that the folder's log.txt gives in a "writing" record, or -1.
int HighestLoggedFrame(const std::string& folder) {
  const std::string writing = "writing " + folder + "/";
  int highest = -1;
  for (const std::string& line : Lines(ReadFile(folder + "/log.txt"))) {
    const size_t at = line.find(writing);
    if (at == std::string::npos) continue;
    char* end = nullptr;
    const long number = std::strtol(line.c_str() + at + writing.size(), &end, 10);
    if (std::string(end).rfind(".tif acquired at ", 0) == 0) highest = std::max(highest, static_cast<int>(number));
  }
  return highest;
}

bool ReadsAsImage(const std::string& path) {
  auto reader = itk::ImageFileReader<itk::Image<itk::RGBPixel<unsigned char>, 2>>::New();
  reader->SetFileName(path);
  try {
    reader->Update();
  } catch (const itk::ExceptionObject&) {
    return false;
  }
  return reader->GetOutput()->GetLargestPossibleRegion().GetSize()[0] == 512;
}

TEST(DetectionTest, LargestVesselIsFoundWhereTheScannerPutItAndTheMarkFollows) {
  VirtualDisplay display;
  Viewer viewer(display.Name(), {{"QUILLON_SIM_TRUTH", "truth.csv"}});
  viewer.Start();
  ASSERT_TRUE(viewer.WaitForPicture()) << viewer.Output();
  viewer.Key("d");
  ASSERT_TRUE(viewer.WaitForOutput("Switching to Color Doppler Mode"));
  // The scanner streams in Color Doppler before the search starts.
  ASSERT_TRUE(Eventually([&] {
    std::vector<TruthFrame> truth = ReadTruth(viewer.Work() + "/truth.csv");
    return !truth.empty() && truth.back().mode == 3;
  }));
  // The frames the detection rests on are ten the viewer takes after D: produced after the truth
  // read here (the newest frame then may still wait to be taken), before the centre is printed.
  // Which ten depends on what the viewer drops, so the centre is held against where the vessel
  // was over all of them.
  const size_t beforeD = ReadTruth(viewer.Work() + "/truth.csv").size();
  viewer.Key("D");
  ASSERT_TRUE(viewer.WaitForOutput("Cluster 1 center = (")) << viewer.Output() << viewer.Errors();
  const size_t atCentre = ReadTruth(viewer.Work() + "/truth.csv").size();
  ASSERT_TRUE(viewer.WaitForOutput("Number of vessels found = "));
  unsigned found = 0;
  int column = -1, row = -1;
  ASSERT_EQ(sscanf(viewer.Output().c_str() + viewer.Output().find("Number of vessels found = "), "Number of vessels found = %u", &found), 1);
  // The detection is over once the last centre is out and the labels are written.
  ASSERT_TRUE(viewer.WaitForOutput("Cluster " + std::to_string(std::min(found, 2u)) + " center = ("));
  ASSERT_TRUE(Eventually([&] { return Exists(viewer.Work() + "/markedVessels.tif"); }));
  std::string output = viewer.Output();
  ASSERT_EQ(sscanf(output.c_str() + output.find("Cluster 1 center = ("), "Cluster 1 center = (%d, %d)", &column, &row), 2);
  EXPECT_GE(found, 1u);
  EXPECT_EQ(output.find("Cluster 2 center") != std::string::npos, found >= 2);
  std::printf("N = %u, cluster 1 at column %d, row %d\n", found, column, row);
  // The simulated scanner's spacing is known (60 mm over 1040 rows): the largest in mm too,
  // its depth that of the centre's row (to the truncation of the centre).
  ASSERT_TRUE(viewer.WaitForOutput("Largest vessel: ")) << output;
  output = viewer.Output();
  double deep = -1, across = -1;
  ASSERT_EQ(sscanf(output.c_str() + output.find("Largest vessel: "), "Largest vessel: %lf mm deep, %lf mm across", &deep, &across), 2);
  EXPECT_NEAR(deep, (row + 1) * 60.0 / 1040, 0.06);
  EXPECT_GT(across, 0.5);

  // Each vessel's extent over the frames the detection may have taken; the centre must lie on the
  // extent of one of them (within 3 pixels), wherever the viewer's ten came from.
  std::vector<TruthFrame> truth = ReadTruth(viewer.Work() + "/truth.csv");
  std::vector<TruthFrame> doppler;  // only Color Doppler frames are accumulated
  for (size_t i = beforeD >= 2 ? beforeD - 2 : 0; i < atCentre; ++i)
    if (truth[i].mode == 3) doppler.push_back(truth[i]);
  ASSERT_GE(doppler.size(), 10u);
  double best = 1e9;
  size_t vesselIndex = 0;
  for (size_t k = 0; k < doppler.front().vessels.size(); ++k) {
    double rowLow = 1e9, rowHigh = -1e9, columnLow = 1e9, columnHigh = -1e9;
    for (const TruthFrame& frame : doppler) {
      rowLow = std::min(rowLow, frame.vessels[k].row);
      rowHigh = std::max(rowHigh, frame.vessels[k].row);
      columnLow = std::min(columnLow, frame.vessels[k].column);
      columnHigh = std::max(columnHigh, frame.vessels[k].column);
    }
    const double distance = std::hypot(std::max({0.0, rowLow - row, row - rowHigh}),
                                       std::max({0.0, columnLow - column, column - columnHigh}));
    std::printf("truth vessel %zu over frames %ld-%ld at rows %.1f-%.1f, columns %.1f-%.1f: %.2f pixels away\n", k,
                doppler.front().frame, doppler.back().frame, rowLow, rowHigh, columnLow, columnHigh, distance);
    if (distance < best) best = distance, vesselIndex = k;
  }
  EXPECT_LE(best, 3.0);
  for (const char* image : {"binaryThreshold.tif", "binaryMorphology.tif", "markedVessels.tif"})
    EXPECT_TRUE(Exists(viewer.Work() + "/" + image)) << image;

  // The green mark sits on that vessel now, and again once it has drifted by 3 pixels.
  const auto markOnVessel = [&](const Screenshot& shot) {
    const TruthVessel v = ReadTruth(viewer.Work() + "/truth.csv").back().vessels[vesselIndex];
    return ColourNear(shot, ScreenX(v.row), ScreenY(v.column), 3, 0, 255, 0)
               ? std::string()
               : "no mark on the vessel at row " + std::to_string(v.row) + ", column " + std::to_string(v.column);
  };
  EXPECT_EQ(viewer.WaitForScreen(markOnVessel), "");
  const TruthVessel start = ReadTruth(viewer.Work() + "/truth.csv").back().vessels[vesselIndex];
  ASSERT_TRUE(Eventually([&] {
    const TruthVessel now = ReadTruth(viewer.Work() + "/truth.csv").back().vessels[vesselIndex];
    return std::hypot(now.row - start.row, now.column - start.column) >= 3;
  }, 120)) << "the vessel did not drift";
  EXPECT_EQ(viewer.WaitForScreen(markOnVessel), "");
  viewer.Signal(SIGTERM);
  EXPECT_EQ(viewer.Exit(), 0);
}

TEST(CaptureTest, NumberingSurvivesAKilledRunAndNothingIsOverwritten) {
  VirtualDisplay display;
  Viewer first(display.Name());
  first.Start();
  ASSERT_TRUE(first.WaitForPicture()) << first.Output();
  const std::string folder = first.RunFolder();
  first.Key("o");
  ASSERT_TRUE(Eventually([&] { return Exists(folder + "/5.tif"); })) << first.Output();
  first.Signal(SIGKILL);
  EXPECT_EQ(first.Exit(), 128 + SIGKILL);
  std::map<int, std::string> before = FrameFiles(folder);
  ASSERT_GE(before.size(), 5u);
  EXPECT_EQ(before.begin()->first, 0);
  // Frames logged but still queued for the disk at the kill (a loaded machine) keep their numbers.
  const int highest = std::max(before.rbegin()->first, HighestLoggedFrame(folder));

  // The captures went to the log only, each with its file and acquisition time.
  std::string log = ReadFile(folder + "/log.txt");
  EXPECT_NE(log.find("writing " + folder + "/0.tif acquired at "), std::string::npos);
  EXPECT_EQ(first.Output().find("writing "), std::string::npos);

  Viewer second(display.Name(), {}, first.Work());
  second.Start();
  ASSERT_TRUE(second.WaitForPicture()) << second.Output();
  second.Key("o");
  ASSERT_TRUE(Eventually([&] { return Exists(folder + "/" + std::to_string(highest + 3) + ".tif"); })) << second.Output();
  second.Key("o");
  ASSERT_TRUE(Eventually([&] {
    std::vector<std::string> lines = second.OutputLines();
    return std::count(lines.begin(), lines.end(), "o pressed") == 2;
  }));
  second.Signal(SIGTERM);
  EXPECT_EQ(second.Exit(), 0);

  std::map<int, std::string> after = FrameFiles(folder);
  for (const auto& [number, contents] : before) EXPECT_EQ(after.at(number), contents) << number << ".tif changed";
  ASSERT_GT(after.rbegin()->first, highest);
  EXPECT_EQ(after.count(highest + 1), 1u);
  EXPECT_EQ(ReadFile(folder + "/outputImageCount.txt"), std::to_string(after.rbegin()->first + 1));
}

TEST(CaptureTest, FullDiskLeavesOnlyWholeFramesAndTheViewerRuns) {
  char pattern[] = "/tmp/quillon-disk-XXXXXX";
  std::string disk = mkdtemp(pattern);
  if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=3m") != 0) {
    rmdir(disk.c_str());
    GTEST_SKIP() << "cannot mount a small file system here";
  }
  {
    VirtualDisplay display;
    Viewer viewer(display.Name(), {{"QUILLON_RUN_ROOT", disk + "/"}});
    viewer.Start();
    ASSERT_TRUE(viewer.WaitForPicture()) << viewer.Output();
    viewer.Key("o");
    EXPECT_TRUE(Eventually([&] { return viewer.Errors().find("Capture failed: ") != std::string::npos; }));
    // It keeps running and drawing: b takes the border away.
    viewer.Key("b");
    EXPECT_EQ(viewer.WaitForScreen([](const Screenshot& shot) {
      return shot.At(512, 4).Near(255, 128, 255, 30) ? "pink border still shown" : "";
    }), "");
    EXPECT_EQ(viewer.Exit(0), -1) << "the viewer must keep running";
    viewer.Signal(SIGTERM);
    EXPECT_EQ(viewer.Exit(), 0);
    EXPECT_EQ(viewer.OutputLines().back(), "clean exit");
    // One line per reason, not an exception dump per frame; at the end how many failed.
    const std::string errors = viewer.Errors();
    EXPECT_EQ(errors.find("ExceptionObject"), std::string::npos) << errors;
    std::set<std::string> reasons;
    for (const std::string& line : Lines(errors))
      if (line.rfind("Capture failed: ", 0) == 0) {
        EXPECT_TRUE(reasons.insert(line).second) << "said twice: " << line;
      }
    EXPECT_GE(reasons.size(), 1u);
    EXPECT_NE(viewer.Output().find("Captures failed: "), std::string::npos) << viewer.Output();

    std::string folder = Lines(Shell("ls -d '" + disk + "'/*-*")).at(0);
    std::map<int, std::string> frames = FrameFiles(folder);
    EXPECT_GE(frames.size(), 2u);
    for (const auto& frame : frames) EXPECT_TRUE(ReadsAsImage(folder + "/" + std::to_string(frame.first) + ".tif")) << frame.first;
  }
  umount(disk.c_str());
  rmdir(disk.c_str());
}

}  // namespace
