/*
 * Answers two paired controls, one that sets up the scanner and one that receives frames, on
 * behalf of a single SourceDevice that a derived class feeds with frames. A control call is
 * checked against a signature table, run under m_Mutex, and followed by SyncProducer, which starts
 * or joins the producer thread to match the new state. The producer fills a buffer from BeginFrame
 * and hands it over with PublishFrame; the viewer's first getter takes it and FrameDone gives it
 * back. m_Pending and m_HandedOut are indices into m_Frames, -1 for none. A registry pairs the
 * controls and lets free functions reach the newest device.
 */
#include "sources/SourceDevice.h"

#include "platform/Settings.h"
#include "sources/FrameForms.h"
#include "base/OperatorLine.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <iostream>

namespace {

// The classes and DISPIDs the controls answer to (the same as the real controls').
const CLSID kAutomateClsid = {0xb11b94f1, 0x185b, 0x461f, {0xb3, 0x1e, 0xee, 0xa7, 0xe1, 0x27, 0x5a, 0xeb}};
const CLSID kFrameReceiverClsid = {0x41b40ecd, 0x6ae5, 0x4968, {0xbe, 0x9d, 0xcb, 0x32, 0x7d, 0x82, 0x71, 0x26}};

// An operation needs both a row in kAutomateSignatures and a case in AutomateLocked: without the
// row, FindSignature refuses the call before the device sees it.
enum AutomateOperation : DISPID {
  kOpenTT2000 = 1, kCloseTT2000 = 2, kCommand5 = 5, kSetExam = 6, kCommand7 = 7, kSetFocusDepth = 10,
  kGetTGCPosition = 16, kSetTGCPosition = 17, kCommand18 = 18, kCommand19 = 19, kSetContrast = 21,
  kSetOption28 = 28, kSetValuePair31 = 31, kOpenFrameStreamTransmitter = 32, kStartTransmitting = 34,
  kStopTransmitting = 35, kGetTransmitterStatus = 36, kSetValueTriple38 = 38, kGetBrightness = 41,
  kGetContrast = 42, kGetDepth = 43, kGetFocusDepth = 44, kGetImageIntensityMap = 45, kGetPersistence = 46,
  kGetSmoothingAlgorithm = 47, kGetImagingOperState = 48, kGetExamName = 50, kSetImagingMode = 58,
  kGetImagingMode = 59
};

enum ReceiverOperation : DISPID {
  kOpenFrameReceiver = 1, kCloseFrameReceiver = 2, kFrameDone = 4, kGetFrameBitmapInfo = 5,
  kGetFrameBits = 6, kGetFrameAcquisitionTime = 12
};

const DISPID kFrameArrivedEvent = 1;

// The numbers are part of the interface: kGetTransmitterStatus answers them as they are.
enum TransmitterState : short { kTransmitterClosed = 0, kTransmitterOpen = 1, kTransmitting = 2 };

// Argument types and result type of one operation.
struct Signature {
  DISPID dispid;
  std::vector<VARTYPE> arguments;
  VARTYPE result;
};

const std::vector<Signature> kAutomateSignatures = {
    {kOpenTT2000, {}, VT_BOOL}, {kCloseTT2000, {}, VT_BOOL}, {kCommand5, {}, VT_BOOL},
    {kSetExam, {VT_BSTR}, VT_BOOL}, {kCommand7, {}, VT_BOOL}, {kSetFocusDepth, {VT_I2}, VT_BOOL},
    {kGetTGCPosition, {VT_I2}, VT_I2}, {kSetTGCPosition, {VT_I2, VT_I2}, VT_BOOL},
    {kCommand18, {}, VT_BOOL}, {kCommand19, {}, VT_BOOL}, {kSetContrast, {VT_I2}, VT_BOOL},
    {kSetOption28, {VT_I2}, VT_BOOL}, {kSetValuePair31, {VT_I4, VT_I4}, VT_I2},
    {kOpenFrameStreamTransmitter, {VT_BSTR, VT_I2, VT_I4, VT_BSTR, VT_I2}, VT_BOOL},
    {kStartTransmitting, {}, VT_BOOL}, {kStopTransmitting, {}, VT_BOOL},
    {kGetTransmitterStatus, {}, VT_I2}, {kSetValueTriple38, {VT_I2, VT_I2, VT_I2}, VT_BOOL},
    {kGetBrightness, {}, VT_I2}, {kGetContrast, {}, VT_I2}, {kGetDepth, {}, VT_I2},
    {kGetFocusDepth, {}, VT_I2}, {kGetImageIntensityMap, {}, VT_BSTR}, {kGetPersistence, {}, VT_I2},
    {kGetSmoothingAlgorithm, {}, VT_BSTR}, {kGetImagingOperState, {}, VT_I2},
    {kGetExamName, {}, VT_BSTR}, {kSetImagingMode, {VT_I2}, VT_BOOL}, {kGetImagingMode, {}, VT_I2},
};

const std::vector<Signature> kReceiverSignatures = {
    {kOpenFrameReceiver, {VT_BSTR}, VT_BOOL}, {kCloseFrameReceiver, {}, VT_BOOL},
    {kFrameDone, {}, VT_BOOL}, {kGetFrameBitmapInfo, {}, VT_I4}, {kGetFrameBits, {}, VT_I4},
    {kGetFrameAcquisitionTime, {}, VT_BSTR},
};

// Null for an unknown operation, a wrong argument count or a type that differs; nothing is
// converted, so a VT_I4 where VT_I2 is listed is refused. AutomateLocked and Receive index args
// without looking at its size and rely on this check having passed.
const Signature* FindSignature(const std::vector<Signature>& table, DISPID dispid, const std::vector<VARIANT>& args) {
  for (const Signature& signature : table) {
    if (signature.dispid != dispid) continue;
    if (signature.arguments.size() != args.size()) return nullptr;
    for (size_t i = 0; i < args.size(); ++i)
      if (args[i].vt != signature.arguments[i]) return nullptr;
    return &signature;
  }
  return nullptr;
}

VARIANT Wrap(VARTYPE type, const SourceDevice::Answer& answer) {
  switch (type) {
    case VT_BOOL: return VARIANT::Bool(answer.number != 0);
    // Only the low 16 bits go out, so a value for a VT_I2 operation has to fit a short.
    case VT_I2: return VARIANT::Short(static_cast<short>(answer.number));
    case VT_I4: return VARIANT::Long(answer.number);
    case VT_BSTR: return VARIANT::Text(answer.text);
    default: return VARIANT{};
  }
}

// The upper limit is applied last and wins if the limits cross: Clamp(70, 1, 60) is 60, and
// Clamp(5, 1, 0) is 0.
short Clamp(short value, short low, short high) {
  return std::min(high, std::max(low, value));
}

}  // namespace

