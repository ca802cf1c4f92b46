// The calibration guide and the caliper on the running viewer's screen: a calibration walk
// whose second alignment would stretch the picture 5x is shown in red and kept only after a
// second Enter; the caliper on a replayed phantom of two dots 10 mm apart, shown through a
// rotated and scaled calibration, reads 10 mm.
#include "support/ScreenReader.h"
#include "support/Viewer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <fstream>

namespace {

using namespace e2e;

// The guide's first line: its panel 16 from the left, 24 from the top, 6 pixels of padding.
std::string GuideLine(const ScreenReader& reader, const Screenshot& shot, int line = 0) {
  return reader.Line(shot, 16 + 6, 24 + 6 + line * reader.Height());
}

// Keeps a screenshot as a PNG for a person to look at (through a PPM and ffmpeg).
void SavePng(const Screenshot& shot, const std::string& name) {
  const std::string ppm = "/tmp/" + name + ".ppm";
  std::ofstream out(ppm, std::ios::binary);
  out << "P6\n" << shot.width << " " << shot.height << "\n255\n";
  out.write(reinterpret_cast<const char*>(shot.rgb.data()), static_cast<std::streamsize>(shot.rgb.size()));
  out.close();
  Shell("ffmpeg -loglevel error -y -i '" + ppm + "' '/tmp/" + name + ".png' && rm -f '" + ppm + "'");
}

TEST(CalibrationScreenTest, AWalkWithABadTargetIsHeldUntilConfirmed) {
  VirtualDisplay display;
  ScreenReader reader(display.Name());
  ASSERT_GT(reader.Height(), 0);
  Viewer viewer(display.Name());
  mkdir((viewer.Work() + "/CalibrationLog").c_str(), 0777);
  viewer.Start();
  ASSERT_TRUE(viewer.WaitForPicture()) << viewer.Output();

  auto guideSays = [&](const std::string& words, const std::string& png) {
    Screenshot last;
    const std::string missing = viewer.WaitForScreen([&](const Screenshot& shot) {
      last = shot;
      const std::string line = GuideLine(reader, shot);
      return line == words ? "" : "the guide says \"" + line + "\"";
    });
    SavePng(last, png);
    return missing;
  };
  viewer.Key("C");
  EXPECT_EQ(guideSays("Calibration step 1 of 6: place target 1 of 3 (ringed in yellow)", "calib-guide-place"), "");
  viewer.Key("Return");
  std::string rights;
  for (int i = 0; i < 20; ++i) rights += " Right";
  viewer.Key(rights);  // target 2 to (0.1, 0)
  viewer.Key("Return Return");
  EXPECT_EQ(guideSays("Calibration step 4 of 6: align the picture with target 1 of 3 (ringed in yellow)", "calib-guide-align"),
            "");
  // Target 2 aligned 0.08 display units down: measured points nearly in a row, 5x down.
  viewer.Key("Return" + rights.substr(0, 16 * 6) + " Return");
  EXPECT_EQ(guideSays("Calibration step 6 of 6: align the picture with target 3 of 3 (ringed in yellow)", "calib-guide-last"),
            "");
  viewer.Key("Return");
  ASSERT_TRUE(viewer.WaitForOutput("Calibration held: Enter keeps it, Esc discards it (the previous transform stays)"))
      << viewer.Output();
  EXPECT_NE(viewer.Output().find("Calibration held: it scales the picture 5.0x down (limit 3x); residual at targets 1, 2, 3:"),
            std::string::npos)
      << viewer.Output();
  EXPECT_EQ(viewer.Output().find("affine transform"), std::string::npos);
  EXPECT_EQ(guideSays("New calibration NOT kept yet: it scales the picture 5.0x down (limit 3x).", "calib-guide-held"), "");
  // On red, and saying what each key does.
  const Screenshot held = viewer.Capture();
  EXPECT_TRUE(held.At(18, 26).Near(190, 0, 0)) << held.At(18, 26).r << "," << held.At(18, 26).g;
  EXPECT_EQ(GuideLine(reader, held, 3),
            "The picture shows it now. Enter: keep it anyway. Esc: discard it (the previous transform stays).");
  EXPECT_TRUE(viewer.WaitForLog("Calibration held: Enter keeps it"));
  EXPECT_EQ(ReadFile(viewer.Work() + "/CalibrationLog/transforms.log"), "");

  viewer.Key("Return");
  ASSERT_TRUE(viewer.WaitForOutput("Calibration kept after a second Enter, although it scales the picture 5.0x down (limit 3x)"))
      << viewer.Output();
  EXPECT_NE(viewer.Output().find("affine transform\n[ 5 0 0 ]\n"), std::string::npos) << viewer.Output();
  EXPECT_EQ(guideSays("Calibration kept, although it scales the picture 5.0x down (limit 3x).", "calib-guide-kept"), "");
  EXPECT_EQ(ReadFile(viewer.Work() + "/CalibrationLog/transforms.log").substr(0, 6), "5 0 0 ");
  viewer.Key("End");
  EXPECT_EQ(viewer.Exit(), 1);
  EXPECT_TRUE(viewer.WaitForLog("Calibration kept after a second Enter"));
}

// Two white 3 x 3 dots on black, 24 pixels across and 32 down apart at 0.25 mm: 10 mm. The
// replay fits the 64 columns to the buffer's 512.
void WriteDots(const std::string& path) {
  const int width = 64, height = 128, frames = 3;
  std::string frame(static_cast<size_t>(width) * height, '\0');
  for (const auto& [x, y] : {std::pair<int, int>{20, 30}, {44, 62}})
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) frame[static_cast<size_t>(y + dy) * width + x + dx] = static_cast<char>(255);
  std::ofstream out(path, std::ios::binary);
  out << "ObjectType = Image\nNDims = 3\nBinaryData = True\nBinaryDataByteOrderMSB = False\nCompressedData = False\n"
      << "DimSize = " << width << " " << height << " " << frames << "\nElementNumberOfChannels = 1\n"
      << "ElementSpacing = 0.25 0.25 1\nElementType = MET_UCHAR\n";
  for (int k = 0; k < frames; ++k)
    out << "Seq_Frame000" << k << "_FrameNumber = " << k << "\nSeq_Frame000" << k << "_Timestamp = " << 0.1 * k << "\n";
  out << "ElementDataFile = LOCAL\n";
  for (int k = 0; k < frames; ++k) out << frame;
}

