// The viewer on the OpenIGTLink source, fed by an independent sender built on Debian's
// OpenIGTLink library: where an 820 x 616 image lands on the screen, vessel detection and
// capture on a coloured stream, the counts at the end, and a sender that goes and comes back.
#include "support/SenderProcess.h"
#include "support/TiffReadBack.h"
#include "support/Truth.h"
#include "support/Viewer.h"

#include <itkImage.h>
#include <itkMetaDataObject.h>
#include <itkMetaImageIO.h>
#include <itkRGBPixel.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace {

using namespace e2e;

// Waits for a condition with a generous deadline, polling.
bool WaitUntil(const std::function<bool()>& done, double seconds = kDeadlineSeconds) { return Eventually(done, seconds); }

// The geometry rule for an 820 x 616 image: scale 512 / 820, full width, rows from 0. Pixel
// centres map, so image (row, column) lands at buffer ((row + 0.5) s - 0.5, (column + 0.5) s - 0.5).
const double kScale = 512.0 / 820;
double BufferRow(double imageRow) { return (imageRow + 0.5) * kScale - 0.5; }
double BufferColumn(double imageColumn) { return (imageColumn + 0.5) * kScale - 0.5; }

// Whether the screen shows a dark disc of the given image position and radius on the
// bright background; brightness 0.5 for a picture dimmed when the stream stopped.
bool ShowsDarkDisc(const Screenshot& shot, int row, int column, int radius, double brightness = 1.0) {
  if (shot.width != 1024) return false;
  const int x = ScreenX(BufferRow(row)), y = ScreenY(BufferColumn(column));
  const int outside = static_cast<int>((radius + 12) * kScale);
  const int across = outside * 3 / 2;  // screen y runs 1.5 pixels a column
  return Mean(shot, x - 3, y - 3, x + 4, y + 4) < 40 * brightness &&
         Mean(shot, x - outside - 2, y - 2, x - outside + 3, y + 3) > 120 * brightness &&
         Mean(shot, x - 2, y + across - 2, x + 3, y + across + 3) > 120 * brightness;
}

std::map<std::string, std::string> SourceSettings(int port) {
  return {{"QUILLON_SCANNER", "openigtlink"}, {"QUILLON_IGTL_PORT", std::to_string(port)}};
}

