/*
 * Holds a bounded queue of lines for the screen and three status texts under one mutex.
 * OperatorSay and OperatorTell write to the console or the run log first and queue the line
 * afterwards, so the mutex is not held during that output. The atomic flag lets
 * OperatorLinesWaiting answer without locking.
 */
#include "base/OperatorLine.h"

#include "base/Console.h"

#include <atomic>
#include <iostream>
#include <mutex>

namespace {

const size_t kQueueLimit = 64;  // lines not yet drained; older ones go (the screen shows a few)

std::mutex mutex;  // guards everything below
std::vector<std::string> queue;
std::atomic<bool> waiting{false};
std::string sourceWaiting, sourceEnded, frameRefusal;

}  // namespace

void ShowOperatorLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex);
  // With 64 lines held, the 65th pushes out the oldest.
  if (queue.size() >= kQueueLimit) queue.erase(queue.begin());
  queue.push_back(line);
  waiting = true;
}

void OperatorSay(std::ostream& stream, const std::string& line) {
  Say(stream, line);
  ShowOperatorLine(line);
}

void OperatorSay(const std::string& line) {
  OperatorSay(std::cout, line);
}

void OperatorTell(const std::string& line) {
  if (!runLog) return OperatorSay(line);
  // Passed as an argument to "%s", so a percent sign in the line is not taken for a format.
  runLog->WriteLine(true, "%s", line.c_str());
  ShowOperatorLine(line);
}

std::vector<std::string> TakeOperatorLines() {
  std::lock_guard<std::mutex> lock(mutex);
  std::vector<std::string> lines;
  lines.swap(queue);
  // Cleared under the lock that empties the queue, so a line queued right afterwards sets it again
  // and is not missed.
  waiting = false;
  return lines;
}

bool OperatorLinesWaiting() {
  return waiting;
}

void SetSourceWaiting(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex);
  sourceWaiting = text;
}

void SetSourceEnded(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex);
  sourceEnded = text;
}

bool NoteFrameRefusal(const std::string& reason) {
  std::lock_guard<std::mutex> lock(mutex);
  // An empty reason is turned away because an empty frameRefusal means that none is kept yet.
  if (!frameRefusal.empty() || reason.empty()) return false;
  frameRefusal = reason;
  return true;
}

std::string SourceWaiting() {
  std::lock_guard<std::mutex> lock(mutex);
  return sourceWaiting;
}

std::string SourceEnded() {
  std::lock_guard<std::mutex> lock(mutex);
  return sourceEnded;
}

std::string FrameRefusal() {
  std::lock_guard<std::mutex> lock(mutex);
  return frameRefusal;
}
