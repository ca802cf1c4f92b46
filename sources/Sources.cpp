/*
 * Maps a source's name to its factory through one table, which the lookup, the name check and the
 * list in the error message all read, so a new source needs only a row there.
 */
#include "sources/Sources.h"

#include "sources/openigtlink/OpenIgtlSource.h"
#include "sources/replay/ReplaySource.h"
#include "sources/simulated/SimulatedSource.h"
#include "sources/video/VideoSource.h"
#include "platform/Settings.h"

#include <iostream>

namespace {

struct NamedSource {
  const char* name;
  SourceFactory factory;
};

const NamedSource kSources[] = {
    {"simulated", &MakeSimulatedSource},
    {"openigtlink", &MakeOpenIgtlSource},
    {"replay", &MakeReplaySource},
    {"video", &MakeVideoSource},
};

}  // namespace

// Names match exactly, case included; a null result can mean an unknown name or a class that
// CreateSourceControl doesn't know.
std::unique_ptr<IControlObject> CreateNamedSourceControl(const std::string& name, REFCLSID clsid) {
  for (const NamedSource& source : kSources)
    if (name == source.name) return CreateSourceControl(clsid, source.factory);
  return nullptr;
}

bool IsKnownSource(const std::string& name) {
  for (const NamedSource& source : kSources)
    if (name == source.name) return true;
  return false;
}

std::string KnownSourceNames() {
  std::string names;
  // The std::string makes this a concatenation, not a sum of two pointers; yields "simulated,
  // openigtlink, replay, video".
  for (const NamedSource& source : kSources) names += (names.empty() ? "" : ", ") + std::string(source.name);
  return names;
}

std::unique_ptr<IControlObject> CreateConfiguredSourceControl(REFCLSID clsid) {
  const std::string scanner = GetSettingString("QUILLON_SCANNER");
  if (auto control = CreateNamedSourceControl(scanner, clsid)) return control;
  static bool reported = false;
  // A known name with an unknown clsid also gets here, and must not be reported as an unknown
  // scanner.
  if (!reported && !IsKnownSource(scanner)) {
    std::cout << "Unknown scanner \"" << scanner << "\" in QUILLON_SCANNER (known: " << KnownSourceNames()
              << "); the scanner controls are not available" << std::endl;
    reported = true;
  }
  return nullptr;
}
