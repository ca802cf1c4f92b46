// The accuracy study: simulated scenes run through the viewer's own frame event, Doppler
// accumulation, vessel detection, hand-over and mark refinement at the scanner's frame times,
// without a window, and are compared with the scene's truth.
//
// One seed: the scanner starts in Color Doppler with a vessel search asked for (what 'D' does),
// frames 1, 2, ... arrive at n / frameRate seconds; the tenth is accumulated, the scanner goes
// back to B-mode and detection runs; the display then takes the result over and refines the
// mark once per frame. The mark is measured 0.5, 3, 10 and 30 s of scanner time later.
//
// Judgement:
//   stored part    rows 0..511, columns 0..511: what the detector counts;
//   eligible       a vessel whose lumen (pixel centres within its radius) lies more than half in
//                  the stored part at the last accumulated frame;
//   right vessel   the eligible vessel of the largest lumen radius (equal radii: any of them);
//   cluster 1 is right when the vessel whose centre is nearest to it is a right vessel and the
//                  cluster lies within that vessel's lumen;
//   centre error   cluster 1 to the right vessel's centre at the last accumulated frame, and its
//                  mean over the ten accumulated frames;
//   false cluster  a region whose centre lies farther than two radii from every vessel;
//   tracked vessel the vessel nearest to cluster 1: the mark is measured against its centre.
//
// Screen scenes (whole 1920 x 1080 screens through the flow front end) ask for a kind, the vein
// for even seeds and the artery for odd ones: the right vessel is the largest eligible one of that
// kind; their detection rests on the front end's cycle of frames instead of ten.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct StudyOptions {
  int framesPerSecond = 30;
  std::string scene = "random";
  // Writes what the screen shows at detection and at the last mark time as
  // seed-<n>-detection.ppm and seed-<n>-<t>s.ppm into the working folder.
  bool pictures = false;
  // The run ends with the last mark time not beyond this many seconds after detection.
  double lastSeconds = 30.0;
};

// Seconds after detection at which the mark is measured.
constexpr int kMarkTimes = 4;
extern const double kMarkSeconds[kMarkTimes];

struct SeedResult {
  uint32_t seed = 0;
  std::string kind;     // what the scene was drawn to show
  std::string tags;     // what it shows at detection: edge, row511, small-beside-large, fast, noisy
  int vessels = 0;
  bool found = false;   // detection handed a centre over
  int regions = 0;      // regions found
  int clusterRow = -1, clusterColumn = -1;
  int rightVessel = -1;     // index of a right vessel, -1: none eligible
  bool right = false;
  double centreError = -1;      // at the last accumulated frame; -1: not measured
  double centreErrorMean = -1;  // over the ten accumulated frames
  double nearestError = -1;     // cluster 1 to the nearest vessel's centre
  int falseClusters = 0;
  int trackedVessel = -1;
  double markError[kMarkTimes] = {-1, -1, -1, -1};  // -1: no mark
  bool markInLumen[kMarkTimes] = {false, false, false, false};
  // Screen scenes (the flow front end): the kind the mark was asked to go to, the right vessel's
  // kind among them; the vessels found within a lumen and how many of those had the lumen's kind;
  // whether the mark lay outside every lumen (on furniture or tissue).
  std::string asked;   // "artery" or "vein"; empty for other scenes
  int kindsJudged = 0, kindsRight = 0;
  bool furnitureMark = false;
};

// Runs one seed through the viewer's code. Uses the global control host, frame processor and
// display buffer, and writes the detection images into the working folder; one at a time.
SeedResult RunSeed(uint32_t seed, const StudyOptions& options);

std::string CsvHeader();
std::string CsvLine(const SeedResult& result);
// Screen results end with four more fields: asked, kinds_judged, kinds_right, furniture_mark.
std::string ScreenCsvHeader();

// The summary table over a set of results: found, right vessel, centre errors, false clusters,
// marks within 3 px at each time, by kind, and the worst seeds.
std::string Summary(const std::vector<SeedResult>& results);