// The derived part is already gone when this runs, so a derived class whose Produce may still be
// running has to call StopProducer in its own destructor. The call here then finds no thread to
// join.
SourceDevice::~SourceDevice() {
  StopProducer();
}

// Clears both conditions SyncProducer looks at, so that it joins the thread, and drops the site so
// that no further event is fired. Not for the producer thread, which cannot join itself.
void SourceDevice::StopProducer() {
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_ReceiverOpen = false;
    m_TransmitterState = kTransmitterClosed;
    m_Site = nullptr;
  }
  SyncProducer();
}

std::optional<SourceDevice::Answer> SourceDevice::Automate(DISPID dispid, const std::vector<VARIANT>& args) {
  Answer answer;
  bool accepted;
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    accepted = AutomateLocked(dispid, args, &answer);
  }
  // Outside the lock, because SyncProducer takes m_Mutex itself and may wait for a producer that
  // needs it. When a call that stops transmitting returns, the producer has therefore ended.
  SyncProducer();
  if (!accepted) return std::nullopt;
  return answer;
}

// Two kinds of refusal: returning false makes Invoke fail, while returning true with
// answer->number left at 0 is a successful call that answers FALSE. The caller holds m_Mutex.
bool SourceDevice::AutomateLocked(DISPID dispid, const std::vector<VARIANT>& args, Answer* answer) {
  if (dispid == kOpenTT2000) {
    m_Open = true;
    answer->number = 1;
    return true;
  }
  if (!m_Open) return false;  // a closed scanner answers nothing else
  auto shortArgument = [&args](size_t i) { return static_cast<short>(args[i].lVal); };
  switch (dispid) {
    case kCloseTT2000:
      m_Open = false;
      // The receiver is not closed with the scanner. If it is still open when a transmitter is
      // opened and started again, the producer starts without a new kOpenFrameReceiver.
      m_TransmitterState = kTransmitterClosed;
      m_StreamName.clear();
      answer->number = 1;
      return true;
    case kCommand5:
    case kCommand7:
    case kCommand18:
    case kCommand19:
      answer->number = 1;
      return true;
    case kSetExam:
      m_ExamName = args[0].bstrVal;
      answer->number = 1;
      return true;
    case kSetFocusDepth:
      // The limit is the current depth: with a depth of 8, a request for 12 is stored as 8 and
      // still answers TRUE.
      m_Imaging.focusDepth = Clamp(shortArgument(0), 1, m_Imaging.depth);
      answer->number = 1;
      return true;
    case kGetTGCPosition:
      // Reading a position outside 0 to 7 fails the call, unlike setting one, since any number
      // would look like a real reading.
      if (shortArgument(0) < 0 || shortArgument(0) > 7) return false;
      answer->number = m_Imaging.tgc[shortArgument(0)];
      return true;
    case kSetTGCPosition:
      if (shortArgument(0) < 0 || shortArgument(0) > 7) return true;  // answers FALSE
      // Out-of-range values are moved to the nearest limit rather than refused: 75 is stored as
      // 60, 0 as 1.
      m_Imaging.tgc[shortArgument(0)] = Clamp(shortArgument(1), 1, 60);
      answer->number = 1;
      return true;
    case kSetContrast:
      m_Imaging.contrast = Clamp(shortArgument(0), 100, 4095);
      answer->number = 1;
      return true;
    case kSetOption28:
      m_Option28 = shortArgument(0);
      answer->number = 1;
      return true;
    case kSetValuePair31:
      m_ValuePair31[0] = args[0].lVal;
      m_ValuePair31[1] = args[1].lVal;
      answer->number = 1;
      return true;
    case kOpenFrameStreamTransmitter:
      // While transmitting, the stream cannot be renamed. When merely open, it can be opened
      // again, which replaces the name a receiver must ask for. Only the first of the five
      // arguments is used.
      if (args[0].bstrVal.empty() || m_TransmitterState == kTransmitting) return true;  // FALSE
      m_StreamName = args[0].bstrVal;
      m_TransmitterState = kTransmitterOpen;
      answer->number = 1;
      return true;
    case kStartTransmitting:
      if (m_TransmitterState == kTransmitterClosed) return true;  // FALSE
      m_TransmitterState = kTransmitting;
      answer->number = 1;
      return true;
    case kStopTransmitting:
      if (m_TransmitterState == kTransmitterClosed) return true;  // FALSE
      // Back to open, not closed: the stream name stays valid and kStartTransmitting works again
      // without reopening.
      m_TransmitterState = kTransmitterOpen;
      answer->number = 1;
      return true;
    case kGetTransmitterStatus:
      answer->number = m_TransmitterState;
      return true;
    case kSetValueTriple38:
      for (int i = 0; i < 3; ++i) m_ValueTriple38[i] = shortArgument(i);
      answer->number = 1;
      return true;
    case kGetBrightness: answer->number = m_Imaging.brightness; return true;
    case kGetContrast: answer->number = m_Imaging.contrast; return true;
    case kGetDepth: answer->number = m_Imaging.depth; return true;
    case kGetFocusDepth: answer->number = m_Imaging.focusDepth; return true;
    case kGetImageIntensityMap: answer->text = "Map C"; return true;
    case kGetPersistence: answer->number = m_Persistence; return true;
    case kGetSmoothingAlgorithm: answer->text = "Medium"; return true;
    case kGetImagingOperState:  // 1 while imaging live, 0 when frozen
      answer->number = m_TransmitterState == kTransmitting ? 1 : 0;
      return true;
    case kGetExamName: answer->text = m_ExamName; return true;
    case kSetImagingMode:
      m_Imaging.imagingMode = shortArgument(0);  // takes effect with the next frame
      answer->number = 1;
      return true;
    case kGetImagingMode: answer->number = m_Imaging.imagingMode; return true;
    default:
      return false;
  }
}

