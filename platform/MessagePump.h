// The main thread's message queue on Linux: control events and WM_QUIT are queued from any
// thread, then retrieved on the main thread, which runs the WH_GETMESSAGE hooks on each and
// dispatches control events. The GLUT loop drives it (platform/GlutPump.h).
#pragma once

#include "platform/Win32.h"

#include <chrono>

#define WM_CONTROL_EVENT (WM_USER + 1)

// The viewer's one thread: the one that installed the quit signals (or first asked).
DWORD MainThreadId();

// Safe from any thread and from nothing else than normal code (not from a signal handler).
void QueueThreadMessage(const MSG& message);

// Retrieves every queued message on the calling (main) thread: hooks first, then dispatch.
// Waits up to waitMilliseconds for a first message when none is queued.
void PumpThreadMessages(int waitMilliseconds);

// When the message being dispatched was queued (a frame event: when the frame was ready).
std::chrono::steady_clock::time_point GetMessageQueuedTime();

// SIGINT, SIGTERM and SIGHUP play the role of a posted WM_QUIT: the handler only sets a flag,
// and the next pump posts WM_QUIT on the main thread. SIGPIPE is ignored. Called on the main
// thread, first thing in main. The quit signals are let in afterwards, those held by
// HoldQuitSignals (or by the parent) included.
void InstallQuitSignals();

// Blocks the quit signals until InstallQuitSignals: a signal that comes meanwhile waits. Safe
// before any static object is made (it calls the system only).
void HoldQuitSignals();

// For the loop that waits for work: readable while messages wait or a quit signal came (an
// eventfd), and whether anything waits now.
int MessageWakeFd();
bool MessagesWaiting();

// Runs the installed WH_GETMESSAGE hooks on one retrieved message.
void CallGetMessageHooks(MSG* message);
