// The viewer's side of the OpenIGTLink server (off unless QUILLON_IGTL_SERVE_PORT is set): starts
// and stops it, hands it every frame drawn, the vessel mark and the stream's state.
//
// Hand-over without copying the frame on the main thread: the frame event writes into one of a
// few display buffers; the display paints its overlays into it, noting each painted pixel's
// frame value, and uploads it; then the buffer itself (with that note) goes to the server, which
// builds the IMAGE on its own thread, and the next frame is written into a buffer the server does
// not hold. A repaint of a buffer the server still reads paints on a copy (only then).
#pragma once

#include "base/FrameEvents.h"
#include "server/ServedMessages.h"

#include <chrono>
#include <string>

// Reads the settings, listens and says so on the console and in the log; a server that cannot
// listen is said and the viewer runs without it.
void StartFrameServing();
// Ends the server (its last lines logged) and gives main's display buffer back.
void StopFrameServing();
bool FrameServingOn();

// Listens to the frame path: each frame taken goes to the server (main registers it), after
// the display painted it or, when no display comes, as the frame event left it.
FrameListener* FrameServingListener();
// The main loop's part: when a taken frame that no display painted is due to be served, and the
// look itself, which serves it and publishes the stream's state (STATUS) when it changed.
std::chrono::steady_clock::time_point NextServingCheck();
void CheckServing(std::chrono::steady_clock::time_point now);
// The frame event took a frame's pixels into controlHost.m_DisplayBuffer.
void ServeFrameTaken(const char* acquisitionTime,
                     std::chrono::system_clock::time_point acquired = std::chrono::system_clock::time_point());
// Around the display's painting (its paint hooks while the server runs): before the overlays,
// once the buffer is uploaded, and each pixel the painters paint in between.
void ServeBeforePaint();
void ServeAfterUpload();
void RecordPaintedPixel(int pixel);

// "; served to <peer> <s> sent, <d> dropped, ..." for the frame accounting line; "" when off.
std::string ServedCountsText();

// The display buffer's mm per pixel, of the frame last taken (1 x 1 when the source gives none).
served::Spacing DisplayBufferSpacing();
// The stream's state as the operator's screen tells it.
served::StreamState CurrentStreamState();
