// The simulated scanner behind the control seam: one device with the scanner's state and a
// producer thread that renders frames while the stream is transmitted and received, reached
// through an automation control and a frame-receiver control.
//
// Frame hand-over, three buffers: the one handed out (valid until FrameDone), the pending one
// (its FrameArrived event queued) and the one being rendered. A frame finished while another
// is still pending replaces it and counts as dropped; only a frame that becomes pending when
// none was fires an event.
#include "platform/simulated/SimulatedScanner.h"

#include "platform/Settings.h"
#include "platform/simulated/SimulatedPicture.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// The classes and DISPIDs the controls answer to (the same as the real controls').
const CLSID kAutomateClsid = {0xb11b94f1, 0x185b, 0x461f, {0xb3, 0x1e, 0xee, 0xa7, 0xe1, 0x27, 0x5a, 0xeb}};
const CLSID kFrameReceiverClsid = {0x41b40ecd, 0x6ae5, 0x4968, {0xbe, 0x9d, 0xcb, 0x32, 0x7d, 0x82, 0x71, 0x26}};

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

// Argument types and result type of one operation.
struct Signature {
  DISPID dispid;
  std::vector<VARTYPE> arguments;
  VARTYPE result;
};

// Each DISPID has one row, so FindSignature can stop at the first match. An operation needs a row
// here as well as a case in AutomateLocked; without the row, Invoke fails before the device is
// asked.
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

// Types must match exactly, with no conversion: kSetContrast with a VT_I4 argument is refused
// although the number would fit. The device code relies on this check and indexes args without
// testing its size.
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

// What an operation answers; wrapped into the operation's result type.
struct Answer {
  // Zero means FALSE once wrapped as VT_BOOL, so an operation that declines only has to leave it
  // untouched.
  long number = 0;
  std::string text;
};

// The signature's result type picks which half of the answer counts: text for VT_BSTR, number for
// the others. VT_I2 keeps just the low 16 bits of number.
VARIANT Wrap(VARTYPE type, const Answer& answer) {
  switch (type) {
    case VT_BOOL: return VARIANT::Bool(answer.number != 0);
    case VT_I2: return VARIANT::Short(static_cast<short>(answer.number));
    case VT_I4: return VARIANT::Long(answer.number);
    case VT_BSTR: return VARIANT::Text(answer.text);
    default: return VARIANT{};
  }
}

// With 100 to 4095, a value of 50 gives 100 and 5000 gives 4095. If low exceeded high, high would
// win, because the upper bound is applied last.
short Clamp(short value, short low, short high) {
  return std::min(high, std::max(low, value));
}

// "hh:mm:ss.mmm", UTC.
std::string AcquisitionTimeNow() {
  SYSTEMTIME now;
  GetSystemTime(&now);
  // The text takes 12 characters and a terminator, 13 of the 16 bytes.
  char text[16];
  snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", now.wHour, now.wMinute, now.wSecond, now.wMilliseconds);
  return text;
}

// kGetTransmitterStatus returns these values unchanged, so renumbering them changes what callers
// see.
enum TransmitterState : short { kTransmitterClosed = 0, kTransmitterOpen = 1, kTransmitting = 2 };

// The buffers get their full size at construction, 1064 bytes of header and palette and 665600 of
// pixels, and are never resized. The addresses handed to the viewer therefore stay the same for
// the device's lifetime.
struct Frame {
  std::vector<unsigned char> info = std::vector<unsigned char>(SimulatedPicture::kInfoBytes);
  std::vector<unsigned char> bits =
      std::vector<unsigned char>(static_cast<size_t>(SimulatedPicture::kWidth) * SimulatedPicture::kHeight);
  std::string acquisitionTime;
};

// Both controls act on this one state. An operation changes it under m_Mutex, releases the lock
// and then calls SyncProducer, which compares the state with the running thread. The producer is
// wanted only while the receiver is open and the transmitter is transmitting, so either control
// can start or stop it.
class SimulatedDevice {
 public:
  SimulatedDevice();
  ~SimulatedDevice();

  // Operations; nullopt when the call is refused outright (the control's Invoke fails).
  std::optional<Answer> Automate(DISPID dispid, const std::vector<VARIANT>& args);
  std::optional<Answer> Receive(DISPID dispid, const std::vector<VARIANT>& args);

  void SetReceiverSite(IControlSite* site);
  // A released automation control closes the scanner; a released receiver closes the stream.
  void ReleaseAutomate();
  void ReleaseReceiver();

  SimulatedScannerCounts Counts();

