// What the console says, read off the screen of the running viewer: the operator's lines in the
// message area (a stepped gain with its value, a gain that cannot rise, a refusal), the centred
// line before the first frame (no sender; a crop that misses every frame, its reason said once
// on the console), the outline of the rows detection counts, and the run log's records of the
// detection and of the mark's changes.
#include "support/Loopback.h"
#include "support/ScreenReader.h"
#include "support/SequenceFixtures.h"
#include "support/Viewer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace {

using namespace e2e;

// Every line of text whose first cell starts at column x, top to bottom (each read once).
std::vector<std::string> TextAt(const ScreenReader& reader, const Screenshot& shot, int x) {
  std::vector<std::string> lines;
  for (int y = 0; y + reader.Height() <= shot.height; ++y) {
    const std::string line = reader.Line(shot, x, y);
    if (line.size() < 3) continue;
    lines.push_back(line);
    y += reader.Height() - 1;
  }
  return lines;
}

// The message area: its lines start 4 texels inside a block 16 pixels from the left edge; a
// long line is broken at blanks, so the lines read are joined by one.
std::string MessagesMiss(const ScreenReader& reader, const Screenshot& shot, const std::vector<std::string>& wanted) {
  const std::vector<std::string> shown = TextAt(reader, shot, 16 + 4);
  std::string joined;
  for (const std::string& line : shown) joined += line + " ";
  std::string missing;
  for (const std::string& line : wanted)
    if (joined.find(line + " ") == std::string::npos) missing += "no \"" + line + "\"; ";
  if (!missing.empty())
    for (const std::string& line : shown) missing += "[" + line + "] ";
  return missing;
}

