// A scanner that keeps its settings, for key tests: what is set is what is read back.
#pragma once

#include "support/RecordingControls.h"

// Contrast, imaging mode, the eight TGC sliders and the focus depth (mm) as the scanner holds them.
struct HeldSettings {
  short contrast = 1000;
  short mode = 0;
  short tgc[8] = {31, 32, 33, 34, 35, 36, 37, 38};
  short focusDepth = 13;
};

// Makes automate answer its reads from settings and keep its writes there; any other call
// answers true. settings must outlive the handler.
inline void HoldSettings(RecordingControl& automate, HeldSettings& settings) {
  automate.m_Handler = [&settings](DISPID dispid, const std::vector<VARIANT>& args) {
    switch (dispid) {
      case DISPID_GetContrast: return VARIANT::Short(settings.contrast);
      case DISPID_SetContrast: settings.contrast = static_cast<short>(args[0].lVal); break;
      case DISPID_GetImagingMode: return VARIANT::Short(settings.mode);
      case DISPID_SetImagingMode: settings.mode = static_cast<short>(args[0].lVal); break;
      case DISPID_GetTGCPosition: return VARIANT::Short(settings.tgc[args[0].lVal]);
      case DISPID_SetTGCPosition: settings.tgc[args[0].lVal] = static_cast<short>(args[1].lVal); break;
      case DISPID_GetFocusDepth: return VARIANT::Short(settings.focusDepth);
      case DISPID_SetFocusDepth: settings.focusDepth = static_cast<short>(args[0].lVal); break;
      default: break;
    }
    return VARIANT::Bool(true);
  };
}