  // Which controls use this device; guarded by the registry's lock.
  bool m_HasAutomate = false;
  bool m_HasReceiver = false;

 private:
  // The caller holds m_Mutex. False makes Invoke fail; true with answer->number left at 0 is a
  // successful call that answers FALSE.
  bool AutomateLocked(DISPID dispid, const std::vector<VARIANT>& args, Answer* answer);
  bool CloseReceiverLocked();
  int TakeFrameLocked();
  // Starts or stops the producer to match the state; never called with m_Mutex held.
  void SyncProducer();
  void Produce();
  void PrintCounts();
  void WriteTruth(long frameNumber, short imagingMode, double seconds);

  std::mutex m_Mutex;  // guards everything below but the picture and the truth file
  std::condition_variable m_Wake;

  bool m_Open = false;
  std::string m_ExamName = "general";
  SimulatedImaging m_Imaging;
  short m_Option28 = 0;
  long m_ValuePair31[2] = {0, 0};
  short m_ValueTriple38[3] = {0, 0, 0};
  short m_Persistence = 2;
  short m_TransmitterState = kTransmitterClosed;
  std::string m_StreamName;

  bool m_ReceiverOpen = false;
  // Not owned. It is cleared under m_Mutex when the receiver is released, so the producer cannot
  // fire into it afterwards.
  IControlSite* m_Site = nullptr;
  Frame m_Frames[3];
  int m_HandedOut = -1;  // frame index, -1: none
  int m_Pending = -1;
  long m_FrameNumber = 0;
  SimulatedScannerCounts m_Counts;

  // Always taken before m_Mutex. The producer never takes it, so it can be held while waiting for
  // that thread to end.
  std::mutex m_ProducerControl;  // serialises starting and stopping the producer
  std::thread m_Producer;
  // Stays true after a stop until SyncProducer starts the next thread.
  bool m_StopProducer = false;

  // Used by the producer thread only.
  SimulatedPicture m_Picture;
  std::ofstream m_Truth;
};

SimulatedDevice::SimulatedDevice()
    : m_Picture(static_cast<uint32_t>(GetSettingInt("QUILLON_SIM_SEED", 1))) {
  const std::string truthPath = GetSettingString("QUILLON_SIM_TRUTH", "");
  if (!truthPath.empty()) {
    // Appending keeps the lines of earlier runs and of other devices in this process. A failed
    // open is only reported: WriteTruth then finds no open file and the scanner works without it.
    m_Truth.open(truthPath, std::ios::app);
    if (!m_Truth) std::cout << "Simulated scanner: cannot open " << truthPath << " for the vessel positions" << std::endl;
  }
}

// Makes the producer unwanted and joins it before any member is destroyed, since the thread uses
// the frames, the picture and the truth file. Destroying a std::thread that is still joinable
// would end the process.
SimulatedDevice::~SimulatedDevice() {
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_ReceiverOpen = false;
    m_TransmitterState = kTransmitterClosed;
    m_Site = nullptr;
  }
  SyncProducer();
}

std::optional<Answer> SimulatedDevice::Automate(DISPID dispid, const std::vector<VARIANT>& args) {
  Answer answer;
  bool accepted;
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    accepted = AutomateLocked(dispid, args, &answer);
  }
  // Runs even after a refused call, where it finds nothing to change. It has to wait until the
  // block above has released m_Mutex, which it locks itself.
  SyncProducer();
  if (!accepted) return std::nullopt;
  return answer;
}

