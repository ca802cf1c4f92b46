#include "study/AccuracyStudy.h"

#include "display/Display.h"
#include "processing/FlowFrontEnd.h"
#include "processing/FrameProcessor.h"
#include "scanner/InvisibleDialog.h"
#include "scanner/Scanner.h"
#include "sources/simulated/SimulatedPicture.h"
#include "sources/simulated/SimulatedScreen.h"

#include <itkImageFileReader.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>

const double kMarkSeconds[kMarkTimes] = {0.5, 3.0, 10.0, 30.0};

namespace {

// The mark times count from this frame, so it has to agree with the number of frames the processor
// accumulates. The loop in RunSeed recognises the detection itself by m_DetectVessels, not by this
// count.
const int kDopplerFrames = 10;  // frames a detection rests on
const int kStoredSide = 512;    // rows and columns the detector sees
const char kLabelImage[] = "markedVessels.tif";

// The scanner behind the two controls during a seed: its imaging state and the frame in hand.
struct StudyScanner {
  ScannerImaging imaging;
  std::vector<unsigned char> info = std::vector<unsigned char>(SimulatedPicture::kInfoBytes);
  std::vector<unsigned char> bits =
      std::vector<unsigned char>(static_cast<size_t>(SimulatedPicture::kWidth) * SimulatedPicture::kHeight);
};

// One static instance, because the controls are made from a class id alone and have no other way
// to reach the state that RunSeed renders into.
StudyScanner& Scanner() {
  static StudyScanner scanner;
  return scanner;
}

// Answers the automation calls the frame event makes (the imaging mode) and the frame receiver's
// hand-over of the frame in hand.
class StudyControl : public IControlObject {
 public:
  explicit StudyControl(bool automate) : m_Automate(automate) {}
  bool Invoke(DISPID dispid, const std::vector<VARIANT>& args, VARIANT* result) override {
    StudyScanner& scanner = Scanner();
    // Calls that no branch below handles still succeed and answer true.
    VARIANT answer = VARIANT::Bool(true);
    if (m_Automate) {
      // The mode is stored in the same imaging state that RunSeed passes to Render, so a mode set
      // during one frame event shapes the next frame drawn.
      if (dispid == DISPID_SetImagingMode && !args.empty()) scanner.imaging.imagingMode = static_cast<short>(args[0].lVal);
      if (dispid == DISPID_GetImagingMode) answer = VARIANT::Short(scanner.imaging.imagingMode);
    } else if (dispid == DISPID_GetFrameBitmapInfo) {
      // The address is taken at the moment of the call. RunSeed assigns whole vectors for screen
      // scenes, which may move the storage, so an address kept from an earlier frame may no longer
      // hold.
      answer = VARIANT::Long(reinterpret_cast<long>(scanner.info.data()));
    } else if (dispid == DISPID_GetFrameBits) {
      answer = VARIANT::Long(reinterpret_cast<long>(scanner.bits.data()));
    } else if (dispid == DISPID_GetFrameAcquisitionTime) {
      answer = VARIANT::Text("00:00:00.000");
    }
    if (result) *result = answer;
    return true;
  }
  void SetSite(IControlSite*) override {}

