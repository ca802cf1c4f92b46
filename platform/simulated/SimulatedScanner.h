// The built-in simulated scanner: an automation control and a frame-receiver control that
// share one simulated device, answering the same DISPIDs as the real controls.
#pragma once

#include "platform/Ole.h"

#include <memory>

// The control object of the simulated scanner for clsid, or nullptr for an unknown class.
std::unique_ptr<IControlObject> CreateSimulatedControl(REFCLSID clsid);
