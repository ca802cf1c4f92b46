/*
 * Builds the simulated scanner's scenes and tells where their vessels are at a given time.
 * MakeScene picks a builder by name; RandomScene takes its draws from a single SceneRandom that it
 * hands by reference to the placing helpers, so the order of the draws is part of what a seed
 * means. The helpers append to one vessel list, and most test a candidate with KeepsApart against
 * those already there, which makes the order of placement matter too. SetDrift fixes a vessel's
 * turning point and leg once; Position later derives the place from the time alone, so frames can
 * be asked for in any order.
 */
#include "sources/simulated/SimulatedScene.h"
#include "sources/simulated/SimulatedScreen.h"

#include <algorithm>
#include <cmath>

namespace {

const double kPi = 3.14159265358979323846;
const double kWall = kVesselWallThickness;
const double kLastRow = 1023.0;     // display rows and columns
const double kLastColumn = 511.0;
// Rows count from 0, so the last row the detector sees is kStoredRows - 1 = 511.
const double kStoredRows = 512.0;   // rows the detector sees
const double kCheckedSeconds = 60.0;  // vessels are kept apart at least this long

// Pass it by reference: a copy would repeat the same draws instead of going on with the sequence.
class SceneRandom {
 public:
  // The multiplier is odd, so different seeds give different states; the exclusive or keeps seed 0
  // from starting at state 0.
  explicit SceneRandom(uint64_t seed) : m_State(seed * 0x9E3779B97F4A7C15ull ^ 0x5CE9E5CE9E5ull) {}
  uint64_t Next() { return SplitMix(m_State); }
  // A whole number in lo..hi, both included.
  int Between(int lo, int hi) {
    // Scales the upper 32 random bits to the span without a division or floating point. For 0..5
    // the span is 6, and upper bits of 0x80000000 (one half) give 3. Needs lo <= hi; each call
    // uses up one draw, even when lo equals hi.
    const uint64_t span = static_cast<uint64_t>(hi - lo + 1);
    return lo + static_cast<int>(((Next() >> 32) * span) >> 32);
  }
  // Between gives 0..99, so 0 is never true, 100 always, and 50 is true for 0..49.
  bool Chance(int percent) { return Between(0, 99) < percent; }

