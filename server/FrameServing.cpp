#include "server/FrameServing.h"

#include "base/Console.h"
#include "display/Display.h"
#include "display/PaintHooks.h"
#include "platform/Settings.h"
#include "processing/FrameProcessor.h"
#include "base/FrameSpacing.h"
#include "server/IgtlServer.h"
#include "scanner/Scanner.h"
#include "base/PictureWatchdog.h"
#include "base/RunLog.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

// Enough that a free one always exists: the one shown, the one the next frame goes to, and at
// most two the server holds (one being built, one waiting).
constexpr int kBuffers = 5;

struct PoolBuffer {
  unsigned char* pixels = nullptr;
  bool owned = false;
  std::atomic<int> hold{0};
  std::vector<served::Patch> patches;
  std::string acquisitionTime;
  std::chrono::system_clock::time_point acquired{};  // epoch: only the text is known
  served::Spacing spacing;
};

struct Serving {
  std::unique_ptr<IgtlServer> server;
  PoolBuffer buffers[kBuffers];
  PoolBuffer* shown = nullptr;   // displayBuffer
  PoolBuffer* target = nullptr;  // controlHost.m_DisplayBuffer
  unsigned char* mainBuffer = nullptr;
  bool frameWritten = false;     // a frame was taken into target and not yet painted or served
  std::chrono::steady_clock::time_point takenAt;  // when that frame was taken
  bool newFrameShown = false;
  uint64_t shownTimestamp = 0;
  int offsetHours = 0;
  // What the clients were last told.
  served::StreamState state = served::StreamState::Waiting;
  bool marked = false;
  int markRow = 0, markColumn = 0;
  bool detecting = false;   // a detection cycle was accumulating at the last display
  bool cycleEnded = false;  // a detection result reached the display
  double diameterPixels = 0;
  // Lines from the server thread, for the run log.
  std::mutex linesMutex;
  std::vector<std::string> lines;
};

Serving* serving = nullptr;

PoolBuffer* FreeBuffer(const PoolBuffer* notThis, const PoolBuffer* norThis) {
  // The acquire load pairs with the server's release store, so its reads of pixels and patches are
  // over before the buffer is reused. A zero hold says nothing about the main thread's own use,
  // hence the two excluded buffers.
  for (PoolBuffer& buffer : serving->buffers)
    if (&buffer != notThis && &buffer != norThis && buffer.hold.load(std::memory_order_acquire) == 0) return &buffer;
  return nullptr;
}

void FlushLines() {
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> lock(serving->linesMutex);
    lines.swap(serving->lines);
  }
  for (const std::string& line : lines) runLog->WriteLine(false, "%s", line.c_str());
}

// A frame taken and not painted within this is served as it is: no display is coming (the
// window covered or unmapped), so clients do not wait on the screen.
constexpr auto kUnpaintedWait = std::chrono::milliseconds(100);

uint64_t FrameTimestamp(const PoolBuffer& buffer, std::chrono::system_clock::time_point now) {
  return served::Timestamp(buffer.acquired.time_since_epoch().count() != 0
                               ? buffer.acquired
                               : served::AcquisitionMoment(buffer.acquisitionTime, now, serving->offsetHours));
}

// STATUS follows the picture's state, whether or not the window is drawn.
void PublishStreamState() {
  const served::StreamState state = CurrentStreamState();
  if (state != serving->state) {
    serving->state = state;
    serving->server->PublishStatus(state);
  }
}

bool Loopback(const std::string& host) {
  return host == "localhost" || host.compare(0, 4, "127.") == 0 || host == "::1";
}

}  // namespace

served::Spacing DisplayBufferSpacing() {
  // Unknown: 1 mm per pixel, as the protocol's default.
  const FrameSpacing spacing = LastFrameSpacing();
  return spacing.Known() ? served::Spacing{spacing.x, spacing.y} : served::Spacing{};
}

served::StreamState CurrentStreamState() {
  // What the operator's screen shows, so that clients and the screen never disagree.
  switch (CurrentPictureState()) {
    case PictureState::kFlowing: return served::StreamState::Flowing;
    case PictureState::kNoNewFrames: return served::StreamState::NoNewFrames;
    case PictureState::kEndOfRecording: return served::StreamState::EndOfRecording;
    case PictureState::kSourceDisconnected: return served::StreamState::SourceDisconnected;
    case PictureState::kNoFrameYet: break;
  }
  return served::StreamState::Waiting;
}

bool FrameServingOn() {
  return serving != nullptr;
}

