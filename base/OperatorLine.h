// What the viewer tells the operator: every such console line also goes to a queue that the
// display drains into its message area, since the full-screen window hides the console. Safe
// from any thread (a source's own included).
#pragma once

#include "base/RunLog.h"

#include <ostream>
#include <string>
#include <vector>

// Writes line on stream exactly as Say does (one write, flushed) and queues it for the screen.
void OperatorSay(std::ostream& stream, const std::string& line);
// The same on standard output.
void OperatorSay(const std::string& line);
// A line for the operator on the console and the screen, and a run-log record when the viewer
// has a run log (main thread).
void OperatorTell(const std::string& line);
// Queues line for the screen only: for a line already on the console (a run-log record echoed
// there) or one that only the screen needs.
void ShowOperatorLine(const std::string& line);
// The lines queued since the last call, oldest first (the display's side).
std::vector<std::string> TakeOperatorLines();
// A line waits in the queue.
bool OperatorLinesWaiting();

// Before the first frame: what the source waits for ("waiting for frames from 127.0.0.1:18944"),
// why a recording ended without a frame, and the reason of the first frame it refused. Each is
// "" until set; the display shows one of them centred while it has no frame.
void SetSourceWaiting(const std::string& text);
void SetSourceEnded(const std::string& text);
// Keeps the first reason only; true for that first one, so that its caller says it once.
bool NoteFrameRefusal(const std::string& reason);
std::string SourceWaiting();
std::string SourceEnded();
std::string FrameRefusal();

// A run-log record echoed to the console (RunLog::WriteLine(true, ...)) that the screen also
// shows; main thread, as WriteLine.
template <typename... Args>
void OperatorRecord(const char* format, Args... args) {
  if (!runLog) return;
  runLog->WriteLine(true, format, args...);
  ShowOperatorLine(runLog->m_Message);
}
