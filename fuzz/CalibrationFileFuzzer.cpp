// The calibration file QLAffineTransform.txt, any bytes: what start-up loads must leave
// finite display corners, and clicks through them must map without overflow.
#include "processing/FrameProcessor.h"
#include "FuzzSupport.h"

#include "calibration/AffineCalibration.h"
#include "calibration/CalibrationProcedure.h"
#include "display/Overlays.h"
#include "display/Display.h"

#include <cmath>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  MakeViewerObjects();
  fuzz::QuietConsole();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InScratchFolder scratch;
  fuzz::WriteFile("QLAffineTransform.txt", data, size);
  affineTransform = defaultAffineTransform;
  displayCorners = defaultCorners;
  LoadCalibration();
  for (int row = 0; row < 3; ++row)
    for (int corner = 0; corner < 4; ++corner) FUZZ_CHECK(std::isfinite(displayCorners[row][corner]));
  windowWidth = 1024;
  windowHeight = 768;
  for (int at : {-100000, -1, 0, 384, 512, 767, 1023, 100000}) {
    RowFromWindowX(at);
    ColumnFromWindowY(at);
  }
  return 0;
}
