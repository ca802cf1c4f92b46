// The seam to the scanner's controls: a control object answers calls by DISPID with typed
// arguments and a typed result, and fires events through its site. Every control, the
// simulated scanner's included, sits behind this interface.
#pragma once

#include "platform/Win32.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

typedef long DISPID;
typedef long HRESULT;
#define S_OK 0L

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
typedef GUID CLSID;
typedef const CLSID& REFCLSID;

inline bool operator==(const GUID& a, const GUID& b) {
  return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

enum VARTYPE { VT_EMPTY = 0, VT_I2 = 2, VT_I4 = 3, VT_BSTR = 8, VT_BOOL = 11 };

// A typed value; an empty one is what a failed call returns.
struct VARIANT {
  VARTYPE vt = VT_EMPTY;
  long lVal = 0;
  std::string bstrVal;

  static VARIANT Short(short value) { return VARIANT{VT_I2, value, {}}; }
  static VARIANT Long(long value) { return VARIANT{VT_I4, value, {}}; }
  static VARIANT Bool(bool value) { return VARIANT{VT_BOOL, value ? 1 : 0, {}}; }
  static VARIANT Text(const std::string& value) { return VARIANT{VT_BSTR, 0, value}; }
};

// Where a control delivers its events; FireEvent may be called from any thread.
class IControlSite {
 public:
  virtual ~IControlSite() = default;
  virtual void FireEvent(DISPID dispid) = 0;
};

class IControlObject {
 public:
  virtual ~IControlObject() = default;
  // Calls operation dispid; false (and an empty result) when the control refuses the call.
  virtual bool Invoke(DISPID dispid, const std::vector<VARIANT>& args, VARIANT* result) = 0;
  virtual void SetSite(IControlSite* site) = 0;
};

// Makes the control object for clsid; nullptr when it has none (a control that is not
// installed).
typedef std::unique_ptr<IControlObject> (*ControlCreator)(REFCLSID clsid);
// The creator of the installed controls (the frame sources'), registered by main before the
// scanner is opened, as an installer registers its control classes.
void SetControlCreator(ControlCreator creator);

// Creates the control object for clsid through the installed creator; a class it does not
// make (or none installed) gives a control whose every call fails.
std::unique_ptr<IControlObject> CoCreateControl(REFCLSID clsid);

// Tests put their own control objects in place of the installed ones; nullptr restores them.
void SetControlCreatorForTesting(ControlCreator creator);

HRESULT CoInitialize(void* reserved);
void CoUninitialize();