std::optional<SourceDevice::Answer> SourceDevice::Receive(DISPID dispid, const std::vector<VARIANT>& args) {
  Answer answer;
  bool closed = false;
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    switch (dispid) {
      case kOpenFrameReceiver:
        // Only the stream that the transmitter was opened with exists.
        if (m_TransmitterState != kTransmitterClosed && args[0].bstrVal == m_StreamName) {
          m_ReceiverOpen = true;
          answer.number = 1;
        }
        break;
      case kCloseFrameReceiver:
        closed = CloseReceiverLocked();
        answer.number = closed ? 1 : 0;
        break;
      case kFrameDone:
        // Answers whether a frame was out. From here BeginFrame may choose that buffer again, so
        // addresses given for it must no longer be read.
        answer.number = m_HandedOut >= 0 ? 1 : 0;
        m_HandedOut = -1;
        break;
      case kGetFrameBitmapInfo:
        [[fallthrough]];
      case kGetFrameBits: {
        // Whichever getter comes first takes the frame, and later ones answer the same frame until
        // kFrameDone, so header, pixels and time belong together. With frame 1 pending and none
        // out, the first getter makes m_HandedOut 1 and m_Pending -1; a frame published meanwhile
        // waits in m_Pending.
        const int frame = TakeFrameLocked();
        if (frame >= 0) {
          const unsigned char* address = dispid == kGetFrameBits ? m_Frames[frame].bits.data() : m_Frames[frame].info.data();
          // The address points into the device's own buffer, not a copy. A number of 0 means there
          // is no frame.
          answer.number = reinterpret_cast<long>(address);
        }
        break;
      }
      case kGetFrameAcquisitionTime: {
        const int frame = TakeFrameLocked();
        if (frame >= 0) answer.text = m_Frames[frame].acquisitionTime;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  SyncProducer();
  // After SyncProducer, so the producer has been joined and the counts are final, and without
  // m_Mutex, which Counts takes.
  if (closed) PrintCounts();
  return answer;
}

// True only if the receiver was open, so the counts line is printed once per opening even when
// kCloseFrameReceiver is followed by the control's release. A frame already handed out stays out
// until kFrameDone.
bool SourceDevice::CloseReceiverLocked() {
  if (!m_ReceiverOpen) return false;
  m_ReceiverOpen = false;
  m_Pending = -1;  // its event, if still queued, finds no frame
  return true;
}

// The frame of the event being handled: the pending one becomes the handed-out one unless a
// frame is still out (then that one is answered until FrameDone).
int SourceDevice::TakeFrameLocked() {
  if (m_HandedOut < 0 && m_Pending >= 0) {
    m_HandedOut = m_Pending;
    m_Pending = -1;
    m_Wake.notify_all();  // a producer may wait for the take (WaitUntilTaken)
  }
  return m_HandedOut;
}

// PublishFrame fires under the same mutex, so once this returns the previous site gets no more
// events from the device.
void SourceDevice::SetReceiverSite(IControlSite* site) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_Site = site;
}

void SourceDevice::ReleaseAutomate() {
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Open = false;
    // m_StreamName may keep its text: a receiver cannot open on it while the transmitter is
    // closed.
    m_TransmitterState = kTransmitterClosed;
  }
  SyncProducer();
}