TEST(OpenIgtlTest, GrayImageLandsByTheGeometryRuleAndTheCountsMatchWhatWasSent) {
  VirtualDisplay display;
  Sender sender({"--width", "820", "--height", "616", "--components", "1", "--frames", "90", "--rate", "30",
                 "--disc", "308,410,60", "--last-disc", "150,200,60"});
  const int port = sender.Port();
  ASSERT_GT(port, 0) << sender.Output();
  Viewer viewer(display.Name(), SourceSettings(port));
  viewer.Start();
  ASSERT_TRUE(viewer.WaitForOutput("loaded 0 from")) << viewer.Output() << viewer.Errors();
  // The 90 frames take 3 s; on a loaded machine the window may come up after the last one.
  ASSERT_TRUE(WaitUntil([&] {
    const Screenshot shot = viewer.Capture();
    return ShowsDarkDisc(shot, 308, 410, 60) || ShowsDarkDisc(shot, 150, 200, 60) || ShowsDarkDisc(shot, 150, 200, 60, 0.5);
  })) << viewer.Output();
  ASSERT_TRUE(sender.WaitFor("sent 90"));
  // The last frame moves the disc: once it shows, every frame has arrived. The sender then
  // sends no more, so the picture is dimmed.
  ASSERT_TRUE(WaitUntil([&] { return ShowsDarkDisc(viewer.Capture(), 150, 200, 60, 0.5); })) << viewer.Output();
  const Screenshot shot = viewer.Capture();
  EXPECT_LT(Mean(shot, 420, 100, 620, 700), 3) << "below the image's 385 rows the frame is black";
  EXPECT_GT(Mean(shot, 660, 100, 1000, 700), 50);

  viewer.Signal(SIGTERM);
  EXPECT_EQ(viewer.Exit(), 0);
  const std::string out = viewer.Output();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  EXPECT_NE(out.find("OpenIGTLink source: images from " + address + ", any device; mode, gain, focus and contrast are "
                     "kept by the viewer and do not change the sender\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("OpenIGTLink source: connected to " + address + "\n"), std::string::npos) << out;
  const std::string sizeLine = "OpenIGTLink image 820 x 616, spacing 0.12 x 0.12 mm, scale 0.624";
  EXPECT_NE(out.find(sizeLine + "\n"), std::string::npos) << out;
  EXPECT_NE(ReadFile(viewer.RunFolder() + "/log.txt").find(" " + sizeLine + "\n"), std::string::npos);
  long frames = -1, dropped = -1, rejected = -1;
  ASSERT_EQ(sscanf(out.c_str() + out.rfind("OpenIGTLink source: "), "OpenIGTLink source: %ld frames, %ld dropped, %ld rejected",
                   &frames, &dropped, &rejected), 3)
      << out;
  EXPECT_EQ(frames, 90);
  EXPECT_EQ(rejected, 0);
  EXPECT_LT(dropped, 90);
}

TEST(OpenIgtlTest, ColouredDiscIsFoundByDetectionAndCapturedWithItsTrueColours) {
  VirtualDisplay display;
  Sender sender({"--width", "820", "--height", "616", "--components", "3", "--frames", "100000", "--rate", "30",
                 "--disc", "300,520,50"});
  const int port = sender.Port();
  ASSERT_GT(port, 0) << sender.Output();
  Viewer viewer(display.Name(), SourceSettings(port));
  viewer.Start();
  ASSERT_TRUE(viewer.WaitForOutput("loaded 0 from")) << viewer.Output() << viewer.Errors();
  const int x = ScreenX(BufferRow(300)), y = ScreenY(BufferColumn(520));
  ASSERT_TRUE(WaitUntil([&] { return ColourNear(viewer.Capture(), x, y, 0, 230, 40, 40, 12); })) << viewer.Output();

  viewer.Key("d");
  ASSERT_TRUE(viewer.WaitForOutput("Switching to Color Doppler Mode"));
  viewer.Key("D");
  ASSERT_TRUE(viewer.WaitForOutput("Cluster 1 center = (")) << viewer.Output() << viewer.Errors();
  const std::string out = viewer.Output();
  int column = -1, row = -1;
  ASSERT_EQ(sscanf(out.c_str() + out.find("Cluster 1 center = ("), "Cluster 1 center = (%d, %d)", &column, &row), 2);
  EXPECT_LE(std::hypot(row - BufferRow(300), column - BufferColumn(520)), 3.0) << row << ", " << column;
  EXPECT_EQ(out.find("Cluster 2 center"), std::string::npos) << "only the disc is coloured";

  viewer.Key("o");
  const std::string folder = viewer.RunFolder();
  ASSERT_TRUE(WaitUntil([&] { return Exists(folder + "/1.tif"); })) << viewer.Output();
  viewer.Key("o");
  using ColorImage = itk::Image<itk::RGBPixel<unsigned char>, 2>;
  const TiffReadBack<ColorImage> tiff = ReadTiff<ColorImage>(folder + "/0.tif");
  ASSERT_TRUE(tiff.pixels);
  // The disc keeps its exact red, the background stays gray.
  int red = 0, inside = 0;
  const double radius = 50 * kScale - 1.5;
  for (int r = 0; r < 512; ++r)
    for (int c = 0; c < 512; ++c) {
      if (std::hypot(r - BufferRow(300), c - BufferColumn(520)) > radius) continue;
      ++inside;
      const itk::RGBPixel<unsigned char> p = tiff.pixels->GetPixel({{c, r}});
      red += p[0] == 230 && p[1] == 40 && p[2] == 40;
    }
  EXPECT_GE(red, inside * 9 / 10) << red << " of " << inside;
  const itk::RGBPixel<unsigned char> background = tiff.pixels->GetPixel({{100, 100}});
  EXPECT_TRUE(background[0] == background[1] && background[1] == background[2] && background[0] > 130) << background;

  viewer.Signal(SIGTERM);
  EXPECT_EQ(viewer.Exit(), 0);
  EXPECT_NE(viewer.Output().find(" rejected\n"), std::string::npos);
}

// Spacing from sender to exported header: 640 x 480 images at 0.2 mm are fitted at scale 0.8, so
// the buffer (and every capture) has 0.25 mm pixels; the captures' records carry it and the
// export writes it, as Teem and ITK's MetaImage reader read back. With QUILLON_CAPTURE_GRAY=keep
// the captures hold the picture's gray values, and the export says so.
TEST(OpenIgtlTest, CapturesExportWithTheBufferSpacingAndKeptGrayValues) {
  VirtualDisplay display;
  Sender sender({"--width", "640", "--height", "480", "--components", "1", "--frames", "100000", "--rate", "30",
                 "--spacing", "0.2", "--disc", "200,320,40"});
  const int port = sender.Port();
  ASSERT_GT(port, 0) << sender.Output();
  std::map<std::string, std::string> settings = SourceSettings(port);
  settings["QUILLON_CAPTURE_GRAY"] = "keep";
  Viewer viewer(display.Name(), settings);
  viewer.Start();
  ASSERT_TRUE(viewer.WaitForOutput("OpenIGTLink source: spacing 0.2 x 0.2 mm, shown at 0.25 x 0.25 mm per buffer pixel\n"))
      << viewer.Output() << viewer.Errors();
  ASSERT_TRUE(WaitUntil([&] { return viewer.WindowFullScreen(); }));
  viewer.Key("o");
  const std::string folder = viewer.RunFolder();
  ASSERT_TRUE(WaitUntil([&] { return Exists(folder + "/2.tif"); })) << viewer.Output();
  viewer.Key("o");
  viewer.Signal(SIGTERM);
  EXPECT_EQ(viewer.Exit(), 0);
  const std::string log = ReadFile(folder + "/log.txt");
  EXPECT_NE(log.find(" capture: gray frames kept as shown (QUILLON_CAPTURE_GRAY=keep)\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" capture: 0.25 x 0.25 mm per pixel\n"), std::string::npos) << log;

  // Kept: the background's gray values (142 to 157), not stretched towards 255.
  using GrayImage = itk::Image<unsigned char, 2>;
  const TiffReadBack<GrayImage> tiff = ReadTiff<GrayImage>(folder + "/0.tif");
  ASSERT_TRUE(tiff.pixels);
  const int background = tiff.pixels->GetPixel({{40, 100}});  // column 40, row 100: outside the disc
  EXPECT_GE(background, 140);
  EXPECT_LE(background, 160);

  const std::string nrrd = folder + "/../capture.seq.nrrd", mha = folder + "/../capture.mha";
  for (const std::string& output : {nrrd, mha}) {
    const std::string said = Shell(std::string(QUILLON_EXPORT_BINARY) + " --last 2 '" + folder + "' '" + output + "' 2>&1");
    ASSERT_TRUE(Exists(output)) << said;
  }
  const std::string header = Shell("teem-unu head '" + nrrd + "'");
  EXPECT_NE(header.find("space directions: (0.25,0,0) (0,0.25,0) (0,0,1) none\n"), std::string::npos) << header;
  EXPECT_NE(header.find("capture gray:=keep\n"), std::string::npos) << header;
  itk::MetaImageIO::Pointer io = itk::MetaImageIO::New();
  io->SetFileName(mha);
  io->ReadImageInformation();
  EXPECT_DOUBLE_EQ(io->GetSpacing(0), 0.25);
  EXPECT_DOUBLE_EQ(io->GetSpacing(1), 0.25);
  std::string gray;
  EXPECT_TRUE(itk::ExposeMetaData<std::string>(io->GetMetaDataDictionary(), "CaptureGray", gray));
  EXPECT_EQ(gray, "keep");
  std::cout << "sender 0.2 mm -> " << ReadFile(mha).substr(0, ReadFile(mha).find("Seq_Frame")) << std::endl;
}

TEST(OpenIgtlTest, SenderThatVanishesAndComesBackIsShownAgain) {
  VirtualDisplay display;
  // It sends until it vanishes: a sender that stopped first would dim the picture (the stale
  // watchdog) before a loaded machine has looked at it.
  auto first = std::make_unique<Sender>(std::vector<std::string>{"--frames", "100000", "--rate", "30", "--disc", "308,410,60", "--vanish"});
  const int port = first->Port();
  ASSERT_GT(port, 0) << first->Output();
  // A loaded machine may starve the sender longer than the default time after which a silent
  // sender is dropped, which is not what is tested here.
  std::map<std::string, std::string> settings = SourceSettings(port);
  settings["QUILLON_IGTL_TIMEOUT"] = "3600";
  Viewer viewer(display.Name(), settings);
  viewer.Start();
  ASSERT_TRUE(viewer.WaitForOutput("loaded 0 from")) << viewer.Output() << viewer.Errors();
  ASSERT_TRUE(WaitUntil([&] { return ShowsDarkDisc(viewer.Capture(), 308, 410, 60); })) << viewer.Output();
  first->Signal(SIGUSR1);
  ASSERT_TRUE(viewer.WaitForOutput("OpenIGTLink source: connection lost, retrying")) << viewer.Output();
  EXPECT_EQ(first->Exit(), 0);
  // The last picture stays while the sender is away, dimmed.
  EXPECT_TRUE(WaitUntil([&] { return ShowsDarkDisc(viewer.Capture(), 308, 410, 60, 0.5); }));

  Sender second({"--frames", "100000", "--rate", "30", "--disc", "450,150,60"}, port);
  ASSERT_EQ(second.Port(), port) << second.Output() << Shell("ss -tan | grep " + std::to_string(port));
  ASSERT_TRUE(WaitUntil([&] { return ShowsDarkDisc(viewer.Capture(), 450, 150, 60); })) << viewer.Output();
  viewer.Signal(SIGTERM);
  EXPECT_EQ(viewer.Exit(), 0);
  const std::string out = viewer.Output();
  const std::string connected = "OpenIGTLink source: connected to 127.0.0.1:" + std::to_string(port) + "\n";
  EXPECT_NE(out.find(connected), out.rfind(connected)) << "connected twice:\n" << out;
  EXPECT_EQ(out.find("connection lost"), out.rfind("connection lost")) << out;
  EXPECT_EQ(out.find("OpenIGTLink image 820 x 616"), out.rfind("OpenIGTLink image 820 x 616")) << "same size, one line";
}

}  // namespace