 private:
  bool m_Automate;
};

// The class id picks the role: CTTAutomate gets the imaging mode calls, and every other id gets
// the calls that hand over the frame.
std::unique_ptr<IControlObject> CreateStudyControl(REFCLSID clsid) {
  return std::make_unique<StudyControl>(clsid == CTTAutomate::clsid);
}

// The viewer's globals as a seed needs them, put back as they were afterwards; the console
// lines of detection go to a sink.
class SeedSetting {
 public:
  SeedSetting()
      : m_Buffer(kDisplayBufferBytes),
        m_DisplayBuffer(displayBuffer),
        m_HostBuffer(controlHost.m_DisplayBuffer),
        m_HostProcessor(controlHost.m_FrameProcessor),
        m_Console(std::cout.rdbuf(m_Sink.rdbuf())) {
    // The host's present controls have to go before new ones can be made. The creator is set only
    // around Create, so that controls created later do not come from this study.
    controlHost.DestroyWindow();
    SetControlCreatorForTesting(&CreateStudyControl);
    controlHost.Create(IDD_INVISIBLE_DIALOG, nullptr);
    SetControlCreatorForTesting(nullptr);
    // Both pointers name the same buffer, so the host and the code that reads the global, such as
    // WritePicture, see the same pixels.
    displayBuffer = m_Buffer.data();
    controlHost.m_DisplayBuffer = m_Buffer.data();
    controlHost.m_FrameProcessor = frameProcessor;
    m_SaveFrames = frameProcessor->m_SaveFrames;
    frameProcessor->m_SaveFrames = false;
    m_Mark = {vesselMarkVisible, vesselMarkRow, vesselMarkColumn};
    vesselMarkVisible = false;  // as the display starts: no mark until detection places one
    vesselMarkRow = 0;
    vesselMarkColumn = 0;
  }
  // Runs on every way out of RunSeed once the setting exists. The pointers go back before the
  // members are destroyed, so no global is left pointing into the freed m_Buffer. m_DetectVessels
  // is cleared rather than restored, so a search still running at the end of a seed does not
  // outlive it.
  ~SeedSetting() {
    controlHost.DestroyWindow();
    displayBuffer = m_DisplayBuffer;
    controlHost.m_DisplayBuffer = m_HostBuffer;
    controlHost.m_FrameProcessor = m_HostProcessor;
    frameProcessor->m_SaveFrames = m_SaveFrames;
    frameProcessor->m_DetectVessels = false;
    vesselMarkVisible = m_Mark.visible;
    vesselMarkRow = m_Mark.row;
    vesselMarkColumn = m_Mark.column;
    std::cout.rdbuf(m_Console);
  }

