// The main thread's message loop on Linux: a GLUT timer retrieves queued messages (control
// events, WM_QUIT), runs the WH_GETMESSAGE hooks on each and dispatches control events, so
// every event reaches the viewer on the main thread from within the GLUT main loop. With
// nothing to do, the loop sleeps until a message is queued or the window system has an event.
#pragma once

#include "platform/Win32.h"

#include <chrono>

#define WM_CONTROL_EVENT (WM_USER + 1)

// The thread that ran static initialisation; the viewer's one thread.
DWORD MainThreadId();

// Safe from any thread and from nothing else than normal code (not from a signal handler).
void QueueThreadMessage(const MSG& message);

// Retrieves every queued message on the calling (main) thread: hooks first, then dispatch.
// Waits up to waitMilliseconds for a first message when none is queued.
void PumpThreadMessages(int waitMilliseconds);

// When the message being dispatched was queued (a frame event: when the frame was ready).
std::chrono::steady_clock::time_point GetMessageQueuedTime();

// SIGINT, SIGTERM and SIGHUP play the role of a posted WM_QUIT: the handler only sets a flag,
// and the next pump posts WM_QUIT on the main thread. SIGPIPE is ignored.
void InstallQuitSignals();

// Keeps PumpThreadMessages running from the GLUT main loop (needs glutInit).
void StartGlutMessagePump();

// The GLUT idle callback's wait when there is nothing to draw: returns when a message is
// queued, a window-system event is waiting, or after a tenth of a second (for GLUT's timers),
// or at until when that comes first.
void WaitWhileIdle(std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());

// Runs the installed WH_GETMESSAGE hooks on one retrieved message.
void CallGetMessageHooks(MSG* message);