bool SimulatedDevice::AutomateLocked(DISPID dispid, const std::vector<VARIANT>& args, Answer* answer) {
  if (dispid == kOpenTT2000) {
    m_Open = true;
    answer->number = 1;
    return true;
  }
  if (!m_Open) return false;  // a closed scanner answers nothing else
  // Used only for arguments that the signature table declares as VT_I2, so the cast loses nothing.
  auto shortArgument = [&args](size_t i) { return static_cast<short>(args[i].lVal); };
  switch (dispid) {
    // Closing also ends the transmission, and the SyncProducer call that follows stops the thread.
    // Exam name, gains, contrast and the other settings survive until the scanner is opened again.
    case kCloseTT2000:
      m_Open = false;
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
      // The upper bound is the depth shown: with 60 mm, a request for 75 gives 60 and one for 0
      // gives 1.
      m_Imaging.focusDepth = Clamp(shortArgument(0), 1, m_Imaging.depth);
      answer->number = 1;
      return true;
    case kGetTGCPosition:
      // Refused outright, since any number returned could be mistaken for a gain; the setter below
      // can answer FALSE instead.
      if (shortArgument(0) < 0 || shortArgument(0) > 7) return false;
      answer->number = m_Imaging.tgc[shortArgument(0)];
      return true;
    case kSetTGCPosition:
      if (shortArgument(0) < 0 || shortArgument(0) > 7) return true;  // answers FALSE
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
      // The name cannot change during transmission. When the transmitter is merely open, a second
      // call replaces the name, and a receiver opened later must use the new one.
      if (args[0].bstrVal.empty() || m_TransmitterState == kTransmitting) return true;  // FALSE
      m_StreamName = args[0].bstrVal;
      m_TransmitterState = kTransmitterOpen;
      answer->number = 1;
      return true;
    case kStartTransmitting:
      // Needs an opened transmitter; starting again while already transmitting succeeds and
      // changes nothing.
      if (m_TransmitterState == kTransmitterClosed) return true;  // FALSE
      m_TransmitterState = kTransmitting;
      answer->number = 1;
      return true;
    case kStopTransmitting:
      // Goes back to open, not closed, so the stream name is kept and transmission can resume
      // without reopening.
      if (m_TransmitterState == kTransmitterClosed) return true;  // FALSE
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

// Unlike Automate, this does not ask whether the scanner is open: a frame already rendered can
// still be read and given back after the automation side has closed. An operation without a result
// answers 0 or empty text.
std::optional<Answer> SimulatedDevice::Receive(DISPID dispid, const std::vector<VARIANT>& args) {
  Answer answer;
  bool closed = false;
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    switch (dispid) {
      case kOpenFrameReceiver:
        // Only the stream that the transmitter was opened with exists.
        if (m_TransmitterState != kTransmitterClosed && args[0].bstrVal == m_StreamName) {
          // On a wrong name or a closed transmitter the answer is FALSE and an already open
          // receiver stays open.
          m_ReceiverOpen = true;
          answer.number = 1;
        }
        break;
      case kCloseFrameReceiver:
        closed = CloseReceiverLocked();
        answer.number = closed ? 1 : 0;
        break;
      case kFrameDone:
        // Gives the buffer back to the producer, so addresses obtained for this frame must not be
        // used afterwards. Answers FALSE when no frame was out.
        answer.number = m_HandedOut >= 0 ? 1 : 0;
        m_HandedOut = -1;
        break;
      case kGetFrameBitmapInfo:
      case kGetFrameBits: {
        // Bitmap info, bits and acquisition time may be asked for in any order: the first request
        // takes the frame and the others get the same one until FrameDone.
        const int frame = TakeFrameLocked();
        if (frame >= 0) {
          const unsigned char* address = dispid == kGetFrameBits ? m_Frames[frame].bits.data() : m_Frames[frame].info.data();
          // The address travels as a number, which needs a long as wide as a pointer, as on 64-bit
          // Linux. Zero tells the caller there is no frame.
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
  if (closed) PrintCounts();
  return answer;
}

// The caller holds m_Mutex. A handed-out frame is left alone, so the viewer can finish reading it.
// The result tells the caller whether this call did the closing, so that the counts are printed
// once per opening.
bool SimulatedDevice::CloseReceiverLocked() {
  if (!m_ReceiverOpen) return false;
  m_ReceiverOpen = false;
  m_Pending = -1;  // its event, if still queued, finds no frame
  return true;
}

// The frame of the event being handled: the pending one becomes the handed-out one unless a
// frame is still out (then that one is answered until FrameDone).
int SimulatedDevice::TakeFrameLocked() {
  // Emptying m_Pending matters: the next finished frame then counts as newly pending and fires its
  // own event.
  if (m_HandedOut < 0 && m_Pending >= 0) {
    m_HandedOut = m_Pending;
    m_Pending = -1;
  }
  return m_HandedOut;
}

void SimulatedDevice::SetReceiverSite(IControlSite* site) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_Site = site;
}

// The receiver may still hold the device, so the device stays alive and its receiver stays open,
// but without transmission no more frames come.
void SimulatedDevice::ReleaseAutomate() {
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Open = false;
    m_TransmitterState = kTransmitterClosed;
  }
  SyncProducer();
}

void SimulatedDevice::ReleaseReceiver() {
  bool closed;
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    closed = CloseReceiverLocked();
    // Cleared even if the receiver was never opened or was closed before, because the site may go
    // away together with the control.
    m_Site = nullptr;
  }
  SyncProducer();
  if (closed) PrintCounts();
}

SimulatedScannerCounts SimulatedDevice::Counts() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return m_Counts;
}

// Locks m_Mutex through Counts, so it must be called without it. Callers run SyncProducer first,
// so the last frame is already counted. The totals run over the device's whole life and do not
// restart with a new opening.
void SimulatedDevice::PrintCounts() {
  const SimulatedScannerCounts counts = Counts();
  std::cout << "Simulated scanner: " << counts.produced << " frames, " << counts.dropped << " dropped" << std::endl;
}

void SimulatedDevice::SyncProducer() {
  std::lock_guard<std::mutex> control(m_ProducerControl);
  std::unique_lock<std::mutex> lock(m_Mutex);
  // Read under both locks. If another thread changes the state during the join below, its own
  // SyncProducer call waits for m_ProducerControl and then acts on the newer state.
  const bool wanted = m_ReceiverOpen && m_TransmitterState == kTransmitting;
  if (wanted && !m_Producer.joinable()) {
    m_StopProducer = false;
    m_Producer = std::thread(&SimulatedDevice::Produce, this);
  } else if (!wanted && m_Producer.joinable()) {
    // Set under m_Mutex so that the producer cannot miss it between testing the flag and going to
    // sleep.
    m_StopProducer = true;
    // The producer needs m_Mutex to leave its wait or to finish a frame; joining with it held
    // would deadlock.
    lock.unlock();
    m_Wake.notify_all();
    m_Producer.join();
  }
}

// The producer thread's loop: wait for the due time, choose a free buffer, render without the
// lock, then publish under it. The mutex is held at the top of every round.
void SimulatedDevice::Produce() {
  // Read at each start of the producer, so a new rate applies from the next start. The lower limit
  // of 1 keeps the divisions below from dividing by zero.
  const int framesPerSecond = std::min(1000, std::max(1, GetSettingInt("QUILLON_FRAME_RATE", 30)));
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(1.0 / framesPerSecond));
  auto due = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> lock(m_Mutex);
  for (;;) {
    due += period;
    // Returns true as soon as a stop is requested, without waiting out the period; a false return
    // means the frame is due.
    if (m_Wake.wait_until(lock, due, [this] { return m_StopProducer; })) return;
    // Late by more than a few periods (a stalled machine): catch up without a burst.
    const auto now = std::chrono::steady_clock::now();
    // At 30 frames per second the limit is about 133 ms. A delay of 100 ms is made up by frames
    // without a wait between them; one of 500 ms is written off and the schedule restarts from
    // now.
    if (now - due > 4 * period) due = now;

    // At most two of the three buffers are taken, so this ends at 2 at the latest: with 0 handed
    // out and 1 pending, 2 is used.
    int target = 0;
    while (target == m_HandedOut || target == m_Pending) ++target;
    // Copied under the lock, so one frame is rendered with one consistent set of settings even if
    // an operation changes them meanwhile.
    const SimulatedImaging imaging = m_Imaging;
    // Counts on across stops, so after frame 90 a restart goes on with 91 and the vessels continue
    // their motion. At 30 frames per second, frame 45 shows 1.5 seconds.
    const long frameNumber = ++m_FrameNumber;
    // Simulated time runs with the frame count, so a seed and a frame number fix the picture.
    const double seconds = static_cast<double>(frameNumber) / framesPerSecond;
    // Operations stay responsive during rendering. The viewer may take the pending frame
    // meanwhile, but that only moves an index other than target, so nobody reads this buffer yet.
    lock.unlock();
    Frame& frame = m_Frames[target];
    m_Picture.Render(imaging, frameNumber, seconds, frame.info.data(), frame.bits.data());
    frame.acquisitionTime = AcquisitionTimeNow();
    WriteTruth(frameNumber, imaging.imagingMode, seconds);
    lock.lock();
    // A stop requested during rendering discards the frame: it is not counted, made pending or
    // announced.
    if (m_StopProducer) return;

    ++m_Counts.produced;
    if (m_Pending >= 0) {
      ++m_Counts.dropped;  // the viewer has not taken the previous frame yet
      m_Pending = target;
    } else {
      m_Pending = target;
      // Fired with m_Mutex held, which keeps m_Site from being cleared halfway. The site must
      // therefore not call back into the device from within FireEvent, as that would lock the same
      // mutex again.
      if (m_Site) m_Site->FireEvent(kFrameArrivedEvent);
    }
  }
}

