// PLACEHOLDER: replaced by the simulated scanner.
#include "platform/simulated/SimulatedScanner.h"
std::unique_ptr<IControlObject> CreateSimulatedControl(REFCLSID) { return nullptr; }