// The centred line of n characters on the 1024 x 768 screen: scale 2 with 6 texels of padding,
// or scale 1 when that is wider than the screen less its margins.
std::string CentredLine(const ScreenReader& reader, const Screenshot& shot, size_t characters) {
  int scale = 2;
  if (static_cast<int>(characters) * 9 * scale + 12 * scale > 1024 - 32) scale = 1;
  const int width = static_cast<int>(characters) * 9 * scale + 12 * scale;
  const int height = (reader.Height() + 12) * scale;
  return reader.Line(shot, (1024 - width) / 2 + 6 * scale, (768 - height) / 2 + 6 * scale, scale);
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(MessageAreaTest, StepsAndRefusalsShowWithTheirValues) {
  VirtualDisplay display;
  ScreenReader reader(display.Name());
  ASSERT_GT(reader.Height(), 0);
  Viewer viewer(display.Name());
  viewer.Start();
  ASSERT_TRUE(viewer.WaitForPicture()) << viewer.Output();
  // Every zone starts at 60: Right leaves it there, Left steps zone 2 (the focus zone) down.
  viewer.Key("Right");
  EXPECT_EQ(viewer.WaitForScreen([&](const Screenshot& shot) {
    return MessagesMiss(reader, shot, {"TGCPositions(1~60) = (60, 60, 60, 60, 60, 60, 60, 60)", "Gain of zone 2 at its maximum (60)"});
  }), "") << viewer.Output();
  viewer.Key("Left D");
  EXPECT_EQ(viewer.WaitForScreen([&](const Screenshot& shot) {
    return MessagesMiss(reader, shot, {"TGCPositions(1~60) = (60, 59, 60, 60, 60, 60, 60, 60)",
                                       "You must be in Color Doppler mode for automatic initialization"});
  }), "") << viewer.Output();
  // The console keeps its lines as they were.
  EXPECT_NE(viewer.Output().find("TGCPositions(1~60) = (60, 59, 60, 60, 60, 60, 60, 60)\n"), std::string::npos);
  EXPECT_EQ(viewer.Output().find("Gain of zone"), std::string::npos);
  // And the lines go after their seconds.
  EXPECT_EQ(viewer.WaitForScreen([&](const Screenshot& shot) {
    return TextAt(reader, shot, 16 + 4).empty() ? "" : "the messages stay";
  }), "");
  viewer.Signal(SIGTERM);
  EXPECT_EQ(viewer.Exit(), 0);
}

struct BeforeFirstFrame {
  const char* name;
  bool replay;             // a recording of 64 x 48 frames, else an OpenIGTLink port nobody serves
  const char* crop;        // QUILLON_CROP, or ""
  std::string line;        // the centred line ("<port>" stands for the port)
  const char* console;     // said once on the console, or ""
};

TEST(MessageAreaTest, BeforeTheFirstFrameACentredLineSaysWhatTheSourceWaitsFor) {
  const std::vector<BeforeFirstFrame> cases = {
      {"no sender", false, "", "waiting for frames from 127.0.0.1:<port>", ""},
      {"crop outside", true, "900,900,10,10", "every frame rejected: crop 900,900,10,10 lies outside the 64 x 48 frame",
       "Replay source: frame rejected: crop 900,900,10,10 lies outside the 64 x 48 frame\n"},
  };
  for (const BeforeFirstFrame& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualDisplay display;
    ScreenReader reader(display.Name());
    ASSERT_GT(reader.Height(), 0);
    char pattern[] = "/tmp/quillon-messages-XXXXXX";
    const std::string folder = mkdtemp(pattern);
    std::map<std::string, std::string> env;
    std::string line = c.line;
    if (c.replay) {
      fixtures::DiscSequence sequence;
      sequence.seconds = {0.0, 0.1, 0.2};
      fixtures::Write(sequence, fixtures::Layout::kMhaRaw, folder + "/disc.mha");
      env = {{"QUILLON_SCANNER", "replay"}, {"QUILLON_REPLAY", folder + "/disc.mha"}, {"QUILLON_CROP", c.crop}};
    } else {
      const std::string port = std::to_string(loopback::FreePort());
      env = {{"QUILLON_SCANNER", "openigtlink"}, {"QUILLON_IGTL_PORT", port}};
      line.replace(line.find("<port>"), 6, port);
    }
    Viewer viewer(display.Name(), env);
    viewer.Start();
    EXPECT_EQ(viewer.WaitForScreen([&](const Screenshot& shot) {
      const std::string read = CentredLine(reader, shot, line.size());
      return read == line ? "" : "reads \"" + read + "\"";
    }), "") << viewer.Output();
    if (*c.console) {
      ASSERT_TRUE(viewer.WaitForOutput(c.console)) << viewer.Output();
      EXPECT_EQ(Count(viewer.Output(), "frame rejected:"), 1u) << viewer.Output();
      // The file opened is a record.
      EXPECT_TRUE(viewer.WaitForLog("Replay source: playing " + folder + "/disc.mha"));
    }
    viewer.Signal(SIGTERM);
    viewer.Exit();
    Shell("rm -rf '" + folder + "'");
  }
}

// The simulated frames fill the 1024 x 768 screen with row 0 at the right edge and the rows
// running left: the 512 rows detection counts are the right half.
TEST(MessageAreaTest, DetectionShowsTheRowsItCountsAndTheLogKeepsItsResultAndTheMark) {
  VirtualDisplay display;
  ScreenReader reader(display.Name());
  ASSERT_GT(reader.Height(), 0);
  Viewer viewer(display.Name());
  viewer.Start();
  ASSERT_TRUE(viewer.WaitForPicture()) << viewer.Output();
  const auto cyan = [](const Rgb& p) { return p.Near(0, 217, 255, 40); };
  // No outline before a cycle.
  const Screenshot before = viewer.Capture();
  ASSERT_EQ(before.width, 1024);
  for (int y = 100; y < 700; y += 50) ASSERT_FALSE(cyan(before.At(512, y)) || cyan(before.At(511, y))) << y;
  viewer.Key("d D");
  EXPECT_EQ(viewer.WaitForScreen([&](const Screenshot& shot) {
    std::string missing;
    // Its inner edge, row 512, stands at x 512, from the top to the bottom of the screen.
    for (int y = 100; y < 700; y += 50)
      if (!cyan(shot.At(512, y)) && !cyan(shot.At(511, y)) && !cyan(shot.At(513, y))) missing += "no outline at y " + std::to_string(y) + "; ";
    // Its label inside the top left corner.
    const std::string label = reader.Line(shot, 512 + 8 + 2, 10 + 8 + 2);
    if (label != "detection counts rows 0-511") missing += "label \"" + label + "\"";
    return missing;
  }), "") << viewer.Output();
  ASSERT_TRUE(viewer.WaitForLog("detection: ")) << viewer.Output();
  const std::string log = ReadFile(viewer.RunFolder() + "/log.txt");
  const std::string record = log.substr(log.find("detection: "), log.find('\n', log.find("detection: ")) - log.find("detection: "));
  unsigned count = 0, column = 0, row = 0;
  double depth = 0, across = 0;
  ASSERT_EQ(sscanf(record.c_str(), "detection: %u vessels, largest centred at column %u, row %u (buffer pixels), %lf mm deep, %lf mm across",
                   &count, &column, &row, &depth, &across), 5) << record;
  EXPECT_GE(count, 1u);
  // The same figures as the console's lines.
  EXPECT_NE(viewer.Output().find("Cluster 1 center = (" + std::to_string(column) + ", " + std::to_string(row) + ")"), std::string::npos);
  char largest[96];
  snprintf(largest, sizeof largest, "Largest vessel: %.1f mm deep, %.1f mm across", depth, across);
  EXPECT_NE(viewer.Output().find(largest), std::string::npos) << record;
  EXPECT_EQ(viewer.WaitForScreen([&](const Screenshot& shot) {
    return MessagesMiss(reader, shot, {"Number of vessels found = " + std::to_string(count)});
  }), "");
  // The outline goes a few seconds after the result.
  EXPECT_EQ(viewer.WaitForScreen([&](const Screenshot& shot) {
    return cyan(shot.At(512, 400)) || cyan(shot.At(511, 400)) ? "the outline stays" : "";
  }), "");

  // The operator's mark: placed, moved, removed by a press on it.
  viewer.Click(300, 300);
  ASSERT_TRUE(viewer.WaitForLog("vessel mark moved by the operator to row ")) << log;
  viewer.Key("d");  // a key between the presses: GLUT would take two quick ones for a double click
  viewer.Click(300, 300);
  ASSERT_TRUE(viewer.WaitForLog("vessel mark removed"));
  viewer.Click(700, 500);
  ASSERT_TRUE(viewer.WaitForLog("vessel mark placed by the operator at row "));
  viewer.Signal(SIGTERM);
  EXPECT_EQ(viewer.Exit(), 0);
}

}  // namespace
