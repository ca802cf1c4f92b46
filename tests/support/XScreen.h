// The X side of the end-to-end harness, kept out of the tests' headers (Xlib's macros clash
// with GoogleTest's names).
#pragma once

#include <string>
#include <vector>

namespace e2e {

// The root window of a display as RGB bytes, row after row; false when it cannot be read.
bool ReadScreen(const std::string& display, int* width, int* height, std::vector<unsigned char>* rgb);
// A top-level window of that title is mapped and covers the whole screen.
bool WindowCoversScreen(const std::string& display, const std::string& title);
// Asks the window of that title to close, as a window manager's close button does.
bool CloseWindow(const std::string& display, const std::string& title);

}  // namespace e2e