void SourceDevice::ReleaseReceiver() {
  bool closed;
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    closed = CloseReceiverLocked();
    m_Site = nullptr;
  }
  SyncProducer();
  if (closed) PrintCounts();
}

SourceCounts SourceDevice::Counts() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_Counts;
}

bool SourceDevice::HandedOutStarted(std::chrono::steady_clock::time_point* started) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  if (m_HandedOut < 0) return false;
  *started = m_Frames[m_HandedOut].started;
  return true;
}

bool SourceDevice::HandedOutAcquired(std::chrono::system_clock::time_point* acquired) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  // An acquisition time at the clock's epoch counts as not given.
  if (m_HandedOut < 0 || m_Frames[m_HandedOut].acquired.time_since_epoch().count() == 0) return false;
  *acquired = m_Frames[m_HandedOut].acquired;
  return true;
}

bool SourceDevice::HandedOutDepth(FrameDepth* depth) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  if (m_HandedOut < 0) return false;
  *depth = m_Frames[m_HandedOut].depth;
  return true;
}

void SourceDevice::PrintCounts() {
  std::cout << CountsLine(Counts()) << std::endl;
}

// Makes the thread match the state: it runs while the receiver is open and the transmitter
// transmits. m_ProducerControl is taken before m_Mutex and held across the join, so two callers
// never join the same thread and a restart waits until the old thread has ended. Callers must hold
// neither mutex.
void SourceDevice::SyncProducer() {
  std::lock_guard<std::mutex> control(m_ProducerControl);
  std::unique_lock<std::mutex> lock(m_Mutex);
  const bool wanted = m_ReceiverOpen && m_TransmitterState == kTransmitting;
  // A thread whose Produce has returned by itself is still joinable, so it is not started again
  // until the state has first gone to not wanted and back.
  if (wanted && !m_Producer.joinable()) {
    m_StopProducer = false;
    m_Producer = std::thread(&SourceDevice::Produce, this);
  } else if (!wanted && m_Producer.joinable()) {
    m_StopProducer = true;
    // The producer locks m_Mutex in its waits and in PublishFrame; joining with it held would
    // deadlock.
    lock.unlock();
    m_Wake.notify_all();
    InterruptProducer();
    m_Producer.join();
  }
}