void StartFrameServing() {
  const long long port = GetSettingNumber("QUILLON_IGTL_SERVE_PORT");
  if (port <= 0 || !displayBuffer) return;
  IgtlServer::Options options;
  options.host = GetSettingString("QUILLON_IGTL_SERVE_HOST");
  options.port = static_cast<int>(port);
  options.device = GetSettingString("QUILLON_IGTL_SERVE_DEVICE");
  options.stallSeconds = static_cast<double>(GetSettingNumber("QUILLON_IGTL_SERVE_TIMEOUT"));
  serving = new Serving;
  serving->offsetHours = static_cast<int>(GetSettingNumber("QUILLON_CLOCK_OFFSET_HOURS"));
  serving->server.reset(new IgtlServer([](const std::string& line) {
    Say(line);
    std::lock_guard<std::mutex> lock(serving->linesMutex);
    serving->lines.push_back(line);
  }));
  std::string error;
  if (!serving->server->Start(options, &error)) {
    runLog->WriteLine(true, "OpenIGTLink server: %s; the viewer serves nothing", error.c_str());
    serving->server.reset();
    delete serving;
    serving = nullptr;
    return;
  }
  serving->mainBuffer = displayBuffer;
  serving->buffers[0].pixels = displayBuffer;
  for (int k = 1; k < kBuffers; ++k) {
    serving->buffers[k].pixels = new unsigned char[kDisplayBufferBytes]();
    serving->buffers[k].owned = true;
  }
  for (PoolBuffer& buffer : serving->buffers) buffer.patches.reserve(1024);
  serving->shown = serving->target = &serving->buffers[0];
  paintHooks.beforePaint = ServeBeforePaint;
  paintHooks.afterUpload = ServeAfterUpload;
  paintHooks.paintedPixel = RecordPaintedPixel;
  runLog->WriteLine(true,
                    "OpenIGTLink server: listening on %s:%d (%s); IMAGE and STATUS as %s, POINT as QuillonVessel, up to "
                    "8 clients, a client taking nothing for %g s is dropped",
                    options.host.c_str(), serving->server->Port(),
                    Loopback(options.host) ? "this machine only" : "open to other machines",
                    options.device.c_str(), options.stallSeconds);
}

void StopFrameServing() {
  if (!serving) return;
  paintHooks = PaintHooks();
  serving->server->Stop();
  FlushLines();
  displayBuffer = serving->mainBuffer;
  controlHost.m_DisplayBuffer = serving->mainBuffer;
  for (PoolBuffer& buffer : serving->buffers)
    if (buffer.owned) delete[] buffer.pixels;
  delete serving;
  serving = nullptr;
}

// Publishes the frame in target as the frame event left it (no overlay was painted into it)
// and moves the frame event on to a free buffer: a frame no display showed is still served.
void ServeUnpaintedFrame() {
  PoolBuffer* taken = serving->target;
  PoolBuffer* next = FreeBuffer(taken, serving->shown);
  if (!next) return;  // every other buffer is held: the next frame replaces this one
  serving->frameWritten = false;
  taken->patches.clear();
  serving->shownTimestamp = FrameTimestamp(*taken, std::chrono::system_clock::now());
  taken->hold.store(1, std::memory_order_relaxed);
  IgtlServer::Frame frame;
  frame.complemented = taken->pixels;
  frame.hold = &taken->hold;
  frame.patches = nullptr;
  frame.patchCount = 0;
  frame.spacing = taken->spacing;
  frame.timestamp = serving->shownTimestamp;
  serving->server->PublishFrame(frame);
  serving->target = next;
  controlHost.m_DisplayBuffer = next->pixels;
  // The picture is live for the clients: the watchdog hears of it as of a frame drawn.
  const std::string record = pictureWatchdog.FrameDrawn(std::chrono::steady_clock::now(), std::chrono::system_clock::now());
  if (!record.empty()) runLog->WriteLine(true, "%s", record.c_str());
}

FrameListener* FrameServingListener() {
  struct Listener : FrameListener {
    // Before the frame event writes a new frame: one that no display painted is served first.
    void FrameDelivered() override {
      if (serving && serving->frameWritten) ServeUnpaintedFrame();
    }
    void FrameTaken(const TakenFrame& frame) override { ServeFrameTaken(frame.acquisitionTime, frame.acquired); }
  };
  static Listener listener;
  return &listener;
}

std::chrono::steady_clock::time_point NextServingCheck() {
  if (!serving || !serving->frameWritten) return std::chrono::steady_clock::time_point::max();
  return serving->takenAt + kUnpaintedWait;
}

void CheckServing(std::chrono::steady_clock::time_point now) {
  if (!serving) return;
  if (serving->frameWritten && now >= serving->takenAt + kUnpaintedWait) ServeUnpaintedFrame();
  PublishStreamState();
  FlushLines();
}

void ServeFrameTaken(const char* acquisitionTime, std::chrono::system_clock::time_point acquired) {
  if (!serving) return;
  serving->frameWritten = true;
  serving->takenAt = std::chrono::steady_clock::now();
  serving->target->acquisitionTime = acquisitionTime;
  serving->target->acquired = acquired;
  serving->target->spacing = DisplayBufferSpacing();
}

