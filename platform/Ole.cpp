/*
 * Picks which creator function makes a control object: the test one if set, else the installed
 * one, with a control that refuses calls as the last resort.
 */
#include "platform/Ole.h"

namespace {

ControlCreator creatorForTesting = nullptr;
ControlCreator installedCreator = nullptr;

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

void SetControlCreator(ControlCreator creator) {
  installedCreator = creator;
}

std::unique_ptr<IControlObject> CoCreateControl(REFCLSID clsid) {
  // A test creator's answer is final: its nullptr goes to the caller as it is, without a try of
  // the installed creator.
  if (creatorForTesting) return creatorForTesting(clsid);
  if (installedCreator)
    if (auto control = installedCreator(clsid)) return control;
  return std::make_unique<MissingControl>();
}

HRESULT CoInitialize(void*) {
  return S_OK;
}

void CoUninitialize() {}
