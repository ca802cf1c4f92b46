// Scenes of the simulated scanner: a random scene is fixed by its seed on every machine, stays
// within its stated bounds, shows the kind it was drawn for, and the classic scene is unchanged.
#include "sources/simulated/SimulatedPicture.h"
#include "sources/simulated/SimulatedScene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <string>

namespace {

// Draws scenes from seeds and checks what they hold, from the numbers of each vessel to the
// rendered picture. The first test pins one draw digit by digit; the second follows 400 scenes
// through a minute of vessel positions and gathers flags that are then held against the scene's
// kind. The last recomputes one classic position by hand and compares pictures rendered with equal
// arguments. kWall is the wall thickness added outside a vessel's radius when edges and gaps are
// measured.
const double kWall = 3.0;

TEST(SimulatedSceneTest, ASeedDrawsTheSameSceneEverywhere) {
  // Pinned draws: a different generator, or a library function in the drawing, changes them.
  const SimulatedScene scene = RandomScene(42);
  const SimulatedScene again = RandomScene(42);
  // Must stop here on a difference, since the loop indexes both lists with the same v.
  ASSERT_EQ(scene.vessels.size(), again.vessels.size());
  for (size_t v = 0; v < scene.vessels.size(); ++v) {
    EXPECT_EQ(scene.vessels[v].row, again.vessels[v].row);
    EXPECT_EQ(scene.vessels[v].endColumn, again.vessels[v].endColumn);
  }
  char pinned[200];
  const SceneVessel& first = scene.vessels[0];
  // Seventeen significant digits identify a double exactly, so a change in its last bit changes
  // the text.
  snprintf(pinned, sizeof pinned, "%s %zu %.17g %.17g %.17g %.17g %.17g %u %d %d", scene.kind.c_str(),
           scene.vessels.size(), first.row, first.column, first.radius, first.endRow, first.legSeconds,
           scene.flowThreshold, scene.noisePer10000, scene.flashEvery);
  EXPECT_STREQ(pinned, "row511 2 522 150 17.5 525 5.0043383956101311 238 19 49");
  EXPECT_NE(RandomScene(43).vessels[0].row + RandomScene(43).vessels[0].column, first.row + first.column);
}

TEST(SimulatedSceneTest, RandomScenesStayWithinTheirBoundsAndShowTheirKind) {
  std::map<std::string, int> kinds;
  for (uint32_t seed = 1; seed <= 400; ++seed) {
    const SimulatedScene scene = RandomScene(seed);
    SCOPED_TRACE("seed " + std::to_string(seed) + " " + scene.kind);
    ++kinds[scene.kind];
    ASSERT_GE(scene.vessels.size(), 1u);
    ASSERT_LE(scene.vessels.size(), 4u);
    // The first three flags turn true once one sample shows the feature; fast starts true and
    // falls with one slow vessel.
    bool edge = false, row511 = false, smallBesideLarge = false, fast = true;
    for (const SceneVessel& vessel : scene.vessels) {
      EXPECT_GE(vessel.radius, 6.0);
      EXPECT_LE(vessel.radius, 24.0);
      EXPECT_LE(vessel.Speed(), 15.0 + 1e-9);
      fast &= vessel.Speed() >= 10.0 - 1e-9;
    }
    // Samples 0 to 60 s every 0.3 s; counting in whole tenths keeps rounding out of the loop.
    for (int tenth = 0; tenth <= 600; tenth += 3) {
      const std::vector<SimulatedVessel> at = scene.VesselsAt(tenth / 10.0);
      for (size_t v = 0; v < at.size(); ++v) {
        const SimulatedVessel& a = at[v];
        ASSERT_TRUE(a.row >= 0 && a.row <= 1023 && a.column >= 0 && a.column <= 511) << a.row << "," << a.column;
        // The wall counts too: a vessel of radius 10 at row 12 reaches 12 - 10 - 3 = -1 and so
        // crosses the edge. Only its centre has to stay inside the picture.
        edge |= a.row - a.radius - kWall < 0 || a.row + a.radius + kWall > 1023 || a.column - a.radius - kWall < 0 ||
                a.column + a.radius + kWall > 511;
        row511 |= a.row - a.radius < 511 && a.row + a.radius > 511;
        for (size_t w = v + 1; w < at.size(); ++w) {
          // Clear space between the outer walls. Centres 50 apart with radii 8 and 16 leave 50 -
          // 24 - 6 = 20, which passes here and also counts as small beside large.
          const double gap = std::hypot(a.row - at[w].row, a.column - at[w].column) - a.radius - at[w].radius - 2 * kWall;
          ASSERT_GE(gap, 1.0) << "walls of vessels " << v << " and " << w << " at " << tenth / 10.0 << " s";
          if (std::min(a.radius, at[w].radius) <= 9 && std::max(a.radius, at[w].radius) >= 16 && gap <= 21)
            smallBesideLarge = true;
        }
      }
    }
    // Each flag is held only against the kind that promises it; a scene of another kind may show
    // the same feature.
    if (scene.kind == "edge") {
      EXPECT_TRUE(edge);
    }
    if (scene.kind == "row511") {
      EXPECT_TRUE(row511);
    }
    if (scene.kind == "small-beside-large") {
      EXPECT_TRUE(smallBesideLarge);
    }
    if (scene.kind == "fast") {
      EXPECT_TRUE(fast);
    }
    if (scene.kind == "noisy") {
      EXPECT_LE(scene.flowThreshold, 230u);
      EXPECT_GE(scene.noisePer10000, 50);
      EXPECT_GE(scene.flashFrames, 3);
    }
    if (scene.interfaceRow < 1040) {
      for (const SceneVessel& vessel : scene.vessels) {
        EXPECT_LT(std::max(vessel.row, vessel.endRow) + vessel.radius, scene.interfaceRow) << "no vessel in the shadow";
      }
    }
  }
  // An even share would be about 67 of the 400. A kind that was not drawn reads as 0 from the map
  // and fails.
  for (const char* kind : {"plain", "edge", "row511", "small-beside-large", "fast", "noisy"})
    EXPECT_GE(kinds[kind], 40) << kind;
  // Some vessels reverse within the first 30 s, some stand still.
  int reversing = 0, still = 0;
  for (uint32_t seed = 1; seed <= 100; ++seed)
    for (const SceneVessel& vessel : RandomScene(seed).vessels) {
      reversing += vessel.legSeconds > 0 && vessel.legSeconds < 30;
      still += vessel.legSeconds == 0;
    }
  EXPECT_GT(reversing, 10);
  EXPECT_GT(still, 0);
}

TEST(SimulatedSceneTest, ClassicSceneKeepsItsVesselsAndPicture) {
  const std::vector<SimulatedVessel> at = ClassicScene(5).VesselsAt(7.25);
  ASSERT_EQ(at.size(), 3u);
  const double pi = 3.14159265358979323846;
  const double angle = 2.0 * pi * 7.25 / 17.0 + 1.3;  // the second vessel's sway
  // Worked out, the angle is about 3.98, which puts the vessel near row 374.40 and column 315.13.
  EXPECT_DOUBLE_EQ(at[1].row, 380.0 + 6.0 * std::sin(angle + 1.1));
  EXPECT_DOUBLE_EQ(at[1].column, 330.0 + 20.0 * std::sin(angle));
  EXPECT_EQ(at[1].radius, 12.0);

  // The seed-only constructor is the classic scene; a random scene's picture differs.
  ScannerImaging doppler;
  doppler.imagingMode = 3;
  std::vector<unsigned char> info(SimulatedPicture::kInfoBytes),
      a(static_cast<size_t>(SimulatedPicture::kWidth) * SimulatedPicture::kHeight), b(a.size());
  // The three renders get the same arguments, so only the scene can make the pixels differ. The
  // info buffer is shared and not compared.
  SimulatedPicture(5).Render(doppler, 61, 61 / 30.0, info.data(), a.data());
  SimulatedPicture(ClassicScene(5)).Render(doppler, 61, 61 / 30.0, info.data(), b.data());
  EXPECT_EQ(a, b);
  SimulatedPicture(RandomScene(5)).Render(doppler, 61, 61 / 30.0, info.data(), b.data());
  EXPECT_NE(a, b);

  SimulatedScene scene;
  EXPECT_TRUE(MakeScene("random", 9, &scene));
  EXPECT_EQ(scene.kind, RandomScene(9).kind);
  // Scene names are matched with their case.
  EXPECT_FALSE(MakeScene("Random", 9, &scene));
}

}  // namespace
