#include "platform/MessagePump.h"
#include "platform/AppFramework.h"
#include "platform/QuitSignal.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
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
std::once_flag mainThreadSet;
pthread_t mainThread;
// Readable while messages wait or a quit signal came: the main thread sleeps on it and on the
// X connection. An eventfd write is safe from a signal handler, which only reads wakeFd: it is
// made before any handler is installed.
std::once_flag wakeFdMade;
std::atomic<int> wakeFd{-1};
std::chrono::steady_clock::time_point dispatchedMessageTime;

int WakeFd() {
  std::call_once(wakeFdMade, [] { wakeFd.store(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)); });
  return wakeFd.load();
}

void SetMainThread() {
  std::call_once(mainThreadSet, [] { mainThread = pthread_self(); });
}

void Wake() {
  const uint64_t one = 1;
  const int fd = wakeFd.load();
  if (fd < 0 || write(fd, &one, sizeof one) < 0) return;  // already readable when the counter is full
}

void ClearWake() {
  uint64_t count;
  if (read(WakeFd(), &count, sizeof count) < 0) return;  // nothing to clear
}

void OnQuitSignal(int) {
  const int saved = errno;
  quitRequested = 1;
  Wake();
  errno = saved;
}

}  // namespace

DWORD MainThreadId() {
  SetMainThread();
  return static_cast<DWORD>(reinterpret_cast<uintptr_t>(mainThread) & 0xffffffffu);
}

void QueueThreadMessage(const MSG& message) {
  WakeFd();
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
    pollfd watched = {WakeFd(), POLLIN, 0};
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

namespace {

// The quit signals, as a set.
sigset_t QuitSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int quit : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, quit);
  return set;
}

}  // namespace

void HoldQuitSignals() {
  const sigset_t quit = QuitSignalSet();
  sigprocmask(SIG_BLOCK, &quit, nullptr);
}

void InstallQuitSignals() {
  SetMainThread();
  WakeFd();
  struct sigaction action{};
  action.sa_handler = OnQuitSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  // A closed console pipe (quillon | head) makes writes fail instead of ending the viewer.
  signal(SIGPIPE, SIG_IGN);
  // A signal held until now is handled here, on this thread.
  const sigset_t quit = QuitSignalSet();
  pthread_sigmask(SIG_UNBLOCK, &quit, nullptr);
}

int MessageWakeFd() {
  return WakeFd();
}

bool MessagesWaiting() {
  std::lock_guard<std::mutex> lock(queueMutex);
  return !queue.empty() || quitRequested;
}
