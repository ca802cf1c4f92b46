// The frame sources QUILLON_SCANNER can name.
#pragma once

#include "platform/Ole.h"

#include <memory>
#include <string>

// The control object for clsid of the source called name; nullptr for an unknown name or class.
std::unique_ptr<IControlObject> CreateNamedSourceControl(const std::string& name, REFCLSID clsid);

bool IsKnownSource(const std::string& name);

// The known names, comma-separated, for messages.
std::string KnownSourceNames();

// The control object for clsid of the source QUILLON_SCANNER names (default "simulated"); an
// unknown name is reported once and gives nullptr. Main installs it with SetControlCreator.
std::unique_ptr<IControlObject> CreateConfiguredSourceControl(REFCLSID clsid);