 private:
  uint64_t m_State;
};

// Where a centre may lie: rows top..bottom, columns left..right.
struct Box {
  double top, bottom, left, right;
};

// A vessel wholly in view, below the skin.
Box InView(double radius) {
  // Lumen, wall and one spare pixel. For radius 24 this is 28, so the centre may lie in rows
  // 53..995 and columns 28..483.
  const double outer = radius + kWall + 1;
  return Box{outer + 25, kLastRow - outer, outer, kLastColumn - outer};
}

bool Inside(const Box& box, double row, double column) {
  return row >= box.top && row <= box.bottom && column >= box.left && column <= box.right;
}

// Straight drift from the vessel's centre at speed (pixels per second) along (rowStep,
// columnStep), for legSeconds or until the box's edge, whichever comes first.
void SetDrift(SceneVessel* vessel, const Box& box, double speed, int rowStep, int columnStep, double legSeconds) {
  // Only the direction of the step counts, not its size: dividing by the length makes (3, 4) and
  // (30, 40) the same drift.
  const double length = std::sqrt(static_cast<double>(rowStep * rowStep + columnStep * columnStep));
  if (speed <= 0.0 || length == 0.0) {
    vessel->endRow = vessel->row;
    vessel->endColumn = vessel->column;
    vessel->legSeconds = 0.0;
    return;
  }
  const double rowSpeed = speed * rowStep / length, columnSpeed = speed * columnStep / length;
  double seconds = legSeconds;
  // Time to reach each edge the drift heads for. Distance and speed have the same sign for a
  // centre inside the box, so the quotient is not negative; a component of zero is skipped and
  // never divided by.
  if (rowSpeed > 0) seconds = std::min(seconds, (box.bottom - vessel->row) / rowSpeed);
  if (rowSpeed < 0) seconds = std::min(seconds, (box.top - vessel->row) / rowSpeed);
  if (columnSpeed > 0) seconds = std::min(seconds, (box.right - vessel->column) / columnSpeed);
  if (columnSpeed < 0) seconds = std::min(seconds, (box.left - vessel->column) / columnSpeed);
  // After this a leg is either 0 or at least 1 s, and a caller that passes legSeconds 0 gets a
  // vessel at rest. The end point is set to the start as well, because RandomScene reads endRow of
  // resting vessels too.
  if (seconds < 1.0) {  // against the edge already: stands still
    vessel->endRow = vessel->row;
    vessel->endColumn = vessel->column;
    vessel->legSeconds = 0.0;
    return;
  }
  vessel->endRow = vessel->row + rowSpeed * seconds;
  vessel->endColumn = vessel->column + columnSpeed * seconds;
  vessel->legSeconds = seconds;
}

// A triangle wave between start and end. With a leg of 4 s, second 5 has phase 5 of 8, so u = (8 -
// 5) / 4 = 0.75: a quarter of the way back.
SimulatedVessel Position(const SceneVessel& vessel, double seconds) {
  if (vessel.legSeconds <= 0.0) return SimulatedVessel{vessel.row, vessel.column, vessel.radius};
  const double leg = vessel.legSeconds;
  const double phase = std::fmod(seconds, 2.0 * leg);  // exact in IEEE arithmetic
  const double u = phase < leg ? phase / leg : (2.0 * leg - phase) / leg;
  return SimulatedVessel{vessel.row + (vessel.endRow - vessel.row) * u,
                         vessel.column + (vessel.endColumn - vessel.column) * u, vessel.radius};
}

// Walls at least 2 px apart for as long as the scene is checked.
bool KeepsApart(const SceneVessel& a, const SceneVessel& b) {
  // Smallest distance allowed between centres: radii 6 and 24 need 6 + 24 + 6 + 2 = 38 pixels.
  const double least = a.radius + b.radius + 2 * kWall + 2;
  // Samples both paths every tenth of a second from 0 to 60 s, both ends included. Squared
  // distances are compared, which spares the root.
  for (int tenth = 0; tenth <= kCheckedSeconds * 10; ++tenth) {
    const SimulatedVessel p = Position(a, tenth / 10.0), q = Position(b, tenth / 10.0);
    const double dr = p.row - q.row, dc = p.column - q.column;
    if (dr * dr + dc * dc < least * least) return false;
  }
  return true;
}

// An empty list passes. The vessel must not be in the list yet, or it would be found too close to
// itself.
bool KeepsApart(const SceneVessel& vessel, const std::vector<SceneVessel>& others) {
  for (const SceneVessel& other : others)
    if (!KeepsApart(vessel, other)) return false;
  return true;
}

// Limits are in half pixels, so 12..48 gives radii 6.0 to 24.0 in steps of 0.5.
double DrawRadius(SceneRandom& random, int fromHalfPixels, int toHalfPixels) {
  return random.Between(fromHalfPixels, toHalfPixels) / 2.0;
}

void DrawFlow(SceneRandom& random, SceneVessel* vessel) {
  vessel->towardsProbe = random.Chance(50);
  vessel->pulsatility = random.Between(0, 100) / 100.0;
}

// A drift of up to maxSpeed tenths of a pixel per second in any direction, reversing after 3 to
// 60 s (most of them after the study's 30 s).
void DrawDrift(SceneRandom& random, SceneVessel* vessel, const Box& box, int minSpeed, int maxSpeed,
               int minLeg = 3, int maxLeg = 60) {
  const double speed = random.Between(minSpeed, maxSpeed) / 10.0;
  // Each declarator is finished before the next starts, so the row step is always drawn first. As
  // two arguments of one call their order would be open, and a seed could differ between
  // compilers. A step of (0, 0) leaves the vessel at rest.
  const int rowStep = random.Between(-100, 100), columnStep = random.Between(-100, 100);
  SetDrift(vessel, box, speed, rowStep, columnStep, random.Between(minLeg, maxLeg));
}

// A vessel wholly in view somewhere free (in the rows detection sees when upper), or false
// after many tries.
bool AddPlainVessel(SceneRandom& random, std::vector<SceneVessel>* vessels, int maxSpeed, bool upper = false,
                    int minLeg = 3, int maxLeg = 60) {
  // A failed try is thrown away whole and everything is drawn anew, radius included; the list
  // changes only on success.
  for (int attempt = 0; attempt < 200; ++attempt) {
    SceneVessel vessel{};
    vessel.radius = DrawRadius(random, 12, 48);
    Box box = InView(vessel.radius);
    // For radius 24 the centre stays at row 480 or above, so the wall ends at 507. The same box
    // limits the drift, so the vessel never sinks out of the rows seen.
    if (upper) box.bottom = kStoredRows - 1 - vessel.radius - kWall - 4;
    // The casts cut off half pixels: radius 6.5 gives a top of 35.5 and a lowest draw of 35. The
    // spare pixel in InView takes this up.
    vessel.row = random.Between(static_cast<int>(box.top), static_cast<int>(box.bottom));
    vessel.column = random.Between(static_cast<int>(box.left), static_cast<int>(box.right));
    DrawDrift(random, &vessel, box, 0, maxSpeed, minLeg, maxLeg);
    DrawFlow(random, &vessel);
    if (KeepsApart(vessel, *vessels)) {
      vessels->push_back(vessel);
      return true;
    }
  }
  return false;
}

// A vessel against one of the four edges (its centre 0..radius inside), drifting along it.
void AddEdgeVessel(SceneRandom& random, std::vector<SceneVessel>* vessels) {
  SceneVessel vessel{};
  vessel.radius = DrawRadius(random, 12, 48);
  const double r = vessel.radius;
  const int side = random.Between(0, 3);
  const double inside = random.Between(0, static_cast<int>(r));
  Box box{};
  const double speed = random.Between(0, 60) / 10.0;
  const int sign = random.Chance(50) ? 1 : -1;
  switch (side) {
    case 0:  // skin line
      vessel.row = inside;
      vessel.column = random.Between(static_cast<int>(r), static_cast<int>(kLastColumn - r));
      // The box has no height because the row is fixed; the row step of 0 below means SetDrift
      // never measures against it. The side cases do the same with the column.
      box = Box{vessel.row, vessel.row, r, kLastColumn - r};
      SetDrift(&vessel, box, speed, 0, sign, random.Between(3, 60));
      break;
    case 1:  // deepest row
      vessel.row = kLastRow - inside;
      vessel.column = random.Between(static_cast<int>(r), static_cast<int>(kLastColumn - r));
      box = Box{vessel.row, vessel.row, r, kLastColumn - r};
      SetDrift(&vessel, box, speed, 0, sign, random.Between(3, 60));
      break;
    case 2:  // column 0
      vessel.column = inside;
      vessel.row = random.Between(static_cast<int>(r + 25), static_cast<int>(kLastRow - r));
      box = Box{r + 25, kLastRow - r, vessel.column, vessel.column};
      SetDrift(&vessel, box, speed, sign, 0, random.Between(3, 60));
      break;
    default:  // column 511
      vessel.column = kLastColumn - inside;
      vessel.row = random.Between(static_cast<int>(r + 25), static_cast<int>(kLastRow - r));
      box = Box{r + 25, kLastRow - r, vessel.column, vessel.column};
      SetDrift(&vessel, box, speed, sign, 0, random.Between(3, 60));
      break;
  }
  // There is no KeepsApart test here: RandomScene calls this while the list is still empty, and
  // vessels added later are tested against this one.
  DrawFlow(random, &vessel);
  vessels->push_back(vessel);
}

// A vessel across row 511 (the last row the detector sees), drifting mostly sideways, and often
// a smaller whole one above it.
void AddRow511Vessels(SceneRandom& random, std::vector<SceneVessel>* vessels) {
  SceneVessel vessel{};
  vessel.radius = DrawRadius(random, 20, 48);
  const double r = vessel.radius;
  // Keeps the lumen across row 511 at time 0: radius 24 gives centres from 489 to 533.
  vessel.row = kStoredRows - 1 + random.Between(-static_cast<int>(r) + 2, static_cast<int>(r) - 2);
  vessel.column = random.Between(static_cast<int>(r + kWall + 1), static_cast<int>(kLastColumn - r - kWall - 1));
  // Only 3 rows of drift either way, so steep directions end soon: straight down at 4 px/s the
  // edge is 0.75 s away, under SetDrift's 1 s, and the vessel rests.
  const Box box{vessel.row - 3, vessel.row + 3, r + kWall + 1, kLastColumn - r - kWall - 1};
  DrawDrift(random, &vessel, box, 0, 40);
  DrawFlow(random, &vessel);
  vessels->push_back(vessel);
  if (!random.Chance(70)) return;
  for (int attempt = 0; attempt < 200; ++attempt) {
    SceneVessel whole{};
    // At least 1 px smaller in radius than the crossing vessel: radius 10 allows 12..18 half
    // pixels, or 6 to 9. If every try fails, the crossing vessel stays alone.
    whole.radius = DrawRadius(random, 12, static_cast<int>(2 * r) - 2);
    Box upper = InView(whole.radius);
    upper.bottom = kStoredRows - 1 - whole.radius - kWall - 4;
    if (upper.bottom <= upper.top) continue;
    whole.row = random.Between(static_cast<int>(upper.top), static_cast<int>(upper.bottom));
    whole.column = random.Between(static_cast<int>(upper.left), static_cast<int>(upper.right));
    DrawDrift(random, &whole, upper, 0, 40);
    DrawFlow(random, &whole);
    if (KeepsApart(whole, *vessels)) {
      vessels->push_back(whole);
      return;
    }
  }
}

// A large vessel (radius 16..24) with a small one (6..9) running beside it, 1 to 20 px between
// their walls; the pair drifts together.
bool AddSmallBesideLarge(SceneRandom& random, std::vector<SceneVessel>* vessels) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    SceneVessel large{}, small{};
    large.radius = DrawRadius(random, 32, 48);
    small.radius = DrawRadius(random, 12, 18);
    const int rowStep = random.Between(-100, 100), columnStep = random.Between(-100, 100);
    const double length = std::sqrt(static_cast<double>(rowStep * rowStep + columnStep * columnStep));
    if (length == 0.0) continue;
    // Distance between the centres: radii 20 and 8 with a gap of 5 give 20 + 8 + 6 + 5 = 39, laid
    // off along the drawn direction. KeepsApart asks for 2 px between walls, so a gap of 1 is
    // drawn again.
    const double apart = large.radius + small.radius + 2 * kWall + random.Between(1, 20);
    const Box box = InView(large.radius);
    large.row = random.Between(static_cast<int>(box.top), static_cast<int>(box.bottom));
    large.column = random.Between(static_cast<int>(box.left), static_cast<int>(box.right));
    small.row = large.row + apart * rowStep / length;
    small.column = large.column + apart * columnStep / length;
    const Box smallBox = InView(small.radius);
    // The large vessel was drawn inside its own box; the small one is placed relative to it and
    // may fall outside.
    if (!Inside(smallBox, small.row, small.column)) continue;
    // One drift for both, limited by both boxes.
    const double speed = random.Between(0, 50) / 10.0;
    const int driftRow = random.Between(-100, 100), driftColumn = random.Between(-100, 100);
    const int leg = random.Between(3, 60);
    SetDrift(&large, box, speed, driftRow, driftColumn, leg);
    SetDrift(&small, smallBox, speed, driftRow, driftColumn, leg);
    // The first pass finds how long each can drift, the second gives both the shorter leg, so they
    // turn together and their distance holds. Legs of 10 and 4 s become 4 and 4; if one is 0, both
    // rest.
    const double legSeconds = std::min(large.legSeconds, small.legSeconds);
    SetDrift(&large, box, speed, driftRow, driftColumn, legSeconds);
    SetDrift(&small, smallBox, speed, driftRow, driftColumn, legSeconds);
    if (large.legSeconds != small.legSeconds) {  // one of them could not move at all
      SetDrift(&large, box, 0, 0, 0, 0);
      SetDrift(&small, smallBox, 0, 0, 0, 0);
    }
    DrawFlow(random, &large);
    small.towardsProbe = !large.towardsProbe;  // an artery beside its vein
    small.pulsatility = random.Between(0, 100) / 100.0;
    if (!KeepsApart(large, small) || !KeepsApart(large, *vessels) || !KeepsApart(small, *vessels)) continue;
    vessels->push_back(large);
    vessels->push_back(small);
    return true;
  }
  return false;
}

