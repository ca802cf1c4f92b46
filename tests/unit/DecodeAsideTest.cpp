// Decoding on a thread the caller can leave behind: a decode that returns in time gives its
// buffers back; one still running at the limit, or when the caller is asked to stop, is left
// behind and runs on by itself; while one runs on, a second that overruns is waited for.
#include "sources/dicom/DecodeAside.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>

namespace {

constexpr std::chrono::seconds kDeadline{30};

// What a blocking decode has done, and its release; shared with the decoding thread.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false, released = false, finished = false;

  void Set(bool Gate::*flag) {
    std::lock_guard<std::mutex> lock(mutex);
    this->*flag = true;
    changed.notify_all();
  }
  bool Is(bool Gate::*flag) {
    std::lock_guard<std::mutex> lock(mutex);
    return this->*flag;
  }
  bool WaitFor(bool Gate::*flag) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kDeadline, [&] { return this->*flag; });
  }
};

// A decode that runs until its gate is released, then writes 7 into its output.
AsideDecode Blocking(const std::shared_ptr<Gate>& gate) {
  AsideDecode work;
  work.input = {1, 2, 3};
  work.output.assign(4, 0);
  work.run = [gate](AsideDecode& job) {
    gate->Set(&Gate::started);
    const bool released = gate->WaitFor(&Gate::released);
    job.output[0] = 7;
    gate->Set(&Gate::finished);
    return released;
  };
  return work;
}

// The names of this process's threads.
std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return names;
  while (dirent* entry = readdir(tasks)) {
    std::string name;
    if (entry->d_name[0] != '.' && std::getline(std::ifstream(std::string("/proc/self/task/") + entry->d_name + "/comm"), name))
      names.push_back(name);
  }
  closedir(tasks);
  return names;
}

TEST(DecodeAsideTest, ADecodeThatReturnsInTimeGivesItsResultAndBuffersBack) {
  for (const bool succeeds : {true, false}) {
    SCOPED_TRACE(succeeds);
    AsideDecode work;
    work.input = {5, 6};
    work.output.assign(3, 0);
    work.run = [succeeds](AsideDecode& job) {
      job.output[2] = static_cast<char>(job.input[0] + job.input[1]);
      if (!succeeds) job.fault = "damaged";
      return succeeds;
    };
    EXPECT_EQ(DecodeAside(work, kDeadline, nullptr), succeeds ? AsideResult::kDecoded : AsideResult::kFailed);
    EXPECT_EQ(work.input, (std::vector<unsigned char>{5, 6}));
    EXPECT_EQ(work.output, (std::vector<char>{0, 0, 11}));
    EXPECT_EQ(work.fault, succeeds ? "" : "damaged");
  }
}

TEST(DecodeAsideTest, ADecodeStillRunningAtTheLimitOrAtTheStopIsLeftBehindAndEndsByItself) {
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "asked to stop" : "past the limit");
    auto gate = std::make_shared<Gate>();
    AsideDecode work = Blocking(gate);
    // Stopped as soon as the decode runs; else a limit of 20 ms.
    const std::function<bool()> stopping = [&] { return stop && gate->Is(&Gate::started); };
    const AsideResult result =
        DecodeAside(work, stop ? std::chrono::milliseconds(kDeadline) : std::chrono::milliseconds(20), stopping);
    EXPECT_EQ(result, stop ? AsideResult::kStopped : AsideResult::kOverran);
    EXPECT_FALSE(gate->Is(&Gate::finished));
    // Its buffers went with it.
    EXPECT_TRUE(work.input.empty());
    EXPECT_TRUE(work.output.empty());
    const std::vector<std::string> names = ThreadNames();
    EXPECT_NE(std::find(names.begin(), names.end(), "frame decode"), names.end());
    gate->Set(&Gate::released);
    EXPECT_TRUE(gate->WaitFor(&Gate::finished));
  }
}

// Two stuck decodes never pile up: the second to overrun is waited for until the first ends.
TEST(DecodeAsideTest, WhileOneDecodeIsLeftBehindASecondThatOverrunsIsWaitedForUntilTheFirstEnds) {
  auto first = std::make_shared<Gate>();
  AsideDecode firstWork = Blocking(first);
  ASSERT_EQ(DecodeAside(firstWork, std::chrono::milliseconds(20), nullptr), AsideResult::kOverran);

  auto second = std::make_shared<Gate>();
  AsideDecode secondWork = Blocking(second);
  const auto start = std::chrono::steady_clock::now();
  // Asked every few ms while it waits: well past its limit, the first is let go.
  const std::function<bool()> stopping = [&] {
    if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(200)) first->Set(&Gate::released);
    return false;
  };
  EXPECT_EQ(DecodeAside(secondWork, std::chrono::milliseconds(20), stopping), AsideResult::kOverran);
  EXPECT_TRUE(first->Is(&Gate::finished)) << "returned while the first still ran";
  EXPECT_FALSE(second->Is(&Gate::finished));
  second->Set(&Gate::released);
  EXPECT_TRUE(second->WaitFor(&Gate::finished));
}

}  // namespace