// False means stop, true that the time has come. A time already past returns at once, yet still
// reports a stop.
bool SourceDevice::WaitUntil(std::chrono::steady_clock::time_point due) {
  std::unique_lock<std::mutex> lock(m_Mutex);
  return !m_Wake.wait_until(lock, due, [this] { return m_StopProducer; });
}

// True for the time as well as for wake, so the caller has to look again at which it was. wake
// runs with m_Mutex held and must not call a method that locks it.
bool SourceDevice::WaitUntil(std::chrono::steady_clock::time_point due, const std::function<bool()>& wake) {
  std::unique_lock<std::mutex> lock(m_Mutex);
  m_Wake.wait_until(lock, due, [&] { return m_StopProducer || wake(); });
  return !m_StopProducer;
}

void SourceDevice::WakeProducer() {
  { std::lock_guard<std::mutex> lock(m_Mutex); }  // a waiter between its look and its wait is woken too
  m_Wake.notify_all();
}

bool SourceDevice::WaitUntilTaken() {
  std::unique_lock<std::mutex> lock(m_Mutex);
  m_Wake.wait(lock, [this] { return m_StopProducer || m_Pending < 0; });
  return !m_StopProducer;
}

bool SourceDevice::StopRequested() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_StopProducer;
}

// Picks the lowest buffer that is neither out nor pending. At most two are excluded, so the index
// never passes 2: with 0 out and 1 pending it is 2. The producer may fill it without the lock
// because no getter can reach it before PublishFrame. A second call before publishing can return
// the same buffer, so only one frame may be in work at a time.
SourceFrame* SourceDevice::BeginFrame(ScannerImaging* imaging) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  int target = 0;
  while (target == m_HandedOut || target == m_Pending) ++target;
  if (imaging) *imaging = m_Imaging;
  const auto now = std::chrono::steady_clock::now();
  // A start set ahead of now, such as a due moment not yet reached, is cut to now so that no
  // latency comes out negative. The preset serves one frame and is then cleared.
  m_Frames[target].started = m_NextStart == std::chrono::steady_clock::time_point{} ? now : std::min(m_NextStart, now);
  m_NextStart = {};
  return &m_Frames[target];
}

// Expects a frame from BeginFrame, whose index is its distance from m_Frames. Only the newest
// untaken frame is kept: if A and B are published before the viewer takes one, produced rises by
// 2, dropped by 1, one event is fired and it delivers B.
void SourceDevice::PublishFrame(SourceFrame* frame) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  if (m_StopProducer) return;
  ++m_Counts.produced;
  frame->published = std::chrono::steady_clock::now();
  if (m_Pending >= 0) ++m_Counts.dropped;  // the viewer has not taken the previous frame yet
  const bool fire = m_Pending < 0;
  m_Pending = static_cast<int>(frame - m_Frames);
  // Fired with m_Mutex held, so the site must not call back into this device from within
  // FireEvent.
  if (fire && m_Site) m_Site->FireEvent(kFrameArrivedEvent);
}

void SourceDevice::CountRejected() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  ++m_Counts.rejected;
}

