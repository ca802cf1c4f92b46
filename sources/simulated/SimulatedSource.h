// The built-in simulated scanner: a device that renders SimulatedPicture frames at the frame
// rate while the stream is transmitted and received.
//
// Settings read from the environment:
//   QUILLON_FRAME_RATE  frames per second while transmitting (default 30)
//   QUILLON_SIM_SEED    seed of the picture's random sequence (default 1)
//   QUILLON_SIM_SCENE   classic (default: the fixed scene) or random (drawn from the seed)
//   QUILLON_SIM_TRUTH   file that receives one CSV line per frame produced:
//                       frame number, imaging mode, then per vessel its centre row and column
//                       (display-buffer pixels) and lumen radius (pixels); a random scene's
//                       lines end with three more columns: "random", the seed, and the kind
//                       of scene drawn
#pragma once

#include "sources/SourceDevice.h"

#include <memory>

std::shared_ptr<SourceDevice> MakeSimulatedSource();

// The simulated scanner's control object for clsid, or nullptr for an unknown class.
std::unique_ptr<IControlObject> CreateSimulatedControl(REFCLSID clsid);
