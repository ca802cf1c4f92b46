// The stale-picture watchdog on scripted frame times: when the picture goes stale (4 x the
// median interval, never under 0.25 s), which state and banner it shows for each kind of
// source, its two records, and when the idle loop must wake for it.
#include "base/PictureWatchdog.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

typedef PictureWatchdog::Clock Clock;

Clock::time_point At(double seconds) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
}

// 12:00:00 UTC on some day, plus seconds.
std::chrono::system_clock::time_point Wall(double seconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1765886400)) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds));
}

// Frames drawn at the given times (seconds); the records they gave.
std::vector<std::string> Draw(PictureWatchdog* watchdog, const std::vector<double>& times) {
  std::vector<std::string> records;
  for (double t : times) {
    const std::string record = watchdog->FrameDrawn(At(t), Wall(t));
    if (!record.empty()) records.push_back(record);
  }
  return records;
}

std::vector<double> Regular(double first, double period, int count) {
  std::vector<double> times;
  for (int i = 0; i < count; ++i) times.push_back(first + i * period);
  return times;
}

TEST(PictureWatchdogTest, ThresholdIsFourMediansNeverUnderAQuarterSecond) {
  struct Case {
    const char* what;
    std::vector<double> frames;
    double threshold;  // seconds
  };
  std::vector<double> mixed = Regular(0, 0.1, 20);            // 19 intervals of 0.1 s
  for (double t : Regular(2.0, 0.02, 12)) mixed.push_back(t);  // then 11 of 0.02 s (after one of 0.1)
  std::vector<double> slowThenFast = Regular(0, 1.0, 40);     // 39 of 1 s...
  for (double t : Regular(40.0, 0.05, 31)) slowThenFast.push_back(t);  // ...then 30 of 0.05 s: only the last 30 count
  const Case cases[] = {
      {"one frame: no interval yet", {0.0}, 2.0},
      {"30 fps", Regular(0, 1.0 / 30, 40), 0.25},
      {"10 fps", Regular(0, 0.1, 40), 0.4},
      {"1 fps", Regular(0, 1.0, 5), 4.0},
      {"the median, not the mean, of mixed intervals", mixed, 0.4},
      {"only the last 30 intervals", slowThenFast, 0.25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PictureWatchdog watchdog;
    Draw(&watchdog, c.frames);
    EXPECT_NEAR(std::chrono::duration<double>(watchdog.Threshold()).count(), c.threshold, 1e-6);
    const double last = c.frames.back();
    // Just within the threshold the picture is live; just past it, stale.
    EXPECT_EQ(watchdog.Check(At(last + c.threshold - 0.001), SourceLink::kProducing), "");
    EXPECT_EQ(watchdog.State(), PictureState::kFlowing);
    EXPECT_NE(watchdog.Check(At(last + c.threshold + 0.002), SourceLink::kProducing), "");
    EXPECT_TRUE(watchdog.Stale());
  }
}

TEST(PictureWatchdogTest, EachSourceLinkGivesItsStateAndBanner) {
  struct Case {
    SourceLink link;
    PictureState state;
    const char* banner;
  };
  ScopedEnvironment offset("QUILLON_CLOCK_OFFSET_HOURS", "0");
  const Case cases[] = {
      {SourceLink::kProducing, PictureState::kNoNewFrames, "NO NEW FRAMES \xE2\x80\x94 last at 12:00:00.966 (1.3 s ago)"},
      {SourceLink::kDisconnected, PictureState::kSourceDisconnected,
       "NO NEW FRAMES \xE2\x80\x94 last at 12:00:00.966 (1.3 s ago)"},
      {SourceLink::kEnded, PictureState::kEndOfRecording, "END OF RECORDING"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(PictureStateName(c.state));
    PictureWatchdog watchdog;
    EXPECT_EQ(watchdog.State(), PictureState::kNoFrameYet);
    EXPECT_EQ(watchdog.Check(At(100), c.link), "");  // nothing drawn: nothing to call stale
    Draw(&watchdog, Regular(0, 1.0 / 30, 30));          // last frame at 0.9667 s
    EXPECT_EQ(watchdog.Banner(At(1.0)), "");
    EXPECT_EQ(watchdog.Check(At(1.3), c.link), "no new frames since 12:00:00.966");
    EXPECT_EQ(watchdog.State(), c.state);
    EXPECT_EQ(watchdog.Banner(At(2.27)), c.banner);
    // One record per stall, however often the loop looks.
    EXPECT_EQ(watchdog.Check(At(1.9), c.link), "");
    EXPECT_EQ(Draw(&watchdog, {3.5}), std::vector<std::string>{"frames again after 2.5 s"});
    EXPECT_EQ(watchdog.State(), PictureState::kFlowing);
    EXPECT_EQ(watchdog.Banner(At(3.6)), "");
  }
}

TEST(PictureWatchdogTest, TheStallDoesNotCountAsAnInterval) {
  PictureWatchdog watchdog;
  Draw(&watchdog, Regular(0, 0.1, 31));  // 30 intervals of 0.1 s
  watchdog.Check(At(10), SourceLink::kProducing);
  Draw(&watchdog, {20.0});
  // Still 4 x 0.1 s: the 17 s gap was left out, and the intervals before it kept.
  EXPECT_NEAR(std::chrono::duration<double>(watchdog.Threshold()).count(), 0.4, 1e-6);
  Draw(&watchdog, {20.1});
  EXPECT_NEAR(std::chrono::duration<double>(watchdog.Threshold()).count(), 0.4, 1e-6);
}

// The idle loop sleeps until NextCheck: while frames flow that is past the next frame (no
// wake-up of its own); while stale, twice a second for the banner; before any frame, never.
TEST(PictureWatchdogTest, NextCheckWakesOnlyForTheStallAndTheBanner) {
  PictureWatchdog watchdog;
  EXPECT_EQ(watchdog.NextCheck(), Clock::time_point::max());
  Draw(&watchdog, Regular(0, 1.0 / 30, 30));
  const Clock::time_point last = At(29.0 / 30);
  EXPECT_GT(watchdog.NextCheck(), last + std::chrono::milliseconds(250));
  EXPECT_LE(watchdog.NextCheck(), last + std::chrono::milliseconds(252));
  int wakes = 0;
  Clock::time_point now = watchdog.NextCheck();
  watchdog.Check(now, SourceLink::kProducing);
  // Ten seconds stale, the loop waking only when asked.
  const Clock::time_point end = now + std::chrono::milliseconds(10001);
  while ((now = watchdog.NextCheck()) < end) {
    ASSERT_GT(now, At(0));
    watchdog.Check(now, SourceLink::kProducing);
    ++wakes;
  }
  EXPECT_EQ(wakes, 20);
}

TEST(PictureWatchdogTest, StateNamesForOtherPrograms) {
  EXPECT_STREQ(PictureStateName(PictureState::kNoFrameYet), "no frame yet");
  EXPECT_STREQ(PictureStateName(PictureState::kFlowing), "flowing");
  EXPECT_STREQ(PictureStateName(PictureState::kNoNewFrames), "no new frames");
  EXPECT_STREQ(PictureStateName(PictureState::kEndOfRecording), "end of recording");
  EXPECT_STREQ(PictureStateName(PictureState::kSourceDisconnected), "source disconnected");
}

}  // namespace