// Indexed by the kind drawn in RandomScene, so the order must match the case numbers there.
const char* const kKinds[] = {"plain", "edge", "row511", "small-beside-large", "fast", "noisy"};

}  // namespace

// Follows the straight drift only; a swaying classic vessel has legSeconds 0 and reports 0. A leg
// of 30 rows and 40 columns in 10 s is 5 px/s.
double SceneVessel::Speed() const {
  if (legSeconds <= 0.0) return 0.0;
  const double dr = endRow - row, dc = endColumn - column;
  return std::sqrt(dr * dr + dc * dc) / legSeconds;
}

// Positions come in the order of vessels, one for each; SimulatedScreen::Render relies on this
// when it uses one index for both.
std::vector<SimulatedVessel> SimulatedScene::VesselsAt(double seconds) const {
  std::vector<SimulatedVessel> positions;
  positions.reserve(vessels.size());
  for (const SceneVessel& vessel : vessels) {
    // The name, not the vessel's fields, selects the motion. Screen scenes take the other branch
    // and stand still, as their legSeconds stays 0.
    if (name == "classic") {
      // The shift of 1.1 between row and column makes the path a loop instead of a line. The first
      // classic vessel at 5 s has angle pi / 2: column 150 + 24 = 174, row about 203.6.
      const double angle = 2.0 * kPi * seconds / vessel.periodSeconds + vessel.phase;
      positions.push_back(SimulatedVessel{vessel.row + vessel.rowAmplitude * std::sin(angle + 1.1),
                                          vessel.column + vessel.columnAmplitude * std::sin(angle), vessel.radius});
    } else {
      positions.push_back(Position(vessel, seconds));
    }
  }
  return positions;
}