 private:
  std::vector<unsigned char> m_Buffer;
  unsigned char* m_DisplayBuffer;
  unsigned char* m_HostBuffer;
  FrameProcessor* m_HostProcessor;
  // Must stay declared before m_Console: members are initialised in declaration order, and the
  // initialiser of m_Console takes this stream's buffer.
  std::ostringstream m_Sink;
  std::streambuf* m_Console;
  bool m_SaveFrames = false;
  struct {
    bool visible;
    int row, column;
  } m_Mark;
};

struct Region {
  int row, column;  // centre, as the detector computes it (integer division)
};

// The regions of the last detection, largest first, from its label image (labels 1..N stretched
// to 0..255, so the order of the values is the order of the labels).
std::vector<Region> ReadRegions() {
  typedef itk::ImageFileReader<GrayImageType> ReaderType;
  std::vector<Region> regions;
  ReaderType::Pointer reader = ReaderType::New();
  reader->SetFileName(kLabelImage);
  // A missing or unreadable label image gives an empty list, not an error.
  try {
    reader->Update();
  } catch (const itk::ExceptionObject&) {
    return regions;
  }
  const GrayImageType* image = reader->GetOutput();
  const itk::Size<2> size = image->GetLargestPossibleRegion().GetSize();
  // The pointer advances once per column across all rows, which relies on the pixels lying row by
  // row without gaps.
  const unsigned char* value = image->GetBufferPointer();
  uint64_t columnSum[256] = {}, rowSum[256] = {}, pixels[256] = {};
  for (uint64_t row = 0; row < size[1]; ++row)
    for (uint64_t column = 0; column < size[0]; ++column, ++value) {
      columnSum[*value] += column;
      rowSum[*value] += row;
      ++pixels[*value];
    }
  // Value 0 is the background and is left out. Stretching leaves gaps between the values, which
  // have no pixels and are skipped. The division drops the fraction: pixels in rows 10 and 11 give
  // 21 / 2 = 10.
  for (int label = 1; label < 256; ++label)
    if (pixels[label])
      regions.push_back(Region{static_cast<int>(rowSum[label] / pixels[label]), static_cast<int>(columnSum[label] / pixels[label])});
  return regions;
}

double Distance(double row, double column, const SimulatedVessel& vessel) {
  return std::hypot(row - vessel.row, column - vessel.column);
}

// Returns -1 for an empty list. RunSeed uses the result as an index, so it needs at least one
// vessel there. Of equally near vessels the first wins.
int Nearest(double row, double column, const std::vector<SimulatedVessel>& vessels) {
  int nearest = -1;
  for (size_t v = 0; v < vessels.size(); ++v)
    if (nearest < 0 || Distance(row, column, vessels[v]) < Distance(row, column, vessels[nearest])) nearest = static_cast<int>(v);
  return nearest;
}

// Share of a lumen's pixel centres in the stored part.
double StoredShare(const SimulatedVessel& vessel) {
  // Walks a square one pixel larger than the radius, since the centre is cut down to whole pixels,
  // and counts the pixel centres strictly inside the circle. A lumen centred on row 511.5, well
  // inside the columns, has as many rows up to 511 as from 512 on. Its share is exactly 0.5, which
  // fails the test for more than half in RunSeed.
  long all = 0, stored = 0;
  const int r = static_cast<int>(vessel.radius) + 1;
  for (int row = static_cast<int>(vessel.row) - r; row <= static_cast<int>(vessel.row) + r + 1; ++row)
    for (int column = static_cast<int>(vessel.column) - r; column <= static_cast<int>(vessel.column) + r + 1; ++column) {
      const double dr = row - vessel.row, dc = column - vessel.column;
      if (dr * dr + dc * dc >= vessel.radius * vessel.radius) continue;
      ++all;
      stored += row >= 0 && row < kStoredSide && column >= 0 && column < kStoredSide;
    }
  return all ? static_cast<double>(stored) / all : 0.0;
}

// What the scene shows at the last accumulated frame.
std::string Tags(const SimulatedScene& scene, const std::vector<SimulatedVessel>& vessels) {
  const double kWall = kVesselWallThickness;
  bool edge = false, row511 = false, smallBesideLarge = false, fast = false;
  for (size_t v = 0; v < vessels.size(); ++v) {
    const SimulatedVessel& a = vessels[v];
    const double outer = a.radius + kWall;
    // The outer wall, not the lumen, is held against a margin of 3 pixels inside the last row,
    // 1023, and the last column, 511.
    edge |= a.row - outer < 3 || a.row + outer > 1023 - 3 || a.column - outer < 3 || a.column + outer > 511 - 3;
    // Pixel centres are whole numbers, so the border between rows 511 and 512 lies at 511.5. A
    // lumen at row 505 with radius 10 reaches 515 and crosses it; with radius 5 it ends at 510 and
    // does not.
    row511 |= a.row - a.radius < kStoredSide - 0.5 && a.row + a.radius > kStoredSide - 0.5;
    // Reads the drawn scene by the index of the moved vessel, so both lists must keep the same
    // order. The small allowance lets a speed of 10 that rounding left just below still count.
    fast |= scene.vessels[v].Speed() >= 10.0 - 1e-9;
    // Measures the gap between the outer walls. Centres 48 apart with radii 8 and 20 leave 20
    // before the walls are taken off, so the pair counts. A vessel cannot pair with itself, as no
    // radius is both at most 10 and at least 16.
    for (const SimulatedVessel& b : vessels)
      smallBesideLarge |= a.radius <= 10 && b.radius >= 16 && Distance(a.row, a.column, b) - a.radius - b.radius - 2 * kWall <= 20;
  }
  const bool noisy = scene.kind == "noisy";
  std::string tags;
  const std::pair<bool, const char*> all[] = {
      {edge, "edge"}, {row511, "row511"}, {smallBesideLarge, "small-beside-large"}, {fast, "fast"}, {noisy, "noisy"}};
  // Several tags are joined with a plus sign, as in "edge+fast". Summary splits the seeds into
  // groups by these names and this separator, so a new tag has to be added to its list too.
  for (const auto& tag : all)
    if (tag.first) tags += (tags.empty() ? "" : "+") + std::string(tag.second);
  return tags.empty() ? "plain" : tags;
}

// The display buffer as the screen shows it (the buffer holds complements), as a binary PPM.
void WritePicture(const std::string& path) {
  std::ofstream file(path, std::ios::binary);
  // The size in this header must match the bytes that follow: 512 x 1024 pixels of three bytes
  // need kDisplayBufferBytes to be 1572864.
  file << "P6\n512 1024\n255\n";
  for (int i = 0; i < kDisplayBufferBytes; ++i) file.put(static_cast<char>(255 - displayBuffer[i]));
}

}  // namespace

