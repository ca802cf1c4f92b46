// The built-in simulated scanner: an automation control and a frame-receiver control that
// share one simulated device, answering the same DISPIDs as the real controls.
//
// Settings read from the environment:
//   QUILLON_FRAME_RATE  frames per second while transmitting (default 30)
//   QUILLON_SIM_SEED    seed of the picture's random sequence (default 1)
//   QUILLON_SIM_TRUTH   file that receives one CSV line per frame produced:
//                       frame number, imaging mode, then per vessel its centre row and column
//                       (display-buffer pixels) and lumen radius (pixels)
#pragma once

#include "platform/Ole.h"

#include <memory>

// The control object of the simulated scanner for clsid, or nullptr for an unknown class.
// The first control created makes a device; the control of the other class created next
// joins it.
std::unique_ptr<IControlObject> CreateSimulatedControl(REFCLSID clsid);

struct SimulatedScannerCounts {
  long produced = 0;  // frames rendered
  long dropped = 0;   // frames replaced by a newer one before the viewer took them
};

// The counts of the simulated device whose controls were created last; false when none lives.
bool GetSimulatedScannerCounts(SimulatedScannerCounts* counts);
