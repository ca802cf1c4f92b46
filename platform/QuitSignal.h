// Whether a quit signal (SIGINT, SIGTERM, SIGHUP) waits to be handled: set by the signal
// handler, cleared when the message loop turns it into WM_QUIT. Long work before the loop runs
// (reading a recording at start) checks it and gives up.
#pragma once

bool QuitRequested();