SeedResult RunSeed(uint32_t seed, const StudyOptions& options) {
  SeedResult result;
  result.seed = seed;
  SimulatedScene scene;
  // If no scene can be made, the result goes back with only its seed set, before any global is
  // touched.
  if (!MakeScene(options.scene, seed, &scene)) return result;
  result.kind = scene.kind;
  result.vessels = static_cast<int>(scene.vessels.size());
  // Made for screen scenes as well: there it draws nothing, but its VesselsAt supplies the true
  // positions.
  SimulatedPicture picture(scene);
  const bool screen = scene.name == "screen";
  std::unique_ptr<SimulatedScreen> screenPicture;
  SourceFrame screenFrame;
  if (screen) {
    screenPicture = std::make_unique<SimulatedScreen>(scene);
    result.asked = seed % 2 == 0 ? "vein" : "artery";
  }
  const int cycle = screen ? FlowFrontEnd::kFrames : kDopplerFrames;
  // A rate below 1 is raised to 1, since the rate divides the frame number to give the time.
  const int rate = std::max(1, options.framesPerSecond);

  SeedSetting setting;
  // Follows the same even and odd rule as result.asked above. The judgement compares against
  // result.asked, so the two must change together.
  if (screen) FlowFrontEnd::SetMarkTarget(seed % 2 == 0 ? FlowFrontEnd::Target::kVein : FlowFrontEnd::Target::kArtery);
  // Removes the image of an earlier seed, so that ReadRegions cannot count old regions for this
  // one.
  std::remove(kLabelImage);
  StudyScanner& scanner = Scanner();
  scanner.imaging = ScannerImaging{};
  scanner.imaging.imagingMode = 3;  // Color Doppler, and 'D' pressed
  frameProcessor->ResetDoppler();
  frameProcessor->m_DetectVessels = true;

  int markFrame[kMarkTimes];
  // With a cycle of 10 frames at 30 per second, the marks fall on frames 25, 100, 310 and 910.
  for (int k = 0; k < kMarkTimes; ++k)
    markFrame[k] = cycle + static_cast<int>(std::lround(kMarkSeconds[k] * rate));
  // The first mark time is kept even when lastSeconds is shorter. With lastSeconds at 5 and 30
  // frames per second the run ends at the 3 s mark, and the later mark fields keep -1.
  int lastFrame = markFrame[0];
  for (int k = 0; k < kMarkTimes; ++k)
    if (kMarkSeconds[k] <= options.lastSeconds) lastFrame = markFrame[k];
  std::vector<std::vector<SimulatedVessel>> accumulated;

  for (int frame = 1; frame <= lastFrame; ++frame) {
    const double seconds = static_cast<double>(frame) / rate;
    if (screen) {
      screenPicture->Render(scanner.imaging, frame, seconds, &screenFrame);
      scanner.info = screenFrame.info;
      scanner.bits = screenFrame.bits;
    } else {
      picture.Render(scanner.imaging, frame, seconds, scanner.info.data(), scanner.bits.data());
    }
    // Has to be read before the frame event, which clears the flag on the frame where detection
    // runs. The change from set to cleared is what tells that frame apart, and it still counts as
    // accumulated.
    const bool accumulating = frameProcessor->m_DetectVessels;
    controlHost.OnFrameArrived();
    const std::vector<SimulatedVessel> vessels = picture.VesselsAt(seconds);
    if (accumulating) accumulated.push_back(vessels);

    if (accumulating && !frameProcessor->m_DetectVessels) {  // detection ran on this frame
      result.tags = Tags(scene, vessels);
      result.found = frameProcessor->m_VesselFound;
      const std::vector<Region> regions = result.found ? ReadRegions() : std::vector<Region>();
      result.regions = static_cast<int>(regions.size());
      for (const Region& region : regions) {
        // A region in the wall or just beside a vessel is not false: for a radius of 10, one 20
        // pixels from the centre still belongs to it, and one at 21 does not.
        bool near = false;
        for (const SimulatedVessel& vessel : vessels) near |= Distance(region.row, region.column, vessel) <= 2 * vessel.radius;
        result.falseClusters += !near;
      }
      // Starts below any radius so that the first eligible vessel is taken. Of equal radii the
      // first stays, until the vessel actually found replaces it below.
      double largest = -1;
      for (size_t v = 0; v < vessels.size(); ++v) {
        if (screen && scene.vessels[v].artery != (result.asked == "artery")) continue;
        if (StoredShare(vessels[v]) > 0.5 && vessels[v].radius > largest) {
          largest = vessels[v].radius;
          result.rightVessel = static_cast<int>(v);
        }
      }
      if (result.found) {
        result.clusterRow = frameProcessor->m_VesselY;
        result.clusterColumn = frameProcessor->m_VesselX;
        const int nearest = Nearest(result.clusterRow, result.clusterColumn, vessels);
        result.trackedVessel = nearest;
        result.nearestError = Distance(result.clusterRow, result.clusterColumn, vessels[nearest]);
        // Comparing radii for exact equality works because largest is a copy of one of these
        // values. The stored share and the kind are tested again, since a vessel of the same
        // radius may be ineligible.
        result.right = result.rightVessel >= 0 && vessels[nearest].radius == largest &&
                       StoredShare(vessels[nearest]) > 0.5 && result.nearestError < vessels[nearest].radius &&
                       (!screen || scene.vessels[nearest].artery == (result.asked == "artery"));
        if (screen) {
          result.furnitureMark = result.nearestError >= vessels[nearest].radius;
          // Each vessel found within a lumen against that lumen's kind.
          if (frameProcessor->m_FlowFrontEnd)
            for (const FlowFrontEnd::Vessel& found : frameProcessor->m_FlowFrontEnd->LastVessels()) {
              const int v = Nearest(found.row, found.column, vessels);
              if (Distance(found.row, found.column, vessels[v]) >= vessels[v].radius) continue;
              ++result.kindsJudged;
              result.kindsRight += found.artery == scene.vessels[v].artery;
            }
        }
        if (result.right) result.rightVessel = nearest;  // of equal radii, the one found
        // Also measured when the wrong vessel was found, so the error then shows how far off the
        // choice was. When nothing was found it stays -1.
        if (result.rightVessel >= 0) {
          result.centreError = Distance(result.clusterRow, result.clusterColumn, vessels[result.rightVessel]);
          // The cluster stays fixed while the vessel's true place is taken from each accumulated
          // frame. The list cannot be empty, as the present frame was just added.
          double sum = 0;
          for (const std::vector<SimulatedVessel>& at : accumulated)
            sum += Distance(result.clusterRow, result.clusterColumn, at[result.rightVessel]);
          result.centreErrorMean = sum / accumulated.size();
        }
      }
    }

    // Has to come before the picture is written and the mark is measured, because both read what
    // this call updates.
    PaintOverlays();  // the display of this frame: hand-over, refinement, painting
    if (options.pictures && (frame == cycle || frame == lastFrame)) {
      // %g drops trailing zeros, so seed 7 ends in seed-7-30s.ppm after a full run and in
      // seed-7-0.5s.ppm after the shortest.
      char name[64];
      if (frame == cycle) snprintf(name, sizeof name, "seed-%u-detection.ppm", seed);
      else snprintf(name, sizeof name, "seed-%u-%gs.ppm", seed, (lastFrame - cycle) / static_cast<double>(rate));
      WritePicture(name);
    }

    for (int k = 0; k < kMarkTimes; ++k) {
      // A hidden mark leaves -1 for this time. A visible one is held against where the tracked
      // vessel is now, not where it was at detection, so the mark has to follow a moving vessel to
      // score well.
      if (frame != markFrame[k] || result.trackedVessel < 0 || !vesselMarkVisible) continue;
      const SimulatedVessel& vessel = vessels[result.trackedVessel];
      result.markError[k] = Distance(vesselMarkRow, vesselMarkColumn, vessel);
      result.markInLumen[k] = result.markError[k] < vessel.radius;
    }
    // The mark fields keep -1, and a run meant to go on longer ends without its last picture.
    if (frame >= markFrame[0] && result.trackedVessel < 0) break;  // nothing to follow
  }
  return result;
}

