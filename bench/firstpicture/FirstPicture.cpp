// quillon_first_picture: how long a program takes from its exec to its first picture on the
// screen, read by an independent reader (XGetImage of the root window, as a camera on the screen
// would see it): the time from just before the command is started to the first screenshot in
// which at least the given share of the screen is lit (a channel above 32), then the command is
// ended. The display's root must start black (Xvfb -br).
//
//   quillon_first_picture <percent lit> [picture.ppm] -- <command> [arguments...]
//
// Prints "first picture after <ms> ms (<percent> % lit)"; exit status 1 when no picture came
// within 30 s or the command ended first. picture.ppm, when given, keeps the screenshot.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Share of lit pixels of the screenshot, every second pixel of every second row.
double LitShare(XImage* image) {
  long lit = 0, seen = 0;
  for (int y = 0; y < image->height; y += 2)
    for (int x = 0; x < image->width; x += 2) {
      const unsigned long pixel = XGetPixel(image, x, y);
      ++seen;
      if (((pixel >> 16) & 0xFF) > 32 || ((pixel >> 8) & 0xFF) > 32 || (pixel & 0xFF) > 32) ++lit;
    }
  return seen ? 100.0 * lit / seen : 0;
}

void WritePpm(XImage* image, const char* path) {
  FILE* out = fopen(path, "wb");
  if (!out) return;
  fprintf(out, "P6\n%d %d\n255\n", image->width, image->height);
  for (int y = 0; y < image->height; ++y)
    for (int x = 0; x < image->width; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      const unsigned char rgb[3] = {static_cast<unsigned char>(pixel >> 16), static_cast<unsigned char>(pixel >> 8),
                                    static_cast<unsigned char>(pixel)};
      fwrite(rgb, 1, 3, out);
    }
  fclose(out);
}

}  // namespace

int main(int argc, char** argv) {
  int separator = 1;
  while (separator < argc && strcmp(argv[separator], "--") != 0) ++separator;
  if (separator < 2 || separator > 3 || separator + 1 >= argc) {
    fprintf(stderr, "usage: quillon_first_picture <percent lit> [picture.ppm] -- <command> [arguments...]\n");
    return 2;
  }
  const double threshold = atof(argv[1]);
  const char* picture = separator == 3 ? argv[2] : nullptr;
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    fprintf(stderr, "cannot open the display\n");
    return 2;
  }
  const Window root = DefaultRootWindow(display);
  XWindowAttributes attributes;
  XGetWindowAttributes(display, root, &attributes);

  const Clock::time_point start = Clock::now();
  pid_t child;
  if (posix_spawnp(&child, argv[separator + 1], nullptr, nullptr, argv + separator + 1, environ) != 0) {
    perror(argv[separator + 1]);
    return 2;
  }
  int result = 1;
  for (;;) {
    XImage* image = XGetImage(display, root, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    const Clock::time_point shot = Clock::now();
    const double ms = std::chrono::duration<double, std::milli>(shot - start).count();
    const double lit = image ? LitShare(image) : 0;
    if (lit >= threshold) {
      printf("first picture after %.1f ms (%.0f %% lit)\n", ms, lit);
      if (picture) WritePpm(image, picture);
      XDestroyImage(image);
      result = 0;
      break;
    }
    if (image) XDestroyImage(image);
    int status;
    if (waitpid(child, &status, WNOHANG) == child) {
      fprintf(stderr, "the command ended before its first picture\n");
      return 1;
    }
    if (ms > 30000) {
      fprintf(stderr, "no picture within 30 s\n");
      break;
    }
    usleep(1000);
  }
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  return result;
}
