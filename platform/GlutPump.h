// The GLUT main loop's side of the message queue (platform/MessagePump.h): the GLUT idle
// callback retrieves queued messages, so every event reaches the viewer on the main thread from
// within the GLUT main loop; with nothing to do, the loop sleeps until a message is queued, the
// window system has an event, or a GLUT timer set through StartGlutTimer is due. Nothing polls:
// the queue's eventfd is read only when it is readable.
#pragma once

#include <chrono>

// Readies the pump (needs glutInit).
void StartGlutMessagePump();

// Retrieves and dispatches the queued messages, if any (no system call when none waits).
void PumpWaitingMessages();

// A GLUT timer whose moment the idle wait knows, so that it wakes for it (glutTimerFunc's own
// timers are served only when something else wakes the loop).
void StartGlutTimer(unsigned int milliseconds, void (*callback)(int), int value);

// The GLUT idle callback's wait when there is nothing to draw: returns when a message is
// queued (then retrieved and dispatched), a window-system event is waiting, a timer set through
// StartGlutTimer is due, or at until when that comes first.
void WaitWhileIdle(std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());