// The columns must stay in the order in which CsvLine prints its fields.
std::string CsvHeader() {
  std::string header =
      "seed,kind,tags,vessels,found,regions,cluster1_row,cluster1_column,right_vessel,right,"
      "centre_error,centre_error_mean10,nearest_error,false_clusters,tracked_vessel";
  for (double seconds : kMarkSeconds) {
    char text[64];
    snprintf(text, sizeof text, ",mark_error_%gs,mark_in_lumen_%gs", seconds, seconds);
    header += text;
  }
  return header;
}

std::string CsvLine(const SeedResult& r) {
  char line[512];
  // snprintf returns the length the text needs, so adding up the lengths works only while the
  // whole line fits in the buffer. Fields added here must keep to that.
  int length = snprintf(line, sizeof line, "%u,%s,%s,%d,%d,%d,%d,%d,%d,%d,%.2f,%.2f,%.2f,%d,%d", r.seed, r.kind.c_str(),
                        r.tags.c_str(), r.vessels, r.found, r.regions, r.clusterRow, r.clusterColumn, r.rightVessel,
                        r.right, r.centreError, r.centreErrorMean, r.nearestError, r.falseClusters, r.trackedVessel);
  for (int k = 0; k < kMarkTimes; ++k)
    length += snprintf(line + length, sizeof line - length, ",%.2f,%d", r.markError[k], r.markInLumen[k]);
  if (!r.asked.empty())
    snprintf(line + length, sizeof line - length, ",%s,%d,%d,%d", r.asked.c_str(), r.kindsJudged, r.kindsRight, r.furnitureMark);
  return line;
}