// Gets the same seconds as Render, so the positions belong to that picture. Frame 7 in B-mode with
// one vessel at row 400, column 250.5 and radius 12 gives "7,0,400.0,250.5,12".
void SimulatedDevice::WriteTruth(long frameNumber, short imagingMode, double seconds) {
  if (!m_Truth.is_open()) return;
  char line[256];
  int length = snprintf(line, sizeof line, "%ld,%d", frameNumber, imagingMode);
  for (const SimulatedVessel& vessel : m_Picture.VesselsAt(seconds))
    length += snprintf(line + length, sizeof line - length, ",%.1f,%.1f,%g", vessel.row, vessel.column, vessel.radius);
  m_Truth << line << std::endl;  // flushed: the viewer may be killed at any time
}

// Devices pair up: a control joins the newest device that lacks a control of its class.
struct DeviceRegistry {
  std::mutex mutex;
  // Weak, so the registry does not keep a device alive; it goes with the last control that holds
  // it.
  std::weak_ptr<SimulatedDevice> newest;
};

DeviceRegistry& Registry() {
  static DeviceRegistry* registry = new DeviceRegistry;  // never destroyed: controls may outlive statics
  return *registry;
}

// The flags are never cleared, so a released control's place is not filled again. Two automation
// controls in a row make devices 1 and 2; a receiver then joins 2, and a second receiver gets a
// new device 3, since only the newest is considered.
std::shared_ptr<SimulatedDevice> DeviceForControl(bool automate) {
  DeviceRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  std::shared_ptr<SimulatedDevice> device = registry.newest.lock();
  if (!device || (automate ? device->m_HasAutomate : device->m_HasReceiver)) {
    device = std::make_shared<SimulatedDevice>();
    registry.newest = device;
  }
  (automate ? device->m_HasAutomate : device->m_HasReceiver) = true;
  return device;
}