// Writes the spacing into the header of every frame passed in, but announces it only the first
// time and when it changes.
void SourceDevice::SetFrameSpacing(SourceFrame* frame, const std::string& name, FrameSpacing source, double scale,
                                   const std::string& given, double columnScale) {
  const FrameSpacing shown = FrameForm::BufferSpacing(source, scale, columnScale);
  FrameForm::SetSpacing(frame, shown);
  // Within a relative 1e-4: a moving matrix's float rounding is not a change.
  const auto near = [](double a, double b) { return std::fabs(a - b) <= 1e-4 * std::max(std::fabs(a), std::fabs(b)); };
  // With 0.12 mm announced, 0.120005 is the same (off by 0.000005, allowed about 0.000012), while
  // 0.1201 brings a new line. The comparison is with the values last announced, not the last
  // frame's, so a slow drift is still reported once it adds up.
  if (m_SpacingSaid && source.Known() == m_SaidSpacing.Known() && near(source.x, m_SaidSpacing.x) &&
      near(source.y, m_SaidSpacing.y) && near(scale, m_SaidScale) && given == m_SaidGiven)
    return;
  m_SpacingSaid = true;
  m_SaidSpacing = source;
  m_SaidScale = scale;
  m_SaidGiven = given;
  char line[320];
  if (shown.Known())
    snprintf(line, sizeof line, "%s: spacing %.4g x %.4g mm, shown at %.4g x %.4g mm per buffer pixel", name.c_str(),
             source.x, source.y, shown.x, shown.y);
  else
    snprintf(line, sizeof line,
             "%s: spacing unknown (%s); frames carry no spacing and no mm figure is given (QUILLON_SPACING=x,y in mm "
             "sets it)",
             name.c_str(), given.c_str());
  Announce(line);
}

namespace {
// Atomic because it may be set on one thread while another announces a line.
std::atomic<SourceRecordWriter> recordWriter{nullptr};
}  // namespace

void SetSourceRecordWriter(SourceRecordWriter writer) {
  recordWriter = writer;
}

void AnnounceSourceLine(const std::string& line) {
  OperatorSay(line);  // one write, so lines of two threads never mix
  // Loaded once into a local, so the null check and the call use the same pointer even if the
  // writer is replaced in between.
  if (SourceRecordWriter writer = recordWriter) writer(line);
}

void SourceDevice::Announce(const std::string& line) {
  AnnounceSourceLine(line);
}

void SourceDevice::NoteRefusal(const std::string& name, const std::string& reason) {
  if (NoteFrameRefusal(reason)) Announce(name + ": frame rejected: " + reason);
}

namespace {

// Stands in for a device that could not be made: both its controls refuse every call.
class UnavailableControl : public IControlObject {
 public:
  bool Invoke(DISPID, const std::vector<VARIANT>&, VARIANT* result) override {
    if (result) *result = VARIANT{};
    return false;
  }
  void SetSite(IControlSite*) override {}
};

// Devices pair up: a control joins the newest device that lacks a control of its class. A
// failed device is kept as an empty slot so that its second control does not try again.
struct DeviceSlot {
  std::shared_ptr<SourceDevice> device;  // null: the factory failed
  bool hasAutomate = false;
  bool hasReceiver = false;
};

// The weak pointer leaves ownership with the controls: the device goes with its last one. When a
// factory fails, failed is set and newest is emptied, so the two never describe different devices.
struct DeviceRegistry {
  std::mutex mutex;
  std::weak_ptr<SourceDevice> newest;
  std::shared_ptr<DeviceSlot> failed;  // the newest slot when its factory failed
};

DeviceRegistry& Registry() {
  static DeviceRegistry* registry = new DeviceRegistry;  // never destroyed: controls may outlive statics
  return *registry;
}

// The device for a new control of one class; null when the factory failed.
std::shared_ptr<SourceDevice> DeviceForControl(bool automate, SourceFactory factory) {
  DeviceRegistry& registry = Registry();
  // Held while factory runs, so that two controls created at once still pair up. The factory must
  // therefore not create a control or ask for the newest device.
  std::lock_guard<std::mutex> lock(registry.mutex);
  // If the factory fails for an automate control, the next receiver control takes the slot's other
  // half and gets null without a new try. Another automate control finds its half taken, drops the
  // slot and runs the factory again.
  if (registry.failed) {
    bool& taken = automate ? registry.failed->hasAutomate : registry.failed->hasReceiver;
    if (!taken) {
      taken = true;
      return nullptr;
    }
    registry.failed.reset();
  }
  std::shared_ptr<SourceDevice> device = registry.newest.lock();
  // Releasing a control does not clear its flag, so a control created later gets a new device
  // rather than joining one whose half was already used.
  if (!device || (automate ? device->m_HasAutomate : device->m_HasReceiver)) {
    device = factory();
    if (!device) {
      registry.failed = std::make_shared<DeviceSlot>();
      (automate ? registry.failed->hasAutomate : registry.failed->hasReceiver) = true;
      registry.newest.reset();
      return nullptr;
    }
    registry.newest = device;
  }
  (automate ? device->m_HasAutomate : device->m_HasReceiver) = true;
  return device;
}

class SourceControl : public IControlObject {
 public:
  SourceControl(bool automate, std::shared_ptr<SourceDevice> device)
      : m_Automate(automate), m_Device(std::move(device)) {}
  // Releases only this control's half. m_Device is let go afterwards, so the device still exists
  // during the release and is destroyed here if nothing else holds it.
  ~SourceControl() override {
    if (m_Automate)
      m_Device->ReleaseAutomate();
    else
      m_Device->ReleaseReceiver();
  }

