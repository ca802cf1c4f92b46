// Mouse presses at any window point, with any window size, any finite corners and any earlier
// mark: the mapping, the mark's hit test, the disc painted at the mark and the refinement that
// starts from it must do no undefined arithmetic and touch only the display buffer.
#include "processing/FrameProcessor.h"
#include "FuzzSupport.h"

#include "calibration/AffineCalibration.h"
#include "display/Display.h"
#include "display/Overlays.h"
#include "input/Input.h"
#include "base/RunLog.h"

#include <GL/glut.h>

#include <cmath>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  MakeViewerObjects();
  fuzz::QuietConsole();
  displayBuffer = new unsigned char[kDisplayBufferBytes];
  for (int i = 0; i < kDisplayBufferBytes; ++i) displayBuffer[i] = static_cast<unsigned char>((i / 3) * 37 % 251);
  runLog->m_Stream.close();  // the click records would fill the disk
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Reader in(data, size);
  windowWidth = in.Take<int32_t>();
  windowHeight = in.Take<int32_t>();
  for (int row = 0; row < 2; ++row)
    for (int corner = 0; corner < 4; ++corner) {
      const double value = in.Take<double>();
      if (!std::isfinite(value)) return -1;
      displayCorners[row][corner] = value;
    }
  vesselMarkRow = in.Take<int32_t>();
  vesselMarkColumn = in.Take<int32_t>();
  vesselMarkVisible = in.Take<uint8_t>() & 1;
  const int presses = 1 + in.Take<uint8_t>() % 4;
  for (int i = 0; i < presses; ++i) {
    const int x = in.Take<int32_t>(), y = in.Take<int32_t>();
    OnMouse(GLUT_LEFT_BUTTON, GLUT_DOWN, x, y);
    // What the next display does with the mark.
    if (vesselMarkVisible) {
      RefineVesselMark();
      PaintDisc(vesselMarkRow, vesselMarkColumn, 5, 255, 0, 255);
    }
  }
  return 0;
}
