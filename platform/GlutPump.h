// The GLUT main loop's side of the message queue (platform/MessagePump.h): a GLUT timer
// retrieves queued messages, so every event reaches the viewer on the main thread from within
// the GLUT main loop; with nothing to do, the loop sleeps until a message is queued or the
// window system has an event.
#pragma once

#include <chrono>

// Keeps PumpThreadMessages running from the GLUT main loop (needs glutInit).
void StartGlutMessagePump();

// The GLUT idle callback's wait when there is nothing to draw: returns when a message is
// queued, a window-system event is waiting, or after a tenth of a second (for GLUT's timers),
// or at until when that comes first.
void WaitWhileIdle(std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());
