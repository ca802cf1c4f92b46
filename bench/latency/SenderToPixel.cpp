// quillon_sender_to_pixel: sender's send to pixel on the screen, seen by an independent reader.
// It listens as an OpenIGTLink sender (Debian's OpenIGTLink library), and once a receiver has
// connected sends RGB IMAGE messages that are all black or all white, in turn, at known
// moments; a thread polls a small patch of the screen (XGetImage of the root window, as a camera
// on the screen would see it) and notes when each frame's shade appears there.
//
//   quillon_sender_to_pixel [--port P] [--frames N] [--interval MS] [--width W] [--height H]
//                           [--x X --y Y]
//
// The patch is 8 x 8 pixels at (X, Y), by default five sixths across the screen and half way
// down: inside the picture both of a receiver that fills the screen and of the viewer, which
// shows an 820 x 616 frame at its true aspect against the right edge (the transducer's).
//
// A warm-up first learns which shade each frame gives on the screen (a receiver may invert)
// and waits until the picture follows the frames. Prints "listening on <port>", then
// "sender to pixel: <median> ms median (<min>-<max>), <seen> of <N> frames seen"; exit status 1
// when the picture never followed or fewer than 90 % of the frames were seen.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <igtlImageMessage.h>
#include <igtlServerSocket.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Change {
  Clock::time_point at;
  bool light;
};

std::atomic<bool> reading{true};
std::atomic<int> shade{-1};  // the patch now: -1 unknown, 0 dark, 1 light
std::mutex changesGuard;
std::vector<Change> changes;

// Polls the 8 x 8 patch at (x, y) as fast as the X server answers.
void ReadScreen(Display* display, int x, int y) {
  const Window root = DefaultRootWindow(display);
  while (reading) {
    XImage* image = XGetImage(display, root, x, y, 8, 8, AllPlanes, ZPixmap);
    const Clock::time_point at = Clock::now();
    if (!image) continue;
    long sum = 0;
    for (int r = 0; r < 8; ++r)
      for (int c = 0; c < 8; ++c) {
        const unsigned long p = XGetPixel(image, c, r);
        sum += ((p >> 16) & 0xFF) + ((p >> 8) & 0xFF) + (p & 0xFF);
      }
    XDestroyImage(image);
    const int now = sum > 64 * 3 * 128 ? 1 : 0;
    if (now != shade.exchange(now)) {
      std::lock_guard<std::mutex> lock(changesGuard);
      changes.push_back({at, now == 1});
    }
  }
}

igtl::ImageMessage::Pointer Frame(int width, int height, unsigned char value) {
  igtl::ImageMessage::Pointer message = igtl::ImageMessage::New();
  message->SetDimensions(width, height, 1);
  message->SetSpacing(0.12f, 0.12f, 1.0f);
  message->SetScalarTypeToUint8();
  message->SetNumComponents(3);
  message->SetDeviceName("Image");
  message->SetTimeStamp(0, 0);
  message->AllocateScalars();
  memset(message->GetScalarPointer(), value, static_cast<size_t>(width) * height * 3);
  message->Pack();
  return message;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0, width = 820, height = 616, x = -1, y = -1;
  long frames = 200;
  double intervalMs = 50;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--port") port = atoi(argv[i + 1]);
    else if (name == "--frames") frames = atol(argv[i + 1]);
    else if (name == "--interval") intervalMs = atof(argv[i + 1]);
    else if (name == "--width") width = atoi(argv[i + 1]);
    else if (name == "--height") height = atoi(argv[i + 1]);
    else if (name == "--x") x = atoi(argv[i + 1]);
    else if (name == "--y") y = atoi(argv[i + 1]);
    else {
      fprintf(stderr, "usage: see the head of SenderToPixel.cpp\n");
      return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    fprintf(stderr, "cannot open the display\n");
    return 2;
  }
  XWindowAttributes screen;
  XGetWindowAttributes(display, DefaultRootWindow(display), &screen);
  if (x < 0) x = screen.width * 5 / 6;
  if (y < 0) y = screen.height / 2;
  x = std::min(std::max(x - 4, 0), screen.width - 8), y = std::min(std::max(y - 4, 0), screen.height - 8);
  igtl::ServerSocket::Pointer server = igtl::ServerSocket::New();
  if (server->CreateServer(port) < 0) {
    fprintf(stderr, "cannot listen on port %d\n", port);
    return 2;
  }
  printf("listening on %d\n", server->GetServerPort());
  fflush(stdout);
  igtl::ClientSocket::Pointer client;
  while (!client) client = server->WaitForConnection(1000);
  server->CloseSocket();
  const igtl::ImageMessage::Pointer shades[2] = {Frame(width, height, 0), Frame(width, height, 255)};
  auto send = [&](int which) {
    return client->Send(shades[which]->GetPackPointer(), shades[which]->GetPackSize()) == 1;
  };
  std::thread reader(ReadScreen, display, x, y);

  // Warm-up: a black frame and a white one, 300 ms each, until they give two shades.
  int afterBlack = -1, afterWhite = -1;
  const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < giveUp) {
    if (!send(0)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    afterBlack = shade;
    if (!send(1)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    afterWhite = shade;
    if (afterBlack >= 0 && afterWhite >= 0 && afterBlack != afterWhite) break;
  }
  if (afterBlack < 0 || afterBlack == afterWhite) {
    reading = false;
    reader.join();
    printf("the picture never followed the frames\n");
    return 1;
  }

  // The frames: black first (the warm-up ended on white), each on its moment.
  std::vector<Clock::time_point> sent(frames);
  const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(intervalMs));
  Clock::time_point due = Clock::now() + interval;
  for (long k = 0; k < frames; ++k, due += interval) {
    std::this_thread::sleep_until(due);
    sent[k] = Clock::now();
    if (!send(k % 2 ? 1 : 0)) {
      frames = k;
      break;
    }
  }
  std::this_thread::sleep_for(interval + std::chrono::milliseconds(500));
  reading = false;
  reader.join();

  // Frame k is seen at the first change to its shade after its send and before the next send.
  std::vector<double> ms;
  {
    std::lock_guard<std::mutex> lock(changesGuard);
    size_t c = 0;
    for (long k = 0; k < frames; ++k) {
      const bool light = (k % 2 ? afterWhite : afterBlack) == 1;
      const Clock::time_point end = k + 1 < frames ? sent[k + 1] : sent[k] + interval;
      while (c < changes.size() && changes[c].at < sent[k]) ++c;
      for (size_t d = c; d < changes.size() && changes[d].at < end; ++d)
        if (changes[d].light == light) {
          ms.push_back(std::chrono::duration<double, std::milli>(changes[d].at - sent[k]).count());
          break;
        }
    }
  }
  if (ms.empty()) {
    printf("sender to pixel: no frame seen of %ld\n", frames);
    return 1;
  }
  std::sort(ms.begin(), ms.end());
  printf("sender to pixel: %.2f ms median (%.2f-%.2f), %zu of %ld frames seen\n", ms[ms.size() / 2], ms.front(),
         ms.back(), ms.size(), frames);
  return ms.size() * 10 >= static_cast<size_t>(frames) * 9 ? 0 : 1;
}
