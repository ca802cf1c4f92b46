#include "platform/MessagePump.h"
#include "platform/AppFramework.h"
#include "platform/QuitSignal.h"

#include <GL/freeglut.h>
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <mutex>

namespace {

struct QueuedMessage {
  MSG message;
  std::chrono::steady_clock::time_point queued;
};

std::mutex queueMutex;
std::deque<QueuedMessage> queue;
volatile sig_atomic_t quitRequested = 0;
const pthread_t mainThread = pthread_self();
// Readable while messages wait or a quit signal came: the main thread sleeps on it and on the
// X connection. An eventfd write is safe from a signal handler.
const int wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
std::chrono::steady_clock::time_point dispatchedMessageTime;

// With nothing to do the main thread still wakes this often (GLUT timers are served then).
const int kIdleWaitMilliseconds = 100;

void Wake() {
  const uint64_t one = 1;
  if (write(wakeFd, &one, sizeof one) < 0) return;  // already readable when the counter is full
}

void ClearWake() {
  uint64_t count;
  if (read(wakeFd, &count, sizeof count) < 0) return;  // nothing to clear
}

void OnQuitSignal(int) {
  const int saved = errno;
  quitRequested = 1;
  Wake();
  errno = saved;
}

void OnPumpTimer(int) {
  PumpThreadMessages(0);
  glutTimerFunc(0, OnPumpTimer, 0);
}

// Waits until a message is queued or the window system has an event, or at most waitMilliseconds.
void WaitForWork(int waitMilliseconds) {
  pollfd watched[2] = {{wakeFd, POLLIN, 0}, {-1, POLLIN, 0}};
  if (Display* display = glXGetCurrentDisplay()) {
    // Events Xlib already read (while a frame was drawn) never show on the socket.
    if (XEventsQueued(display, QueuedAfterFlush) > 0) return;
    watched[1].fd = ConnectionNumber(display);
  }
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    if (!queue.empty() || quitRequested) return;
  }
  poll(watched, watched[1].fd >= 0 ? 2 : 1, waitMilliseconds);
}

}  // namespace

DWORD MainThreadId() {
  return static_cast<DWORD>(reinterpret_cast<uintptr_t>(mainThread) & 0xffffffffu);
}

void QueueThreadMessage(const MSG& message) {
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    queue.push_back({message, std::chrono::steady_clock::now()});
  }
  Wake();
}

void PumpThreadMessages(int waitMilliseconds) {
  std::deque<QueuedMessage> retrieved;
  bool empty;
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    empty = queue.empty() && !quitRequested;
  }
  if (empty && waitMilliseconds > 0) {
    pollfd watched = {wakeFd, POLLIN, 0};
    poll(&watched, 1, waitMilliseconds);
  }
  ClearWake();
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    retrieved.swap(queue);
  }
  if (quitRequested) {
    quitRequested = 0;
    retrieved.push_back({MSG{nullptr, WM_QUIT, 0, 0}, std::chrono::steady_clock::now()});
  }
  // No lock is held here: a hook may end the process with exit.
  for (QueuedMessage& queued : retrieved) {
    dispatchedMessageTime = queued.queued;
    CallGetMessageHooks(&queued.message);
    if (queued.message.message == WM_CONTROL_EVENT) AfxDispatchControlEvent(queued.message);
  }
}

std::chrono::steady_clock::time_point GetMessageQueuedTime() {
  return dispatchedMessageTime;
}

bool QuitRequested() {
  return quitRequested != 0;
}

void InstallQuitSignals() {
  struct sigaction action{};
  action.sa_handler = OnQuitSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  // A closed console pipe (quillon | head) makes writes fail instead of ending the viewer.
  signal(SIGPIPE, SIG_IGN);
}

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
