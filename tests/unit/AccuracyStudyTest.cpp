// The accuracy study on one seed of each kind of scene: the viewer's own frame event,
// detection, hand-over and refinement must keep finding the right vessel and keep the mark on
// it within the bounds measured when the study was made.
#include "display/Display.h"
#include "processing/FrameProcessor.h"
#include "study/AccuracyStudy.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

namespace {

StudyOptions ThreeSeconds() {
  StudyOptions options;
  options.lastSeconds = 3.0;
  return options;
}

TEST(AccuracyStudyTest, EachKindOfSceneStaysWithinItsBounds) {
  ScratchFolder folder;
  struct Case {
    const char* kind;
    uint32_t seed;
    double centreError;  // cluster 1 to the right vessel's centre, pixels
    double markError;    // the refined mark to that vessel's centre, 0.5 s and 3 s later
  } cases[] = {
      {"plain", 12, 3.0, 2.0},
      // The detector's region of a vessel cut by the edge centres on its visible part (11 px
      // inside here); the refinement brings the mark back onto the vessel's centre (it stayed
      // 18 px off when only the mean of the hits counted).
      {"edge", 25, 12.0, 2.0},
      {"row511", 37, 3.0, 2.0},
      {"small-beside-large", 23, 3.0, 2.0},
      {"fast", 10, 4.0, 2.0},
      {"noisy", 4, 4.0, 2.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " seed " + std::to_string(c.seed));
    const SeedResult result = RunSeed(c.seed, ThreeSeconds());
    EXPECT_EQ(result.kind, c.kind);
    ASSERT_TRUE(result.found);
    EXPECT_TRUE(result.right) << CsvLine(result);
    EXPECT_LE(result.centreError, c.centreError);
    EXPECT_LE(result.centreErrorMean, c.centreError);
    EXPECT_EQ(result.falseClusters, 0);
    for (int k = 0; k < 2; ++k) {
      EXPECT_GE(result.markError[k], 0.0) << kMarkSeconds[k] << " s";
      EXPECT_LE(result.markError[k], c.markError) << kMarkSeconds[k] << " s";
      EXPECT_TRUE(result.markInLumen[k]);
    }
    EXPECT_LT(result.markError[2], 0.0) << "not measured beyond the last time asked for";
  }
}

TEST(AccuracyStudyTest, JudgesACutVesselChosenOverAWholeOneAsWrong) {
  ScratchFolder folder;
  // Seed 9: a vessel across row 511, mostly below it, and a smaller whole one above. The
  // detector's largest region is the cut vessel's stored part; the right vessel is the whole one.
  const SeedResult result = RunSeed(9, ThreeSeconds());
  EXPECT_NE(result.tags.find("row511"), std::string::npos);
  ASSERT_TRUE(result.found);
  EXPECT_GE(result.rightVessel, 0);
  EXPECT_FALSE(result.right);
  EXPECT_GT(result.centreError, 20.0);
  EXPECT_EQ(result.trackedVessel, 0) << "the mark follows the cut vessel it was given";

  // The run leaves the viewer's globals as it found them and its console lines out of sight.
  EXPECT_FALSE(frameProcessor->m_DetectVessels);
  EXPECT_EQ(vesselMarkRow, 0);
  std::ostringstream summary;
  summary << Summary({result});
  EXPECT_NE(summary.str().find("seed 9 (row511; row511): wrong vessel"), std::string::npos) << summary.str();
}

}  // namespace
