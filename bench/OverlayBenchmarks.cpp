// The operator overlays' cost per display against the display without them, on the X display
// named by DISPLAY (a virtual one: Xvfb, Mesa's software renderer): the stale picture's banner
// with the status line, and the key list. Each iteration draws the picture and finishes it
// (glFinish), then times the overlays alone, finished (work), then times the picture's draw
// alone, finished (floor); ratio is overlays over draw. The renderer is asked to draw on the
// calling thread (LP_NUM_THREADS=0, unless set), so thread CPU time holds all of its work,
// whatever else the machine runs. Needs DISPLAY; without it the benchmarks say so and skip.
#include "FloorRatio.h"
#include "display/Display.h"
#include "display/OperatorOverlays.h"
#include "base/FrameSpacing.h"
#include "base/PictureWatchdog.h"

#include <GL/freeglut.h>

#include <cstdlib>
#include <vector>

namespace {

std::vector<unsigned char> buffer;

// One window for the whole run, made on first use.
bool OpenWindow() {
  static int state = 0;  // 0 not tried, 1 open, -1 failed
  if (state != 0) return state > 0;
  state = -1;
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return false;
  setenv("LP_NUM_THREADS", "0", 0);
  int argc = 1;
  char name[] = "quillon_bench";
  char* argv[] = {name, nullptr};
  glutInit(&argc, argv);
  glutInitDisplayMode(GLUT_DOUBLE);
  glutInitWindowSize(1024, 768);
  glutCreateWindow("Quillon(TM) overlays");
  SetupDisplay();
  OnReshape(1024, 768);
  windowWidth = 1024;
  windowHeight = 768;
  buffer.resize(kDisplayBufferBytes);
  for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<unsigned char>((i * 2654435761u) >> 24);
  displayBuffer = buffer.data();
  vesselMarkVisible = false;
  coloredPixelsVisible = false;
  for (int i = 0; i < 10; ++i) glutMainLoopEvent();  // mapped and exposed (its display runs)
  state = 1;
  return true;
}

void Run(benchmark::State& state, bool stale, bool status, bool keys, bool scale = false) {
  if (!OpenWindow()) {
    state.SkipWithError("needs an X display (DISPLAY), e.g. Xvfb :5 & DISPLAY=:5 build/quillon_bench");
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  PictureWatchdog::Clock::time_point last = start - std::chrono::seconds(10);
  pictureWatchdog = PictureWatchdog();
  pictureWatchdog.FrameDrawn(last, std::chrono::system_clock::now());
  if (stale) pictureWatchdog.Check(start, SourceLink::kProducing);
  statusLineVisible = status;
  keyListVisible = keys;
  depthScaleVisible = scale;
  // The simulated scanner's depth: 60 mm over the buffer's 1040 rows.
  SetLastFrameSpacing(scale ? FrameSpacing{60.0 / 1040, 60.0 / 1040} : FrameSpacing{});
  PrepareOperatorOverlays(start);  // reads the font back once
  FloorRatio ratio;
  for (auto _ : state) {
    DrawPicture();
    glFinish();
    ratio.Work([] {
      const auto now = std::chrono::steady_clock::now();
      PrepareOperatorOverlays(now);
      DrawOperatorOverlays(now);
      glFinish();
    });
    ratio.Floor([] {
      DrawPicture();
      glFinish();
    });
  }
  ratio.Report(state);

  statusLineVisible = false;
  keyListVisible = false;
  depthScaleVisible = false;
  SetLastFrameSpacing(FrameSpacing{});
  pictureWatchdog = PictureWatchdog();
}

// Banner, dimming, status line and depth scale together: the most a stale picture shows but
// the key list.
void BM_BannerStatusAndScaleVsDraw(benchmark::State& state) { Run(state, true, true, false, true); }
void BM_BannerAndStatusVsDraw(benchmark::State& state) { Run(state, true, true, false); }
void BM_KeyListVsDraw(benchmark::State& state) { Run(state, false, false, true); }
// Nothing shown: what the timing itself costs (the renderer's finish of a scene it has no
// new drawing for), to be taken off the two above.
void BM_NoOverlayVsDraw(benchmark::State& state) { Run(state, false, false, false); }

}  // namespace

BENCHMARK(BM_BannerStatusAndScaleVsDraw)->Unit(benchmark::kMicrosecond)->Iterations(400);
BENCHMARK(BM_BannerAndStatusVsDraw)->Unit(benchmark::kMicrosecond)->Iterations(400);
BENCHMARK(BM_KeyListVsDraw)->Unit(benchmark::kMicrosecond)->Iterations(400);
BENCHMARK(BM_NoOverlayVsDraw)->Unit(benchmark::kMicrosecond)->Iterations(400);
