// The way the frame decoders say why a frame cannot be decoded.
#pragma once

#include <string>

// Sets the fault and gives false, so a check can end with `return Refuse(fault, "...")`.
inline bool Refuse(std::string* fault, const std::string& what) {
  *fault = what;
  return false;
}