// Checks the call against the table, lets the device carry it out and wraps the answer. A result,
// if asked for, is emptied first, so a failed call leaves no old value in it.
class SimulatedAutomateControl : public IControlObject {
 public:
  SimulatedAutomateControl() : m_Device(DeviceForControl(true)) {}
  ~SimulatedAutomateControl() override { m_Device->ReleaseAutomate(); }

  bool Invoke(DISPID dispid, const std::vector<VARIANT>& args, VARIANT* result) override {
    if (result) *result = VARIANT{};
    const Signature* signature = FindSignature(kAutomateSignatures, dispid, args);
    if (!signature) return false;
    const std::optional<Answer> answer = m_Device->Automate(dispid, args);
    if (!answer) return false;
    if (result) *result = Wrap(signature->result, *answer);
    return true;
  }
  void SetSite(IControlSite*) override {}  // the automation control fires no events

 private:
  std::shared_ptr<SimulatedDevice> m_Device;
};

// Same path as the automation control, but through Receive. Its site is where the producer fires
// frame events, and its destructor detaches that site before the device reference is dropped.
class SimulatedFrameReceiverControl : public IControlObject {
 public:
  SimulatedFrameReceiverControl() : m_Device(DeviceForControl(false)) {}
  ~SimulatedFrameReceiverControl() override { m_Device->ReleaseReceiver(); }

  bool Invoke(DISPID dispid, const std::vector<VARIANT>& args, VARIANT* result) override {
    if (result) *result = VARIANT{};
    const Signature* signature = FindSignature(kReceiverSignatures, dispid, args);
    if (!signature) return false;
    const std::optional<Answer> answer = m_Device->Receive(dispid, args);
    if (!answer) return false;
    if (result) *result = Wrap(signature->result, *answer);
    return true;
  }
  void SetSite(IControlSite* site) override { m_Device->SetReceiverSite(site); }

 private:
  std::shared_ptr<SimulatedDevice> m_Device;
};

}  // namespace

std::unique_ptr<IControlObject> CreateSimulatedControl(REFCLSID clsid) {
  if (clsid == kAutomateClsid) return std::make_unique<SimulatedAutomateControl>();
  if (clsid == kFrameReceiverClsid) return std::make_unique<SimulatedFrameReceiverControl>();
  return nullptr;
}

bool GetSimulatedScannerCounts(SimulatedScannerCounts* counts) {
  // Declared outside the locked block: should this turn out to be the last reference, the device
  // is destroyed, and its thread joined, after the registry lock is released.
  std::shared_ptr<SimulatedDevice> device;
  {
    DeviceRegistry& registry = Registry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    device = registry.newest.lock();
  }
  // Leaves *counts untouched.
  if (!device) return false;
  *counts = device->Counts();
  return true;
}
