#include "platform/MessagePump.h"
#include "platform/AppFramework.h"

#include <GL/freeglut.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace {

std::mutex queueMutex;
std::condition_variable queueSignal;
std::deque<MSG> queue;
volatile sig_atomic_t quitRequested = 0;
const pthread_t mainThread = pthread_self();

// Short wait per pump: frames come every 16..33 ms and key events must stay snappy.
const int kPumpWaitMilliseconds = 4;

void OnQuitSignal(int) {
  quitRequested = 1;
}

void OnPumpTimer(int) {
  PumpThreadMessages(kPumpWaitMilliseconds);
  glutTimerFunc(0, OnPumpTimer, 0);
}

}  // namespace

DWORD MainThreadId() {
  return static_cast<DWORD>(reinterpret_cast<uintptr_t>(mainThread) & 0xffffffffu);
}

void QueueThreadMessage(const MSG& message) {
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    queue.push_back(message);
  }
  queueSignal.notify_one();
}

void PumpThreadMessages(int waitMilliseconds) {
  std::deque<MSG> retrieved;
  {
    std::unique_lock<std::mutex> lock(queueMutex);
    if (queue.empty() && !quitRequested && waitMilliseconds > 0)
      queueSignal.wait_for(lock, std::chrono::milliseconds(waitMilliseconds));
    retrieved.swap(queue);
  }
  if (quitRequested) {
    quitRequested = 0;
    retrieved.push_back(MSG{nullptr, WM_QUIT, 0, 0});
  }
  // No lock is held here: a hook may end the process with exit.
  for (MSG& message : retrieved) {
    CallGetMessageHooks(&message);
    if (message.message == WM_CONTROL_EVENT) AfxDispatchControlEvent(message);
  }
}

void InstallQuitSignals() {
  struct sigaction action{};
  action.sa_handler = OnQuitSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void StartGlutMessagePump() {
  glutTimerFunc(0, OnPumpTimer, 0);
}