  bool Invoke(DISPID dispid, const std::vector<VARIANT>& args, VARIANT* result) override {
    // Emptied first, so a refused call leaves no old value behind.
    if (result) *result = VARIANT{};
    const Signature* signature = FindSignature(m_Automate ? kAutomateSignatures : kReceiverSignatures, dispid, args);
    if (!signature) return false;
    const std::optional<SourceDevice::Answer> answer =
        m_Automate ? m_Device->Automate(dispid, args) : m_Device->Receive(dispid, args);
    if (!answer) return false;
    if (result) *result = Wrap(signature->result, *answer);
    return true;
  }
  // Only the frame receiver fires events.
  void SetSite(IControlSite* site) override {
    if (!m_Automate) m_Device->SetReceiverSite(site);
  }

 private:
  bool m_Automate;
  std::shared_ptr<SourceDevice> m_Device;
};

// The device of the newest control, if it still exists.
std::shared_ptr<SourceDevice> NewestDevice() {
  // The shared pointer returned keeps the device alive while the caller uses it, even if its
  // controls are released meanwhile.
  DeviceRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  return registry.newest.lock();
}

}  // namespace

// Null is only for a class that is not one of the two. A factory failure still yields a control,
// one that refuses its calls.
std::unique_ptr<IControlObject> CreateSourceControl(REFCLSID clsid, SourceFactory factory) {
  const bool automate = clsid == kAutomateClsid;
  if (!automate && !(clsid == kFrameReceiverClsid)) return nullptr;
  std::shared_ptr<SourceDevice> device = DeviceForControl(automate, factory);
  if (!device) return std::make_unique<UnavailableControl>();
  return std::make_unique<SourceControl>(automate, std::move(device));
}

bool GetSourceCounts(SourceCounts* counts) {
  const std::shared_ptr<SourceDevice> device = NewestDevice();
  if (!device) return false;
  *counts = device->Counts();
  return true;
}

bool GetHandedOutFrameArrival(std::chrono::steady_clock::time_point* arrival) {
  const std::shared_ptr<SourceDevice> device = NewestDevice();
  // Without a device the call is skipped, and the result is false with *arrival untouched.
  return device && device->HandedOutStarted(arrival);
}

bool GetHandedOutFrameAcquired(std::chrono::system_clock::time_point* acquired) {
  const std::shared_ptr<SourceDevice> device = NewestDevice();
  return device && device->HandedOutAcquired(acquired);
}

bool GetHandedOutFrameDepth(FrameDepth* depth) {
  const std::shared_ptr<SourceDevice> device = NewestDevice();
  return device && device->HandedOutDepth(depth);
}

bool SendPlayerCommand(PlayerCommand command) {
  const std::shared_ptr<SourceDevice> device = NewestDevice();
  return device && device->Command(command);
}

bool GetPlayerPosition(PlayerPosition* position) {
  const std::shared_ptr<SourceDevice> device = NewestDevice();
  return device && device->Position(position);
}

bool GetSourceLink(SourceLink* link) {
  const std::shared_ptr<SourceDevice> device = NewestDevice();
  if (!device) return false;
  *link = device->Link();
  return true;
}

SourceFrameCounts CurrentSourceCounts() {
  SourceFrameCounts counts;
  SourceCounts source;
  if (GetSourceCounts(&source)) {
    // Set only when there is a device, which tells a source that has produced 0 frames from no
    // source at all.
    counts.known = true;
    counts.produced = source.produced;
    counts.dropped = source.dropped;
    counts.rejected = source.rejected;
  }
  return counts;
}