// Fits only lines with asked set, because CsvLine leaves these four fields out for other scenes.
std::string ScreenCsvHeader() {
  return CsvHeader() + ",asked,kinds_judged,kinds_right,furniture_mark";
}

namespace {

// The value below which a share q of the sorted values lies (nearest rank); -1 when empty.
double Percentile(std::vector<double> values, double q) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  // Ten values give rank 5 for q = 0.5, the lower of the two middle values and not their mean, and
  // rank 10 for q = 0.95, the largest. The clamp below keeps the rank between 1 and the number of
  // values.
  const size_t rank = static_cast<size_t>(std::ceil(q * values.size()));
  return values[std::min(values.size(), std::max<size_t>(rank, 1)) - 1];
}

std::string Percent(int part, int whole) {
  char text[32];
  // The dash is as wide as a printed number, so the table columns stay aligned.
  if (whole == 0) return "  -  ";
  snprintf(text, sizeof text, "%5.1f", 100.0 * part / whole);
  return text;
}

std::string Pixels(double value) {
  char text[32];
  if (value < 0) return "   -  ";
  snprintf(text, sizeof text, "%6.1f", value);
  return text;
}

// How badly a seed went: a wrong or missing vessel first, a mark that vanished next, then the
// larger of the centre error and the final mark error.
double Badness(const SeedResult& r) {
  // The steps are far enough apart to rank by kind of failure first. A wrong vessel 80 pixels off
  // scores 1000080, a miss with nothing measured 999999, a vanished mark on the right vessel
  // 100000, and a right one 12 pixels off just 12. A seed without an eligible vessel never gets
  // the million.
  double worst = std::max(r.centreError, r.markError[kMarkTimes - 1]);
  if (r.trackedVessel >= 0 && r.markError[kMarkTimes - 1] < 0) worst = 1e5;
  return (r.rightVessel >= 0 && !r.right ? 1e6 : 0.0) + worst;
}

// One summary row over a group of results.
std::string Row(const std::string& name, const std::vector<const SeedResult*>& group) {
  int judged = 0, found = 0, right = 0, falseClusters = 0, marked = 0;
  int within[kMarkTimes] = {};
  std::vector<double> errors;
  const SeedResult* worst = nullptr;
  for (const SeedResult* r : group) {
    // Only seeds with an eligible vessel count towards found and right, so a detection in a scene
    // without one does not raise the shares.
    if (r->rightVessel >= 0) {
      ++judged;
      found += r->found;
      right += r->right;
    }
    falseClusters += r->falseClusters;
    if (r->centreError >= 0) errors.push_back(r->centreError);
    // The shares of marks are taken of the seeds with a tracked vessel, so a mark that vanished
    // counts as a miss. The test for 0 or more below is needed because -1 would otherwise pass as
    // within 3 pixels.
    if (r->trackedVessel >= 0) ++marked;
    for (int k = 0; k < kMarkTimes; ++k) within[k] += r->markError[k] >= 0 && r->markError[k] <= 3.0;
    if (!worst || Badness(*r) > Badness(*worst)) worst = r;
  }
  char line[400];
  // The strings behind the c_str() calls are temporaries that live until this statement ends, so
  // they must be used within it. An empty group has no worst seed and shows a dash.
  snprintf(line, sizeof line, "%-24s %5zu %5d %s %s %s %s %5d  %s %s %s %s  %s", name.c_str(), group.size(), judged,
           Percent(found, judged).c_str(), Percent(right, judged).c_str(),
           Pixels(Percentile(errors, 0.5)).c_str(), Pixels(Percentile(errors, 0.95)).c_str(), falseClusters,
           Percent(within[0], marked).c_str(), Percent(within[1], marked).c_str(), Percent(within[2], marked).c_str(),
           Percent(within[3], marked).c_str(), worst ? std::to_string(worst->seed).c_str() : "-");
  return line;
}

}  // namespace

