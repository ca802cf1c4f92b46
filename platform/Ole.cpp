/*
 * Chooses the object behind a control: the test creator's if one is set, else the source named by
 * QUILLON_SCANNER, else a MissingControl that refuses every call. Without a test creator the
 * result is never null, so callers see an absent scanner as failed calls.
 */
#include "platform/Ole.h"
#include "platform/Settings.h"
#include "sources/Sources.h"

#include <iostream>

namespace {

ControlCreator creatorForTesting = nullptr;

// Stands in for a control that is not installed: every call fails.
class MissingControl : public IControlObject {
 public:
  bool Invoke(DISPID, const std::vector<VARIANT>&, VARIANT* result) override {
    if (result) *result = VARIANT{};
    return false;
  }
  void SetSite(IControlSite*) override {}
};

}  // namespace

void SetControlCreatorForTesting(ControlCreator creator) {
  creatorForTesting = creator;
}

std::unique_ptr<IControlObject> CoCreateControl(REFCLSID clsid) {
  if (creatorForTesting) return creatorForTesting(clsid);
  const std::string scanner = GetSettingString("QUILLON_SCANNER");
  if (auto control = CreateNamedSourceControl(scanner, clsid)) return control;
  static bool reported = false;
  // A known source that offers nothing for this clsid falls through silently; only an unknown name
  // is reported.
  if (!reported && !IsKnownSource(scanner)) {
    std::cout << "Unknown scanner \"" << scanner << "\" in QUILLON_SCANNER (known: " << KnownSourceNames()
              << "); the scanner controls are not available" << std::endl;
    reported = true;
  }
  return std::make_unique<MissingControl>();
}

HRESULT CoInitialize(void*) {
  return S_OK;
}

void CoUninitialize() {}
