#include "sources/dicom/DecodeAside.h"

#include <pthread.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

// How often a waiting caller asks whether it is to stop.
constexpr std::chrono::milliseconds kPoll{10};

struct Job {
  std::mutex mutex;
  std::condition_variable ended;
  bool finished = false;  // guarded by mutex
  bool result = false;
  AsideDecode work;  // the decoding thread's alone until finished
};

// The decode left behind last, if any. Never freed: a thread may still hold its job at exit.
std::mutex& LeftBehindMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}
std::shared_ptr<Job>& LeftBehind() {
  static std::shared_ptr<Job>* job = new std::shared_ptr<Job>;
  return *job;
}

bool Finished(Job& job) {
  std::lock_guard<std::mutex> lock(job.mutex);
  return job.finished;
}

// Leaves job behind unless another still runs there (any case when forced: the caller stops).
bool LeaveBehind(const std::shared_ptr<Job>& job, bool forced) {
  std::lock_guard<std::mutex> lock(LeftBehindMutex());
  std::shared_ptr<Job>& slot = LeftBehind();
  if (slot && !forced && !Finished(*slot)) return false;
  slot = job;
  return true;
}

void Decode(const std::shared_ptr<Job>& job) {
  const bool result = job->work.run(job->work);
  std::lock_guard<std::mutex> lock(job->mutex);
  job->result = result;
  job->finished = true;
  job->ended.notify_all();
}

}  // namespace

AsideResult DecodeAside(AsideDecode& work, std::chrono::milliseconds limit, const std::function<bool()>& stopping) {
  auto job = std::make_shared<Job>();
  job->work = std::move(work);
  work = AsideDecode{};
  try {
    std::thread([job] {
      pthread_setname_np(pthread_self(), "frame decode");
      Decode(job);
    }).detach();
  } catch (const std::system_error&) {
    Decode(job);  // no thread to be had: decoded here
  }
  const auto start = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> lock(job->mutex);
  for (;;) {
    if (job->ended.wait_for(lock, kPoll, [&] { return job->finished; })) {
      work = std::move(job->work);
      return job->result ? AsideResult::kDecoded : AsideResult::kFailed;
    }
    lock.unlock();  // stopping() may take the caller's own locks
    if (stopping && stopping()) {
      LeaveBehind(job, true);
      return AsideResult::kStopped;
    }
    if (std::chrono::steady_clock::now() - start >= limit && LeaveBehind(job, false)) return AsideResult::kOverran;
    lock.lock();
  }
}