struct Blob {
  double x = 0, y = 0;
  int pixels = 0;
};
// The bright blobs of the screen away from its edges (the border, the hint), largest first.
std::vector<Blob> BrightBlobs(const Screenshot& shot) {
  const int margin = 60;
  std::vector<char> seen(static_cast<size_t>(shot.width) * shot.height, 0);
  std::vector<Blob> blobs;
  auto bright = [&](int x, int y) {
    const Rgb p = shot.At(x, y);
    return p.r > 128 && p.g > 128 && p.b > 128;
  };
  for (int y = margin; y < shot.height - margin; ++y)
    for (int x = margin; x < shot.width - margin; ++x) {
      if (seen[static_cast<size_t>(y) * shot.width + x] || !bright(x, y)) continue;
      Blob blob;
      std::vector<std::pair<int, int>> stack{{x, y}};
      seen[static_cast<size_t>(y) * shot.width + x] = 1;
      while (!stack.empty()) {
        const auto [px, py] = stack.back();
        stack.pop_back();
        blob.x += px;
        blob.y += py;
        ++blob.pixels;
        for (const auto& [nx, ny] : {std::pair<int, int>{px + 1, py}, {px - 1, py}, {px, py + 1}, {px, py - 1}}) {
          if (nx < margin || ny < margin || nx >= shot.width - margin || ny >= shot.height - margin) continue;
          char& s = seen[static_cast<size_t>(ny) * shot.width + nx];
          if (!s && bright(nx, ny)) s = 1, stack.push_back({nx, ny});
        }
      }
      blob.x /= blob.pixels;
      blob.y /= blob.pixels;
      if (blob.pixels >= 20) blobs.push_back(blob);
    }
  std::sort(blobs.begin(), blobs.end(), [](const Blob& a, const Blob& b) { return a.pixels > b.pixels; });
  return blobs;
}

TEST(CalibrationScreenTest, CaliperReadsTenMillimetresOnAPhantomUnderACalibration) {
  VirtualDisplay display;
  ScreenReader reader(display.Name());
  ASSERT_GT(reader.Height(), 0);
  char pattern[] = "/tmp/quillon-caliper-XXXXXX";
  const std::string folder = mkdtemp(pattern);
  const std::string dots = folder + "/dots.mha";
  WriteDots(dots);
  Viewer viewer(display.Name(), {{"QUILLON_SCANNER", "replay"}, {"QUILLON_REPLAY", dots}});
  // Rotated 10 degrees, scaled 0.8, moved: the dots' screen distance is not the buffer's.
  std::ofstream(viewer.Work() + "/QLAffineTransform.txt") << "0.787846 -0.138919 0.05\n0.138919 0.787846 -0.04\n0 0 1\n";
  viewer.Start();
  std::vector<Blob> blobs;
  Screenshot phantom;
  ASSERT_EQ(viewer.WaitForScreen([&](const Screenshot& shot) {
              phantom = shot;
              blobs = BrightBlobs(shot);
              return viewer.WindowFullScreen() && blobs.size() == 2 ? "" : std::to_string(blobs.size()) + " dots seen";
            }),
            "")
      << viewer.Output();
  viewer.Key("L");
  ASSERT_TRUE(viewer.WaitForOutput("Caliper on: press the first point, then the second")) << viewer.Output();
  for (const Blob& blob : blobs) viewer.Click(static_cast<int>(std::lround(blob.x)), static_cast<int>(std::lround(blob.y)));
  ASSERT_TRUE(viewer.WaitForOutput(" mm (")) << viewer.Output();
  double mm = 0, pixels = 0;
  const std::string output = viewer.Output();
  const size_t at = output.find("Caliper: ");
  ASSERT_EQ(sscanf(output.c_str() + at, "Caliper: %lf mm (%lf pixels)", &mm, &pixels), 2) << output;
  EXPECT_NEAR(mm, 10.0, 0.2) << output;
  EXPECT_NEAR(pixels, 320.0, 6.4) << output;  // 40 recorded pixels at 8 buffer pixels each
  // The guide shows the same reading.
  char reading[64];
  snprintf(reading, sizeof reading, "Caliper: %.2f mm (%.1f pixels)", mm, pixels);
  Screenshot measured;
  EXPECT_EQ(viewer.WaitForScreen([&](const Screenshot& shot) {
              measured = shot;
              const std::string line = GuideLine(reader, shot);
              return line == reading ? "" : "the guide says \"" + line + "\"";
            }),
            "");
  SavePng(measured, "calib-caliper");
  EXPECT_TRUE(viewer.WaitForLog("Caliper: "));
  viewer.Key("End");
  EXPECT_EQ(viewer.Exit(), 1);
  if (!getenv("QUILLON_KEEP_E2E")) Shell("rm -rf '" + folder + "'");
}

}  // namespace