void RecordPaintedPixel(int pixel) {
  PoolBuffer& shown = *serving->shown;
  served::Patch patch;
  patch.pixel = static_cast<uint32_t>(pixel);
  // Must run before the overlay colour is written, since it saves the three bytes still in the
  // buffer. Row 2, column 10 is pixel 1034, at bytes 3102 to 3104. A pixel painted twice gets two
  // patches, and the earlier one holds the frame's value.
  std::memcpy(patch.rgb, shown.pixels + 3 * static_cast<size_t>(pixel), 3);
  shown.patches.push_back(patch);
}

void ServeBeforePaint() {
  if (!serving) return;
  if (serving->frameWritten) {
    serving->frameWritten = false;
    serving->shown = serving->target;
    serving->shown->patches.clear();
    serving->newFrameShown = true;
    recordPaintedPixels = true;
  } else if (serving->shown->hold.load(std::memory_order_acquire) != 0) {
    // The server still reads the frame shown: this repaint goes on a copy.
    PoolBuffer* copy = FreeBuffer(serving->shown, serving->target);
    if (!copy) return;
    std::memcpy(copy->pixels, serving->shown->pixels, kDisplayBufferBytes);
    copy->acquisitionTime = serving->shown->acquisitionTime;
    copy->acquired = serving->shown->acquired;
    copy->spacing = serving->shown->spacing;
    serving->shown = copy;
  }
  if (frameProcessor->m_VesselFound) {
    serving->diameterPixels = 2 * std::sqrt(frameProcessor->m_VesselPixels / M_PI);
    serving->cycleEnded = true;  // a result arrives: the cycle's POINT follows the paint
  }
  displayBuffer = serving->shown->pixels;
}

void ServeAfterUpload() {
  if (!serving) return;
  recordPaintedPixels = false;
  IgtlServer& server = *serving->server;
  const auto now = std::chrono::system_clock::now();
  if (serving->newFrameShown) {
    serving->newFrameShown = false;
    PoolBuffer* shown = serving->shown;
    PoolBuffer* next = FreeBuffer(shown, nullptr);
    if (next) {
      serving->shownTimestamp = FrameTimestamp(*shown, now);
      shown->hold.store(1, std::memory_order_relaxed);
      IgtlServer::Frame frame;
      frame.complemented = shown->pixels;
      frame.hold = &shown->hold;
      frame.patches = shown->patches.data();
      frame.patchCount = shown->patches.size();
      frame.spacing = shown->spacing;
      frame.timestamp = serving->shownTimestamp;
      server.PublishFrame(frame);
      serving->target = next;
      controlHost.m_DisplayBuffer = next->pixels;
    }
  }
  // The mark: after a detection cycle (found or not), and whenever it is placed, moved or removed.
  const bool cycleEnded = serving->cycleEnded || (serving->detecting && !frameProcessor->m_DetectVessels);
  serving->cycleEnded = false;
  serving->detecting = frameProcessor->m_DetectVessels;
  const bool marked = vesselMarkVisible;
  if (cycleEnded || marked != serving->marked ||
      (marked && (vesselMarkRow != serving->markRow || vesselMarkColumn != serving->markColumn))) {
    serving->marked = marked;
    serving->markRow = vesselMarkRow;
    serving->markColumn = vesselMarkColumn;
    served::PointMark mark;
    mark.marked = marked;
    mark.row = vesselMarkRow;
    mark.column = vesselMarkColumn;
    mark.diameterPixels = serving->diameterPixels;
    server.PublishPoint(served::PointMessage("QuillonVessel", GetSettingString("QUILLON_IGTL_SERVE_DEVICE"),
                                             serving->shownTimestamp ? serving->shownTimestamp : served::Timestamp(now), mark,
                                             serving->shown->spacing));
  }
  PublishStreamState();
  FlushLines();
}

std::string ServedCountsText() {
  if (!serving) return "";
  const IgtlServer::Counts counts = serving->server->GetCounts();
  std::string text = "; served to ";
  if (counts.connected.empty()) text += "no client";
  for (size_t k = 0; k < counts.connected.size(); ++k) {
    const IgtlServer::ClientCounts& client = counts.connected[k];
    text += (k ? ", " : "") + client.peer + " " + std::to_string(client.sent) + " sent, " +
            std::to_string(client.dropped) + " dropped";
  }
  text += "; " + std::to_string(counts.goneClients) + " clients gone (" + std::to_string(counts.goneSent) + " sent, " +
          std::to_string(counts.goneDropped) + " dropped), " + std::to_string(counts.refused) + " refused";
  return text;
}
