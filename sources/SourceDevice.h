// What every frame source shares: one device behind an automation control and a
// frame-receiver control that answer the scanner controls' DISPIDs, the scanner state the
// automation control holds, a producer thread, and the newest-frame hand-over.
//
// Frame hand-over, three buffers: the one handed out (valid until FrameDone), the pending one
// (its FrameArrived event queued) and the one being filled. A frame published while another is
// still pending replaces it and counts as dropped; only a frame that becomes pending when none
// was fires an event.
#pragma once

#include "base/Clock.h"
#include "base/FrameAccounting.h"
#include "base/FrameEvents.h"
#include "base/FrameSpacing.h"
#include "platform/Ole.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// The scanner settings the automation control holds (and a simulated picture follows).
struct ScannerImaging {
  short imagingMode = 0;  // 0 B-mode, 3 Color Doppler
  short tgc[8] = {30, 30, 30, 30, 30, 30, 30, 30};  // 1..60, one per depth zone
  short contrast = 1000;  // 100..4095
  short brightness = 0;   // -80..80
  short focusDepth = 13;  // mm
  short depth = 60;       // mm shown over the frame's rows
};

struct SourceCounts {
  long produced = 0;  // frames handed over to the viewer's side (published)
  long dropped = 0;   // frames replaced by a newer one before the viewer took them
  long rejected = 0;  // frames the source received or read but could not show
};

// One frame in the memory form of a device-independent bitmap.
struct SourceFrame {
  std::vector<unsigned char> info;  // BITMAPINFOHEADER, then the palette of an 8-bit frame
  std::vector<unsigned char> bits;  // the pixel rows
  std::string acquisitionTime;      // "hh:mm:ss.mmm" in the run log's clock
  std::chrono::system_clock::time_point acquired{};  // the same moment to the source's precision; epoch: not kept
  std::chrono::steady_clock::time_point published;  // when it was handed over (PublishFrame)
  // Where the viewer's latency starts: its first byte received (network sources), its due moment
  // (file sources, paced; the first frame: its decode begun); else BeginFrame.
  std::chrono::steady_clock::time_point started;
  FrameDepth depth;  // where depth runs on its rows; a source that knows nothing of it leaves it
};

// What a player of a file (PacedPlayer.h) is told by the operator's keys.
enum class PlayerCommand {
  kPauseOrPlay,  // pause, or play on from the frame shown
  kStepBack,     // pause and show the frame before (the last of the pass from its first)
  kStepForward,  // pause and show the next frame
};
// Where a player stands: the frame shown (0 from the pass's first), of how many (0: not known),
// its time from the pass's first frame, and whether it is paused.
struct PlayerPosition {
  long frame = -1;
  long frames = 0;
  double seconds = 0.0;
  bool paused = false;
};

class SourceDevice {
 public:
  virtual ~SourceDevice();

  // Operations; nullopt when the call is refused outright (the control's Invoke fails).
  struct Answer {
    long number = 0;
    std::string text;
  };
  std::optional<Answer> Automate(DISPID dispid, const std::vector<VARIANT>& args);
  std::optional<Answer> Receive(DISPID dispid, const std::vector<VARIANT>& args);

  void SetReceiverSite(IControlSite* site);
  // A released automation control closes the scanner; a released receiver closes the stream.
  void ReleaseAutomate();
  void ReleaseReceiver();

  SourceCounts Counts();
  // When the frame in the viewer's hands started (SourceFrame::started); false when none is
  // handed out.
  bool HandedOutStarted(std::chrono::steady_clock::time_point* started);
  // Its acquisition moment; false without a frame or when the source keeps none.
  bool HandedOutAcquired(std::chrono::system_clock::time_point* acquired);
  // Safe from any thread.
  SourceLink Link() const { return m_Link.load(std::memory_order_relaxed); }
  // Where depth runs on the frame in the viewer's hands; false when none is handed out.
  bool HandedOutDepth(FrameDepth* depth);
  // A player's controls (any thread); a source that plays no file refuses them (false).
  virtual bool Command(PlayerCommand) { return false; }
  virtual bool Position(PlayerPosition*) { return false; }

  // Which controls use this device; guarded by the pairing registry's lock.
  bool m_HasAutomate = false;
  bool m_HasReceiver = false;

 protected:
  SourceDevice() = default;
  // Subclasses whose producer thread may still run must call this first in their destructor,
  // so the thread never runs on a half-destroyed object.
  void StopProducer();

  // The producer: runs on a thread of its own while the stream is transmitted and received,
  // until StopRequested(). Frames go out through BeginFrame / PublishFrame.
  virtual void Produce() = 0;
  // Called (without the lock) when the producer is asked to stop: wakes blocking waits.
  virtual void InterruptProducer() {}
  // The line printed when the frame receiver closes, e.g. "<source>: 12 frames, 1 dropped".
  virtual std::string CountsLine(const SourceCounts& counts) const = 0;

