/*
 * These helpers ask an X server what is on its screen, or ask one of its windows to close. Each
 * call opens its own connection by display name and closes it before returning, so nothing is
 * shared between calls and a display that cannot be opened gives false. The two that look for a
 * window go through ForWindow, whose callback gets each window with a matching title until it
 * returns true; that answer becomes the result.
 */
#include "support/XScreen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <functional>

namespace e2e {

namespace {

// Calls visit for each mapped or unmapped top-level window of that title, until it returns true.
bool ForWindow(Display* connection, const std::string& title, const std::function<bool(Window)>& visit) {
  bool done = false;
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  // Only the root's direct children are listed, so a window that a window manager has put inside a
  // frame of its own is not found here.
  if (XQueryTree(connection, DefaultRootWindow(connection), &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count && !done; ++i) {
      char* name = nullptr;
      if (XFetchName(connection, children[i], &name) && name && title == name) done = visit(children[i]);
      if (name) XFree(name);
    }
    if (children) XFree(children);
  }
  return done;
}

}  // namespace

bool ReadScreen(const std::string& display, int* width, int* height, std::vector<unsigned char>* rgb) {
  Display* connection = XOpenDisplay(display.c_str());
  if (!connection) return false;
  *width = DisplayWidth(connection, 0);
  *height = DisplayHeight(connection, 0);
  XImage* image = XGetImage(connection, DefaultRootWindow(connection), 0, 0, *width, *height, AllPlanes, ZPixmap);
  if (image) {
    rgb->resize(3 * static_cast<size_t>(*width) * *height);
    unsigned char* out = rgb->data();
    for (int y = 0; y < *height; ++y)
      for (int x = 0; x < *width; ++x) {
        // The shifts assume red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7: pixel
        // 0x336699 gives the bytes 0x33, 0x66, 0x99.
        const unsigned long pixel = XGetPixel(image, x, y);
        *out++ = static_cast<unsigned char>((pixel & image->red_mask) >> 16);
        *out++ = static_cast<unsigned char>((pixel & image->green_mask) >> 8);
        *out++ = static_cast<unsigned char>(pixel & image->blue_mask);
      }
    XDestroyImage(image);
  }
  XCloseDisplay(connection);
  return image != nullptr;
}

bool WindowCoversScreen(const std::string& display, const std::string& title) {
  Display* connection = XOpenDisplay(display.c_str());
  if (!connection) return false;
  const bool covers = ForWindow(connection, title, [&](Window window) {
    XWindowAttributes attributes;
    return XGetWindowAttributes(connection, window, &attributes) && attributes.map_state == IsViewable &&
           attributes.width == DisplayWidth(connection, 0) && attributes.height == DisplayHeight(connection, 0);
  });
  XCloseDisplay(connection);
  return covers;
}

bool CloseWindow(const std::string& display, const std::string& title) {
  Display* connection = XOpenDisplay(display.c_str());
  if (!connection) return false;
  const bool sent = ForWindow(connection, title, [&](Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(connection, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(connection, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the event goes to the client that created the window. A nonzero
    // result means only that the event could be sent, not that the window has closed.
    return XSendEvent(connection, window, False, NoEventMask, &event) != 0;
  });
  XCloseDisplay(connection);
  return sent;
}

}  // namespace e2e
