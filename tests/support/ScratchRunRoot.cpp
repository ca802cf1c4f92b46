// Linked into every test, benchmark and fuzzing binary: the viewer's objects, made as main
// starts, make a run folder under QUILLON_RUN_ROOT. Unless the caller chose a root, it is
// pointed at a fresh folder in /tmp, removed at exit, so that no binary leaves a run folder in
// its working folder.
#include <stdlib.h>

#include <string>

namespace {

std::string& ScratchRoot() {
  static std::string* root = new std::string;  // outlives every static destructor
  return *root;
}

void RemoveScratchRoot() {
  const std::string command = "rm -rf '" + ScratchRoot() + "'";
  if (system(command.c_str()) != 0) return;
}

// Before main and every other constructor.
__attribute__((constructor(101))) void PointRunRootAtScratch() {
  if (getenv("QUILLON_RUN_ROOT")) return;
  char pattern[] = "/tmp/quillon-runs-XXXXXX";
  if (!mkdtemp(pattern)) return;
  ScratchRoot() = pattern;
  setenv("QUILLON_RUN_ROOT", (ScratchRoot() + "/").c_str(), 1);
  atexit(RemoveScratchRoot);
}

}  // namespace
