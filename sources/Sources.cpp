/*
 * Looks a source up by name in one fixed table, which creation, the name check and the message
 * list all read, so a new row serves all three.
 */
#include "sources/Sources.h"

#include "sources/openigtlink/OpenIgtlSource.h"
#include "sources/replay/ReplaySource.h"
#include "sources/simulated/SimulatedSource.h"
#include "sources/video/VideoSource.h"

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

// The match is exact and case-sensitive: "Replay" finds no row and gives nullptr.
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
  // The separator precedes every name but the first, giving "simulated, openigtlink, replay,
  // video" in table order.
  for (const NamedSource& source : kSources) names += (names.empty() ? "" : ", ") + std::string(source.name);
  return names;
}