SimulatedScene ClassicScene(uint32_t seed) {
  SimulatedScene scene;
  scene.name = "classic";
  scene.seed = seed;
  scene.kind = "classic";
  auto vessel = [](double row, double column, double radius, double rowAmplitude, double columnAmplitude,
                   double period, double phase, bool towards, double pulsatility) {
    SceneVessel v{row, column, radius};
    v.rowAmplitude = rowAmplitude;
    v.columnAmplitude = columnAmplitude;
    v.periodSeconds = period;
    v.phase = phase;
    v.towardsProbe = towards;
    v.pulsatility = pulsatility;
    return v;
  };
  scene.vessels = {
      vessel(200.0, 150.0, 18.0, 8.0, 24.0, 20.0, 0.0, false, 0.25),
      vessel(380.0, 330.0, 12.0, 6.0, 20.0, 17.0, 1.3, true, 0.85),
      vessel(700.0, 260.0, 15.0, 10.0, 22.0, 23.0, 2.6, false, 0.3),
  };
  return scene;
}

SimulatedScene RandomScene(uint32_t seed) {
  SimulatedScene scene;
  scene.name = "random";
  scene.seed = seed;
  // Adding, removing or moving a draw below changes everything drawn after it, and so the scene
  // that a seed stands for.
  SceneRandom random(seed);
  const int kind = random.Between(0, 5);
  scene.kind = kKinds[kind];

  std::vector<SceneVessel>& vessels = scene.vessels;
  const int extra = random.Between(0, 3);  // vessels besides those the kind places
  switch (kind) {
    case 1: AddEdgeVessel(random, &vessels); break;
    case 2: AddRow511Vessels(random, &vessels); break;
    case 3: AddSmallBesideLarge(random, &vessels); break;
    case 4:
      // Placed at rest (maxSpeed 0), the first in the upper rows; the block for kind 4 below gives
      // them their speeds.
      for (int v = 0; v < 1 + extra; ++v) AddPlainVessel(random, &vessels, 0, v == 0);
      break;
    default: break;
  }
  // The first vessel of a plain, fast or noisy scene lies where detection looks.
  if (kind == 0 || kind == 5) AddPlainVessel(random, &vessels, 60, true);
  // Stops at four vessels in all: a row511 scene that already has two takes at most two more, even
  // when extra is 3.
  if (kind != 4)
    for (int v = 0; v < extra && vessels.size() < 4; ++v) AddPlainVessel(random, &vessels, 60);
  // Speeds of the fast kind are 10..15 px/s.
  if (kind == 4) {
    // Vessels found apart at rest may meet once they move, so each is tested again against those
    // already kept. One that finds no drift in 20 tries, or comes too close, is dropped.
    std::vector<SceneVessel> moving;
    for (SceneVessel vessel : vessels) {
      const Box box = InView(vessel.radius);
      for (int attempt = 0; attempt < 20 && vessel.legSeconds <= 0.0; ++attempt)
        DrawDrift(random, &vessel, box, 100, 150, 2, 10);
      if (vessel.legSeconds > 0.0 && KeepsApart(vessel, moving)) moving.push_back(vessel);
    }
    vessels = moving;
  }

  // Tissue: layer depths, and a deep bright interface only where no vessel goes below it.
  scene.skinEnd = random.Between(12, 24);
  scene.fatEnd = random.Between(70, 200);
  scene.muscleEnd = random.Between(350, 700);
  // Lowest row a lumen and wall reach at either end of the drift, plus 70 rows of clearance: row
  // 700 with radius 20 gives 793.
  double deepest = 0;
  for (const SceneVessel& vessel : vessels)
    deepest = std::max(deepest, std::max(vessel.row, vessel.endRow) + vessel.radius + kWall + 70);
  const int interfaceFrom = std::max(760, static_cast<int>(deepest));
  // Past 990 there is no room, and 1100 lies below the last bitmap row, so no interface shows.
  // That case uses no draw, which shifts the draws after it.
  scene.interfaceRow = interfaceFrom <= 990 ? random.Between(interfaceFrom, 990) : 1100.0;

  if (kind == 5) {
    // Out of 256: 190 colours about 74% of the lumen pixels, while 252 in the quieter kinds
    // colours about 98%.
    scene.flowThreshold = static_cast<unsigned>(random.Between(190, 230));
    scene.noisePer10000 = random.Between(50, 300);
    scene.flashEvery = random.Between(4, 20);
    scene.flashFrames = random.Between(3, 10);
  } else {
    scene.flowThreshold = static_cast<unsigned>(random.Between(238, 252));
    scene.noisePer10000 = random.Between(3, 20);
    scene.flashEvery = random.Between(40, 120);
    scene.flashFrames = random.Between(1, 2);
  }
  return scene;
}

// Names must match exactly. For an unknown name *scene is left as it was, so callers must check
// the result.
bool MakeScene(const std::string& name, uint32_t seed, SimulatedScene* scene) {
  if (name == "classic") {
    *scene = ClassicScene(seed);
    return true;
  }
  if (name == "random") {
    *scene = RandomScene(seed);
    return true;
  }
  if (name == "screen") {
    *scene = ScreenScene(seed);
    return true;
  }
  return false;
}
