// What the simulated scanner shows: the vessels, how they drift and flow, the tissue layers and
// how noisy the colour flow is. Three kinds:
//   classic  the fixed scene of three slowly swaying vessels (the seed changes only the speckle);
//   random   drawn from the seed: 1 to 4 vessels of radius 6 to 24 px anywhere in the frame
//            (edges and row 511, the end of the rows the detector sees, included), straight
//            drifts of 0 to 15 px/s that may reverse, tissue layer depths, colour noise, flow
//            sensitivity and flash artefacts;
//   screen   a whole scanner screen around the picture (SimulatedScreen.h): an artery and a
//            vein side by side in a colour box, drawn from the seed.
// A random scene is drawn with an integer generator and built and moved with IEEE arithmetic
// only (no library maths), so a seed gives the same scene on every machine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A vessel wall's thickness, pixels: as the picture draws it, and as scenes keep vessels apart.
constexpr double kVesselWallThickness = 3.0;

// splitmix64: the scene's and the picture's seeded draws, the same on every machine.
inline uint64_t SplitMix(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// One vessel at a moment, in display-buffer coordinates (row 0..1023, column 0..511), pixels.
struct SimulatedVessel {
  double row;
  double column;
  double radius;  // lumen radius
};

struct SceneVessel {
  double row, column, radius;  // centre at time 0 and lumen radius, display-buffer pixels
  // Classic sway: row += rowAmplitude sin(angle + 1.1), column += columnAmplitude sin(angle),
  // angle = 2 pi t / periodSeconds + phase.
  double rowAmplitude = 0, columnAmplitude = 0, periodSeconds = 1, phase = 0;
  // Random drift: straight towards (endRow, endColumn), reached after legSeconds, then back and
  // forth; legSeconds 0 stands still.
  double endRow = 0, endColumn = 0, legSeconds = 0;
  bool towardsProbe = false;  // red when true, blue otherwise
  double pulsatility = 0.5;   // 0 steady flow .. 1 strongly pulsatile
  // Screen scenes: an artery is coloured only in systole, the first duty share of each cycle of
  // pulseSeconds (from pulsePhase seconds on); a vein all the time.
  bool artery = false;
  double pulseSeconds = 1.0, duty = 1.0, pulsePhase = 0.0;
  double Speed() const;       // pixels per second of the drift (random scenes)
};

struct SimulatedScene {
  std::string name;  // "classic", "random" or "screen"
  uint32_t seed = 0;
  // What a random scene was drawn to show: "plain", "edge", "row511", "small-beside-large",
  // "fast" or "noisy".
  std::string kind;
  std::vector<SceneVessel> vessels;
  // Tissue layers: rows (at column 0) where skin, fat and muscle end and of the deep bright
  // interface; beyond the frame when there is none.
  double skinEnd = 18, fatEnd = 120, muscleEnd = 560, interfaceRow = 930;
  // Colour flow: lumen pixels coloured per frame (of 256), colour noise pixels per frame (per
  // 10000 pixels), and flashes: one in flashEvery frames, lasting 1..flashFrames frames.
  unsigned flowThreshold = 248;
  int noisePer10000 = 10;
  int flashEvery = 60;
  int flashFrames = 1;
  // Screen scenes: the colour box, screen pixels (left, top, right, bottom, all inside).
  int boxLeft = 0, boxTop = 0, boxRight = 0, boxBottom = 0;

  std::vector<SimulatedVessel> VesselsAt(double seconds) const;
};

SimulatedScene ClassicScene(uint32_t seed);
SimulatedScene RandomScene(uint32_t seed);
// "classic", "random" or "screen" (sources/simulated/SimulatedScreen.h); false for another name.
bool MakeScene(const std::string& name, uint32_t seed, SimulatedScene* scene);
