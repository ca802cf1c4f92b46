#include "platform/GlutPump.h"
#include "platform/MessagePump.h"

#include <GL/freeglut.h>
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <algorithm>
#include <list>

namespace {

typedef std::chrono::steady_clock Clock;

struct GlutTimer {
  int id;
  Clock::time_point due;
  void (*callback)(int);
  int value;
};
std::list<GlutTimer> timers;  // set through StartGlutTimer and not yet fired (main thread)
int nextTimerId = 0;

void OnGlutTimer(int id) {
  const auto timer = std::find_if(timers.begin(), timers.end(), [id](const GlutTimer& t) { return t.id == id; });
  if (timer == timers.end()) return;
  const GlutTimer fired = *timer;
  timers.erase(timer);
  fired.callback(fired.value);
}

// Milliseconds to wait until until, rounded up (a wait that ends just before the moment would
// only wake the loop twice); -1 for no end.
int MillisecondsUntil(Clock::time_point until) {
  if (until == Clock::time_point::max()) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>((left + 999) / 1000, 1 << 30));
}

}  // namespace

void StartGlutMessagePump() {
  // Xlib reads its locale database when it first translates a key; done here, the first key
  // press is handled as fast as any other.
  XSupportsLocale();
}

void PumpWaitingMessages() {
  if (MessagesWaiting()) PumpThreadMessages(0);
}

void StartGlutTimer(unsigned int milliseconds, void (*callback)(int), int value) {
  const int id = nextTimerId++;
  timers.push_back({id, Clock::now() + std::chrono::milliseconds(milliseconds), callback, value});
  glutTimerFunc(milliseconds, OnGlutTimer, id);
}

void WaitWhileIdle(Clock::time_point until) {
  for (const GlutTimer& timer : timers) until = std::min(until, timer.due);
  pollfd watched[2] = {{MessageWakeFd(), POLLIN, 0}, {-1, POLLIN, 0}};
  if (Display* display = glXGetCurrentDisplay()) {
    // Events Xlib already read (while a frame was drawn) never show on the socket; asked
    // without a read, so that an empty queue costs no failed call. GLUT's pass before this one
    // flushed the requests.
    if (XEventsQueued(display, QueuedAlready) > 0) return;
    watched[1].fd = ConnectionNumber(display);
  }
  if (MessagesWaiting()) {
    PumpThreadMessages(0);
    return;
  }
  if (poll(watched, watched[1].fd >= 0 ? 2 : 1, MillisecondsUntil(until)) > 0 && (watched[0].revents & POLLIN))
    PumpThreadMessages(0);
}
