// The flow front end: for frames that carry a whole scanner screen (true-colour frames: video,
// DICOM, OpenIGTLink RGB, replayed colour recordings, the simulated screen), which pixels are
// Doppler flow, decided before vessel detection's own threshold, erosion and dilation run; then,
// per vessel found, artery or vein. The simulated scanner's palette frames never come here.
//
// Rules, over the frames of a detection cycle (kFrames, more than a cardiac cycle at 30 fps):
//   map      a pixel is flow-coloured in a frame when its chroma (largest minus smallest of red,
//            green, blue) is at least kChroma and its hue is a Doppler map's: red to orange (red
//            leads green by kChroma / 2 and blue by kChroma) or blue to light blue (the same with
//            red and blue swapped). Gray, tinted gray and compression noise stay below kChroma;
//            green, white, cyan and yellow are no map's.
//   flash    a frame with far more flow-coloured pixels than the cycle's median is left out.
//   box      the colour box: the bounded area where flow colour appears and changes (rows and
//            columns holding at least kBoxLine such pixels); flow counts only inside it. Outside
//            it, a pixel of one colour in every frame is furniture (colour bar, coloured text and
//            icons, the box's outline); inside it constancy removes nothing. Where nothing changes
//            (a still picture) there is no box and map colours count everywhere.
//   pulse    a pixel is flow when it is flow-coloured in at least two of the kept frames: the
//            union over the cycle without single-frame specks, so an artery coloured only in
//            systole counts as a steady vein does.
//   kind     per vessel, the share of kept frames in which its coloured area is at least half
//            its largest: an artery below kArteryShare (pulsatile), a vein otherwise (steady).
//
// Settings (read once, said once on the console when a detection cycle first meets a true-colour
// frame): QUILLON_FLOW=screen (default: on for true-colour frames) or off; QUILLON_FLOW_MARK=
// largest (default), vein or artery: which vessel the mark goes to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class FlowFrontEnd {
 public:
  enum class Target { kLargest, kVein, kArtery };

  static constexpr int kFrames = 40;
  static constexpr int kChroma = 48;
  static constexpr int kBoxLine = 3;
  static constexpr double kArteryShare = 0.75;

  // True for red, green, blue that a Doppler map uses (the map rule).
  static bool FlowHue(int red, int green, int blue) {
    return (red - blue >= kChroma && 2 * (red - green) >= kChroma) || (blue - red >= kChroma && 2 * (blue - green) >= kChroma);
  }
  // Whether any of the pixels (red, green, blue bytes) has chroma of kChroma or more: the colour
  // flag of a true-colour frame while the front end is on.
  static bool AnyChroma(const unsigned char* rgb, size_t pixels);

  // The settings, read on the first call; the first call also says them on the console.
  static bool On();
  static Target MarkTarget();
  static void SetMarkTarget(Target target);  // for the accuracy study
  static const char* TargetName(Target target);

  // Starts a cycle over images of width x height pixels.
  void Begin(int width, int height);
  // Adds one frame (red, green, blue bytes per pixel, width x height of them).
  void Accumulate(const unsigned char* rgb);
  int Frames() const { return m_Frames; }
  // The cycle's flow as detection counts: 255 where a pixel is flow, 0 elsewhere; says what each
  // rule removed, one line each.
  void WriteCounts(unsigned char* counts);

  struct Vessel {
    int label = 0;
    bool artery = false;
    double share = 0;      // kept frames with at least half the largest coloured area
    unsigned long flowPixels = 0;
    double column = 0, row = 0;  // centre of the label's pixels (integer division, as detection)
  };
  // The vessels among labels 1..regions (ordered by size; at most kVessels of them), each with its
  // kind; the lines of the vessel report ("Vessel 1: vein, ...") and which vessel the mark goes
  // to (an index into the result) by MarkTarget.
  static constexpr unsigned long kVessels = 8;
  std::vector<Vessel> Classify(const unsigned int* labels, unsigned long regions, double spacingX, double spacingY,
                               size_t* marked);

  const std::vector<Vessel>& LastVessels() const { return m_Vessels; }

  // What the rules removed in the last WriteCounts, and the box found.
  struct Removed {
    long furniture = 0, changingOutside = 0, offMap = 0, specks = 0;
    int flashFrames = 0;
    int boxLeft = 0, boxTop = 0, boxRight = -1, boxBottom = -1;
  };
  const Removed& LastRemoved() const { return m_Removed; }

 private:
  int m_Width = 0, m_Height = 0;
  int m_Frames = 0;
  // Per pixel bits, 64 pixels a word (pixel i is bit i % 64 of word i / 64), so that a frame's pass
  // writes a few kilobytes and the vector paths test 64 pixels at a time.
  size_t m_Pixels = 0, m_Words = 0;
  std::vector<uint64_t> m_Planes;   // frame f's words from f * m_Words: flow-coloured in frame f
  std::vector<uint64_t> m_Changed;  // flow-coloured in the first frame, another colour in a later one
  std::vector<uint64_t> m_OffMap;   // chroma in a colour no Doppler map uses, in some frame
  std::vector<uint8_t> m_First;     // per word: the first frame's red, green, blue planes (64 each),
                                    // kept only for words with flow colour in it
  std::vector<long> m_FramePixels;  // per frame: flow-coloured pixels
  uint64_t m_Kept = 0;              // frames not left out as flashes
  std::vector<uint64_t> m_Flow;     // flow (WriteCounts)
  std::vector<Vessel> m_Vessels;     // the last Classify's
  Removed m_Removed;
};
