// Small text helpers every layer uses.
#pragma once

#include <string>

// text without the spaces, tabs and line ends around it.
std::string Trim(const std::string& text);

// Whether text ends with end, byte for byte.
bool EndsWith(const std::string& text, const std::string& end);

// Whether text ends with end, ASCII letters compared without case (".MHA" ends with ".mha").
bool EndsWithIgnoringCase(const std::string& text, const std::string& end);