  // Producer side. Waits until due; false when the producer is to stop.
  bool WaitUntil(std::chrono::steady_clock::time_point due);
  bool StopRequested();
  // A buffer that is neither handed out nor pending, and the scanner state at this moment. Its
  // start is the one given by SetNextFrameStart since the last BeginFrame, else now.
  SourceFrame* BeginFrame(ScannerImaging* imaging);
  // When the next frame began to come: its first byte, or its decode (producer thread only).
  void SetNextFrameStart(std::chrono::steady_clock::time_point start) { m_NextStart = start; }
  // Makes the frame filled since BeginFrame the pending one.
  void PublishFrame(SourceFrame* frame);
  // Waits until no frame is pending: the viewer has taken the one published last (or the
  // receiver closed). False when the producer is to stop.
  bool WaitUntilTaken();
  void CountRejected();
  // The first frame refused in this run, for any reason: said once ("<name>: frame rejected:
  // <reason>") and kept for the screen, which shows it while no frame has come.
  void NoteRefusal(const std::string& name, const std::string& reason);
  // Puts into the frame filled since BeginFrame (its header written) the spacing of an image of
  // spacing source placed at scale by the geometry rule (FrameForms.h), and says it once per
  // change through Announce: "<name>: spacing 0.12 x 0.12 mm, shown at 0.1923 x 0.1923 mm per
  // buffer pixel", or "<name>: spacing unknown (<given>); ..." where given says what the
  // recording or sender gave. Producer thread only.
  // columnScale (above 0): the columns' scale apart from the rows' (an image of pixels that are not
  // square).
  void SetFrameSpacing(SourceFrame* frame, const std::string& name, FrameSpacing source, double scale,
                       const std::string& given, double columnScale = 0.0);
  // Wakes a producer waiting in WaitUntil with a wake condition, so that it looks again.
  void WakeProducer();
  // Waits until due or until wake() holds (looked at under the device's lock, after each
  // WakeProducer); false when the producer is to stop.
  bool WaitUntil(std::chrono::steady_clock::time_point due, const std::function<bool()>& wake);
  // The producer says whether frames can come (any thread).
  void SetLink(SourceLink link) { m_Link.store(link, std::memory_order_relaxed); }
  // A line for the operator, from any thread: on the console at once, and a run-log record
  // (see SetSourceRecordWriter) at the same moment, on the same thread.
  void Announce(const std::string& line);

 private:
  bool AutomateLocked(DISPID dispid, const std::vector<VARIANT>& args, Answer* answer);
  bool CloseReceiverLocked();
  int TakeFrameLocked();
  // Starts or stops the producer to match the state; never called with m_Mutex held.
  void SyncProducer();
  void PrintCounts();

  std::mutex m_Mutex;  // guards everything below
  std::condition_variable m_Wake;

  bool m_Open = false;
  std::string m_ExamName = "general";
  ScannerImaging m_Imaging;
  short m_Option28 = 0;
  long m_ValuePair31[2] = {0, 0};
  short m_ValueTriple38[3] = {0, 0, 0};
  short m_Persistence = 2;
  short m_TransmitterState = 0;
  std::string m_StreamName;

  bool m_ReceiverOpen = false;
  IControlSite* m_Site = nullptr;
  SourceFrame m_Frames[3];
  int m_HandedOut = -1;  // frame index, -1: none
  int m_Pending = -1;
  SourceCounts m_Counts;
  std::atomic<SourceLink> m_Link{SourceLink::kProducing};

  // The spacing last said by SetFrameSpacing (producer thread only).
  bool m_SpacingSaid = false;
  FrameSpacing m_SaidSpacing;
  double m_SaidScale = 0.0;
  std::string m_SaidGiven;

  std::chrono::steady_clock::time_point m_NextStart{};  // producer thread only; epoch: none

  std::mutex m_ProducerControl;  // serialises starting and stopping the producer
  std::thread m_Producer;
  bool m_StopProducer = false;
};

// Makes the device of one source; prints why and returns nullptr when it cannot.
typedef std::shared_ptr<SourceDevice> (*SourceFactory)();

// The control object for clsid over a device made by factory, or nullptr for an unknown class.
// The first control created makes a device; the control of the other class created next joins
// it. When the factory fails, both controls refuse every call.
std::unique_ptr<IControlObject> CreateSourceControl(REFCLSID clsid, SourceFactory factory);

// The counts of the device whose controls were created last; false when none lives.
bool GetSourceCounts(SourceCounts* counts);
// When the frame the viewer holds now started to come from that device (its first byte, or its
// decode; a frame that replaced a pending one came later than the event that announced it);
// false without such a frame.
bool GetHandedOutFrameArrival(std::chrono::steady_clock::time_point* arrival);
// That frame's acquisition moment as the source gave it; false without one.
bool GetHandedOutFrameAcquired(std::chrono::system_clock::time_point* acquired);
// Where depth runs on that frame's rows; false without one.
bool GetHandedOutFrameDepth(FrameDepth* depth);
// The player's controls of that device (PlayerCommand); false when it plays no file.
bool SendPlayerCommand(PlayerCommand command);
bool GetPlayerPosition(PlayerPosition* position);
// Its link; false when none lives.
bool GetSourceLink(SourceLink* link);
// Those counts in the form of the frame accounting; known false when no source answers.
SourceFrameCounts CurrentSourceCounts();

// Where sources' announcements go as run-log records. The viewer installs its writer once,
// before the scanner starts; it is called at once on the announcing thread (a source's own, or
// the one that calls the controls), so it must be safe from any thread. Without a writer the
// announcements reach the console only.
// A source's line for the operator from outside a device (a factory's): the console, the
// screen's message area and a run-log record, as a device's own announcements.
void AnnounceSourceLine(const std::string& line);

typedef void (*SourceRecordWriter)(const std::string& record);
void SetSourceRecordWriter(SourceRecordWriter writer);