std::string Summary(const std::vector<SeedResult>& results) {
  std::ostringstream out;
  std::vector<const SeedResult*> all;
  // The groups hold pointers into results and copy nothing, so the vector must stay unchanged
  // while the table is built.
  for (const SeedResult& r : results) all.push_back(&r);
  out << "                         seeds judged found right  centre error  false  marks within 3 px (%)    worst\n"
      << "                                       (%)   (%)  median   95th clusters  0.5s    3s   10s   30s   seed\n";
  out << Row("all", all) << "\n";
  // By what the scenes show at detection (a seed may show several), then by the kind drawn.
  const char* const tags[] = {"plain", "edge", "row511", "small-beside-large", "fast", "noisy"};
  for (const char* tag : tags) {
    std::vector<const SeedResult*> group;
    for (const SeedResult& r : results) {
      // Plus signs at both ends make the search match whole tags only: "edge+fast" becomes
      // "+edge+fast+", which contains "+fast+". The empty tags of a seed where detection never ran
      // match no group.
      const std::string padded = "+" + r.tags + "+";
      if (padded.find("+" + std::string(tag) + "+") != std::string::npos) group.push_back(&r);
    }
    if (!group.empty()) out << Row("shows " + std::string(tag), group) << "\n";
  }
  std::map<std::string, std::vector<const SeedResult*>> kinds;
  for (const SeedResult& r : results) kinds[r.kind].push_back(&r);
  for (const auto& kind : kinds) out << Row("drawn " + kind.first, kind.second) << "\n";

  // Screen scenes: the vessel of the asked kind, the kinds, the marks on furniture.
  int screens = 0, judged = 0, right = 0, kindsJudged = 0, kindsRight = 0, furniture = 0;
  std::vector<double> errors;
  for (const SeedResult& r : results) {
    if (r.asked.empty()) continue;
    ++screens;
    if (r.rightVessel >= 0) {
      ++judged;
      right += r.right;
    }
    kindsJudged += r.kindsJudged;
    kindsRight += r.kindsRight;
    furniture += r.furnitureMark;
    // Takes errors from right vessels only, unlike Row, which also takes the errors of wrong ones,
    // so the two medians can differ for the same seeds.
    if (r.right) errors.push_back(r.centreError);
  }
  if (screens > 0) {
    char text[400];
    snprintf(text, sizeof text,
             "screen scenes: %d seeds, %d judged; right vessel of the asked kind %s %%; kind right %s %% of %d vessels "
             "found in a lumen; marks outside every lumen %d; centre error (right vessel) median %s px, 95th %s px\n",
             screens, judged, Percent(right, judged).c_str(), Percent(kindsRight, kindsJudged).c_str(), kindsJudged,
             furniture, Pixels(Percentile(errors, 0.5)).c_str(), Pixels(Percentile(errors, 0.95)).c_str());
    out << text;
  }
  // Worst seeds: wrong vessel first, then by the larger of centre error and final mark error.
  std::vector<const SeedResult*> order = all;
  // The stable sort keeps equally bad seeds in the order of the results, so the list comes out the
  // same each time.
  std::stable_sort(order.begin(), order.end(),
                   [](const SeedResult* a, const SeedResult* b) { return Badness(*a) > Badness(*b); });
  out << "judged: seeds with an eligible vessel; found and right are shares of those; centre error\n"
         "against the right vessel (pixels); marks against the vessel nearest to cluster 1\n";
  out << "worst seeds:";
  for (size_t i = 0; i < std::min<size_t>(10, order.size()); ++i) {
    const SeedResult& r = *order[i];
    char text[200];
    // The order of the cases matters: a seed without an eligible vessel is named first, because
    // right is false there too and it would otherwise read as a wrong vessel. Errors that were not
    // measured print as -1.0.
    snprintf(text, sizeof text, "\n  seed %u (%s; %s): %s, centre error %.1f px, mark error at 30 s %.1f px", r.seed,
             r.kind.c_str(), r.tags.c_str(),
             r.rightVessel < 0 ? (r.found ? "no eligible vessel, one marked" : "no eligible vessel")
             : !r.found        ? "nothing found"
             : r.right         ? "right vessel"
                               : "wrong vessel",
             r.centreError, r.markError[kMarkTimes - 1]);
    out << text;
  }
  out << "\n";
  return out.str();
}
