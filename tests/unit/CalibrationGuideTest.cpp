// The calibration guide's words for each step: which target, which keys, what Enter does; the
// result of a solve while it lasts, a held transform's until it is decided.
#include "calibration/CalibrationProcedure.h"
#include "calibration/Caliper.h"
#include "display/CalibrationGuide.h"
#include "support/CalibrationState.h"

#include <gtest/gtest.h>

namespace {

using Clock = std::chrono::steady_clock;

TEST(CalibrationGuideTest, EachStepNamesItsTargetItsKeysAndWhatEnterDoes) {
  struct Case {
    const char* name;
    // -1 means that no such procedure is running. A state of 0 to 2 places targets 1 to 3 and 3 to
    // 5 aligns with them, so state 4 reads as step 5 of 6, target 2 of 3.
    int state, check, measuring;
    bool caliper;
    // Fragments that must each occur somewhere in the text, in any order; an empty list means that
    // the guide must be silent.
    std::vector<std::string> says;
  };
  const Case cases[] = {
      {"placing target 1", 0, -1, 0, false,
       {"step 1 of 6: place target 1 of 3", "Arrows: move it", "step 0.005", "must not lie in a row",
        "Enter: place it and go on", "Esc: cancel"}},
      {"placing target 3", 2, -1, 0, false, {"step 3 of 6: place target 3 of 3"}},
      {"aligning with target 2", 4, -1, 0, false,
       {"step 5 of 6: align the picture with target 2 of 3", "Arrows: shift the picture", "Enter: take this point and go on"}},
      {"aligning with target 3", 5, -1, 0, false, {"step 6 of 6", "Enter: take this point and solve the transform"}},
      {"placing the check target", -1, 0, 0, false, {"Check step 1 of 2", "(cyan)", "Enter: place it"}},
      {"moving the seen cross", -1, 1, 0, false, {"Check step 2 of 2", "Enter: measure the error"}},
      {"measuring", -1, -1, 1, false, {"Measure: arrows shift the picture", "Enter: report the shift"}},
      {"caliper", -1, -1, 0, true, {"Caliper: press the first point", "L or Esc ends the caliper"}},
      {"idle", -1, -1, 0, false, {}},
  };
  const Clock::time_point now = Clock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RestoreCalibrationGlobals();
    // An empty note keeps a result from standing in for a step's words, and lets the idle case
    // expect no text.
    calibrationNote = CalibrationNote{};
    calibrationState = c.state;
    checkState = c.check;
    measurementMode = c.measuring;
    caliperActive = c.caliper;
    caliperPoints = 0;
    const std::string text = CalibrationGuideText(now);
    // The loop below checks nothing for an empty list, so silence needs a check of its own.
    if (c.says.empty()) {
      EXPECT_EQ(text, "");
    }
    for (const std::string& words : c.says) EXPECT_NE(text.find(words), std::string::npos) << text;
    EXPECT_FALSE(CalibrationGuideWarns(now));
  }
  checkState = -1;
  caliperActive = false;
  RestoreCalibrationGlobals();
}

TEST(CalibrationGuideTest, ResultsLastAWhileAndAHeldTransformUntilDecided) {
  RestoreCalibrationGlobals();
  // The guide takes the time as an argument, so expiry is tested by passing later times, without
  // sleeping.
  const Clock::time_point now = Clock::now();
  calibrationNote = CalibrationNote{"Calibration applied.", false, now + kCalibrationNoteTime};
  EXPECT_EQ(CalibrationGuideText(now), "Calibration applied.");
  // The end time itself is already outside the note's life.
  EXPECT_EQ(CalibrationGuideText(now + kCalibrationNoteTime), "");
  // This note's time ends at now, so an hour later only calibrationHeld can keep it showing.
  calibrationNote = CalibrationNote{"New calibration NOT kept yet", true, now};
  calibrationHeld = true;
  EXPECT_EQ(CalibrationGuideText(now + std::chrono::hours(1)), "New calibration NOT kept yet");
  EXPECT_TRUE(CalibrationGuideWarns(now + std::chrono::hours(1)));
  // The transform is still held here, so the step's words must win over a note that would
  // otherwise show.
  calibrationState = 0;  // a step's words come before any result
  EXPECT_NE(CalibrationGuideText(now).find("place target 1"), std::string::npos);
  calibrationHeld = false;
  calibrationNote = CalibrationNote{};
  RestoreCalibrationGlobals();
}

}  // namespace
