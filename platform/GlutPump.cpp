#include "platform/GlutPump.h"
#include "platform/MessagePump.h"

#include <GL/freeglut.h>
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <poll.h>

namespace {

// With nothing to do the main thread still wakes this often (GLUT timers are served then).
const int kIdleWaitMilliseconds = 100;

void OnPumpTimer(int) {
  PumpThreadMessages(0);
  glutTimerFunc(0, OnPumpTimer, 0);
}

// Waits until a message is queued or the window system has an event, or at most waitMilliseconds.
void WaitForWork(int waitMilliseconds) {
  pollfd watched[2] = {{MessageWakeFd(), POLLIN, 0}, {-1, POLLIN, 0}};
  if (Display* display = glXGetCurrentDisplay()) {
    // Events Xlib already read (while a frame was drawn) never show on the socket.
    if (XEventsQueued(display, QueuedAfterFlush) > 0) return;
    watched[1].fd = ConnectionNumber(display);
  }
  if (MessagesWaiting()) return;
  poll(watched, watched[1].fd >= 0 ? 2 : 1, waitMilliseconds);
}

}  // namespace

void StartGlutMessagePump() {
  // Xlib reads its locale database when it first translates a key; done here, the first key
  // press is handled as fast as any other.
  XSupportsLocale();
  glutTimerFunc(0, OnPumpTimer, 0);
}

void WaitWhileIdle(std::chrono::steady_clock::time_point until) {
  int wait = kIdleWaitMilliseconds;
  const auto now = std::chrono::steady_clock::now();
  if (until < now + std::chrono::milliseconds(kIdleWaitMilliseconds)) {
    // Rounded up: a wait that ends just before the moment would only wake the loop twice.
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - now).count();
    wait = left <= 0 ? 0 : static_cast<int>((left + 999) / 1000);
  }
  WaitForWork(wait);
}
