#include "sources/openigtlink/OpenIgtlSource.h"

#include "base/Console.h"
#include "platform/Settings.h"
#include "sources/CropSetting.h"
#include "base/OperatorLine.h"
#include "sources/FrameForms.h"
#include "sources/openigtlink/IgtlWire.h"
#include "sources/openigtlink/PixelWindow.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

namespace {

using namespace igtlwire;

// An IMAGE body larger than the largest image shown plus room for a version-2 extended header
// and metadata is skipped unread.
constexpr uint64_t kMaxImageBodyBytes = kImageHeaderBytes + uint64_t{kMaxImageSide} * kMaxImageSide * 4 * 8 + (1u << 20);
constexpr auto kRetryPeriod = std::chrono::seconds(1);

std::atomic<OpenIgtlLookup> lookupFunction{&getaddrinfo};

// One name lookup, on a thread of its own: getaddrinfo cannot be interrupted, so the producer
// (which End waits for) only waits for the lookup's pipe or its own wake-up and may leave a
// lookup running. The thread touches nothing but this state, which it shares.
struct NameLookup {
  NameLookup() {
    if (pipe2(done, O_CLOEXEC | O_NONBLOCK) != 0) done[0] = done[1] = -1;
  }
  ~NameLookup() {
    if (found) freeaddrinfo(found);
    for (int fd : done)
      if (fd >= 0) close(fd);
  }
  std::mutex mutex;
  bool finished = false;
  int status = EAI_SYSTEM;
  addrinfo* found = nullptr;  // owned here
  int done[2];                // readable once finished
};

std::shared_ptr<NameLookup> StartLookup(const std::string& host, const std::string& port) {
  auto lookup = std::make_shared<NameLookup>();
  if (lookup->done[0] < 0) return nullptr;
  const OpenIgtlLookup function = lookupFunction;
  std::thread([lookup, host, port, function] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int status = function(host.c_str(), port.c_str(), &hints, &found);
    std::lock_guard<std::mutex> lock(lookup->mutex);
    lookup->status = status;
    lookup->found = status == 0 ? found : nullptr;
    lookup->finished = true;
    if (write(lookup->done[1], "", 1) < 0) return;  // the pipe was empty: cannot fail
  }).detach();
  return lookup;
}

// A change of spacing or scale smaller than this (relative) is the float rounding of a moving
// matrix, not a new geometry.
constexpr double kGeometryTolerance = 1e-4;

bool Near(double a, double b) {
  return std::fabs(a - b) <= kGeometryTolerance * std::max(std::fabs(a), std::fabs(b));
}

class OpenIgtlSource : public SourceDevice {
 public:
  OpenIgtlSource(const std::string& host, int port, const std::string& device, int timeoutSeconds, bool query,
                 const std::string& window)
      : m_Host(host), m_Port(port), m_Device(device), m_Address(host + ":" + std::to_string(port)),
        m_Timeout(std::chrono::seconds(timeoutSeconds)), m_Query(query) {
    if (pipe2(m_Wake, O_CLOEXEC | O_NONBLOCK) != 0) m_Wake[0] = m_Wake[1] = -1;
    if (!m_Window.SetWindow(window))
      Announce("OpenIGTLink source: QUILLON_IGTL_WINDOW \"" + window +
               "\" is not min,max with min below max; the first image's range is used");
    std::string line;
    m_Fitter.SetCrop(ResolveCrop(ReadCropSetting(), ImageRect(), &line));
    if (!line.empty()) Announce(line);
  }
  ~OpenIgtlSource() override {
    StopProducer();
    for (int fd : m_Wake)
      if (fd >= 0) close(fd);
  }

 private:
  void Produce() override;
  void InterruptProducer() override {
    if (m_Wake[1] >= 0 && write(m_Wake[1], "", 1) < 0) return;  // a full pipe is awake already
  }
  std::string CountsLine(const SourceCounts& counts) const override {
    return "OpenIGTLink source: " + std::to_string(counts.produced) + " frames, " + std::to_string(counts.dropped) +
           " dropped, " + std::to_string(counts.rejected) + " rejected";
  }

  int Connect();
  // The addresses of the host, or null (the producer was woken, or the name is not known).
  // A lookup still running when the producer is woken is left to finish on its own.
  std::shared_ptr<NameLookup> Lookup();
  // Waits until fd is ready for events or the producer is woken; false when woken or timed out.
  bool WaitFor(int fd, short events, int timeoutMilliseconds);
  // Reads size bytes; false when the connection ended, the producer was woken, or no complete
  // message came within the timeout (then m_Stalled is set). firstByte, when given, is set to
  // the moment the first of them came.
  bool ReadFully(int fd, unsigned char* into, size_t size, std::chrono::steady_clock::time_point* firstByte = nullptr);
  bool Skip(int fd, uint64_t size);
  // Reads messages until the connection ends or the producer is to stop.
  void ReceiveMessages(int fd);
  void ShowImage(const MessageHeader& header);
  // Asks the sender for an image (GET_IMAGE), for senders that send only what they are asked.
  void AskForImage(int fd);
  void Reject(const std::string& reason);

  const std::string m_Host;
  const int m_Port;
  const std::string m_Device;
  const std::string m_Address;
  const std::chrono::steady_clock::duration m_Timeout;
  const bool m_Query;  // QUILLON_IGTL_QUERY: GET_IMAGE on connecting and after each image
  int m_Wake[2] = {-1, -1};  // written by InterruptProducer, polled by every wait
  const FrameSpacing m_SpacingSetting = FrameForm::SpacingSetting();  // read on the thread that makes the source

  // Used by the producer thread only.
  std::shared_ptr<NameLookup> m_Lookup;  // the lookup running or last finished
  std::chrono::steady_clock::time_point m_MessageDue;  // the next message must be complete by then
  bool m_Stalled = false;
  std::vector<unsigned char> m_Body;
  std::vector<unsigned char> m_Scratch = std::vector<unsigned char>(1 << 16);
  ImageFitter m_Fitter;
  std::set<std::string> m_NamedReasons;
  int m_Width = 0, m_Height = 0;
  bool m_FlipSaid = false;  // the matrix's flipped axes have been named
  double m_Spacing[2] = {0, 0};
  double m_Scale = 0;
  float m_Matrix[12] = {};
  bool m_MovingSaid = false;
  // Without a device setting, the device of the first IMAGE of a connection; others are named once.
  std::string m_ShownDevice;
  std::set<std::string> m_NamedDevices;
  PixelWindow m_Window;
  std::vector<unsigned char> m_Windowed;
};

void OpenIgtlSource::Produce() {
  char drained[64];
  while (m_Wake[0] >= 0 && read(m_Wake[0], drained, sizeof drained) > 0) {
  }
  bool reported = false;  // the current state (no sender) is already on the console
  SetLink(SourceLink::kDisconnected);
  SetSourceWaiting("waiting for frames from " + m_Address);
  for (;;) {
    const auto attempt = std::chrono::steady_clock::now();
    const int fd = Connect();
    if (fd >= 0) {
      Announce("OpenIGTLink source: connected to " + m_Address);
      m_Stalled = false;
      m_MessageDue = std::chrono::steady_clock::now() + m_Timeout;
      m_ShownDevice = m_Device;
      SetLink(SourceLink::kProducing);
      if (m_Query) AskForImage(fd);
      ReceiveMessages(fd);
      SetLink(SourceLink::kDisconnected);
      close(fd);
      if (StopRequested()) return;
      if (m_Stalled)
        Announce("OpenIGTLink source: no message for " +
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(m_Timeout).count()) + " s from " +
                 m_Address + ", reconnecting");
      else
        Announce("OpenIGTLink source: connection lost, retrying");
      reported = true;
    } else {
      if (StopRequested()) return;
      if (!reported) Announce("OpenIGTLink source: cannot connect to " + m_Address + ", retrying");
      reported = true;
    }
    if (!WaitUntil(attempt + kRetryPeriod)) return;
  }
}

std::shared_ptr<NameLookup> OpenIgtlSource::Lookup() {
  // A lookup left running by the last attempt is waited for, not started again, so that a
  // resolver that never answers holds one thread, not one per attempt.
  if (!m_Lookup) m_Lookup = StartLookup(m_Host, std::to_string(m_Port));
  if (!m_Lookup) return nullptr;
  pollfd watched[2] = {{m_Lookup->done[0], POLLIN, 0}, {m_Wake[0], POLLIN, 0}};
  for (;;) {
    const int ready = poll(watched, m_Wake[0] >= 0 ? 2 : 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || watched[1].revents) return nullptr;
    break;
  }
  std::shared_ptr<NameLookup> finished;
  finished.swap(m_Lookup);  // the next attempt looks the name up again
  std::lock_guard<std::mutex> lock(finished->mutex);
  return finished->finished && finished->status == 0 ? finished : nullptr;
}

int OpenIgtlSource::Connect() {
  const std::shared_ptr<NameLookup> lookup = Lookup();
  if (!lookup) return -1;
  int connected = -1;
  for (addrinfo* at = lookup->found; at && connected < 0; at = at->ai_next) {
    const int fd = socket(at->ai_family, at->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, at->ai_protocol);
    if (fd < 0) continue;
    bool ok = connect(fd, at->ai_addr, at->ai_addrlen) == 0;
    if (!ok && errno == EINPROGRESS && WaitFor(fd, POLLOUT, 1000)) {
      int error = 0;
      socklen_t length = sizeof error;
      ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    if (ok)
      connected = fd;
    else
      close(fd);
  }
  return connected;
}

bool OpenIgtlSource::WaitFor(int fd, short events, int timeoutMilliseconds) {
  pollfd watched[2] = {{fd, events, 0}, {m_Wake[0], POLLIN, 0}};
  for (;;) {
    const int ready = poll(watched, m_Wake[0] >= 0 ? 2 : 1, timeoutMilliseconds);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || watched[1].revents) return false;
    return true;
  }
}

bool OpenIgtlSource::ReadFully(int fd, unsigned char* into, size_t size,
                               std::chrono::steady_clock::time_point* firstByte) {
  while (size > 0) {
    const ssize_t n = recv(fd, into, size, 0);
    if (n > 0) {
      if (firstByte) *firstByte = std::chrono::steady_clock::now();
      firstByte = nullptr;
      into += n;
      size -= static_cast<size_t>(n);
    } else if (n == 0) {
      return false;  // the sender closed the connection
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      const auto left = m_MessageDue - std::chrono::steady_clock::now();
      const long long milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
      if (milliseconds <= 0 || !WaitFor(fd, POLLIN, static_cast<int>(std::min<long long>(milliseconds, 1 << 30)))) {
        m_Stalled = !StopRequested() && std::chrono::steady_clock::now() >= m_MessageDue;
        return false;
      }
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

bool OpenIgtlSource::Skip(int fd, uint64_t size) {
  while (size > 0) {
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(size, m_Scratch.size()));
    if (!ReadFully(fd, m_Scratch.data(), chunk)) return false;
    size -= chunk;
  }
  return true;
}

void OpenIgtlSource::ReceiveMessages(int fd) {
  unsigned char headerBytes[kHeaderBytes];
  MessageHeader header;
  while (!StopRequested()) {
    // The frame's latency starts with its message's first byte.
    std::chrono::steady_clock::time_point firstByte;
    if (!ReadFully(fd, headerBytes, kHeaderBytes, &firstByte)) return;
    if (!ParseHeader(headerBytes, &header)) {
      OperatorSay(std::cerr, "OpenIGTLink source: message cannot be framed (header version " + std::to_string(header.version) +
                         ", body size " + std::to_string(header.bodySize) + "); reconnecting");
      return;
    }
    if (header.type == "IMAGE" && m_ShownDevice.empty()) m_ShownDevice = header.deviceName;
    const bool shown = header.type == "IMAGE" && header.deviceName == m_ShownDevice;
    if (header.type == "IMAGE" && !shown && m_Device.empty() && m_NamedDevices.insert(header.deviceName).second)
      Announce("OpenIGTLink source: IMAGE messages of device \"" + header.deviceName + "\" are not shown: the first "
               "device seen, \"" + m_ShownDevice + "\", is (QUILLON_IGTL_DEVICE chooses one)");
    if (!shown) {
      if (!Skip(fd, header.bodySize)) return;
      m_MessageDue = std::chrono::steady_clock::now() + m_Timeout;
      continue;
    }
    if (header.bodySize > kMaxImageBodyBytes) {
      if (!Skip(fd, header.bodySize)) return;
      m_MessageDue = std::chrono::steady_clock::now() + m_Timeout;
      Reject("body of " + std::to_string(header.bodySize) + " bytes, larger than any image shown");
      continue;
    }
    m_Body.resize(header.bodySize);
    if (!ReadFully(fd, m_Body.data(), m_Body.size())) return;  // a half-read message never shows
    m_MessageDue = std::chrono::steady_clock::now() + m_Timeout;
    SetNextFrameStart(firstByte);
    ShowImage(header);
    if (m_Query) AskForImage(fd);
  }
}

void OpenIgtlSource::AskForImage(int fd) {
  unsigned char query[kHeaderBytes] = {};
  WriteHeader(query, 1, "GET_IMAGE", m_Device, 0, query, 0);
  // 58 bytes to a socket that takes images from us: a full buffer means a query is still unread.
  if (send(fd, query, sizeof query, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) return;
}

void OpenIgtlSource::ShowImage(const MessageHeader& header) {
  if (Crc64(m_Body.data(), m_Body.size()) != header.crc) return Reject("CRC mismatch");
  size_t offset = 0, size = 0;
  std::string reason;
  ImageView image;
  if (!ContentOfBody(header, m_Body.data(), &offset, &size, &reason) ||
      !ParseImage(m_Body.data() + offset, size, &image, &reason))
    return Reject(reason);
  if (!PixelWindow::Direct(image)) {
    std::string said;
    m_Window.Convert(&image, &m_Windowed, &said);
    if (!said.empty()) Announce(said);
  }

  const FrameSpacing given = FrameForm::GivenSpacing(image.spacing[0], image.spacing[1], m_SpacingSetting);
  m_Fitter.SetSpacing(given);
  SourceFrame* frame = BeginFrame(nullptr);
  if (!m_Fitter.Fit(image.pixels, image.width, image.height, image.components,
                    static_cast<long>(image.width) * image.components, frame)) {
    NoteRefusal("OpenIGTLink source", m_Fitter.Refusal());
    return Reject("image cannot be fitted");
  }
  const bool sameGeometry = image.width == m_Width && image.height == m_Height && Near(image.spacing[0], m_Spacing[0]) &&
                            Near(image.spacing[1], m_Spacing[1]) && Near(m_Fitter.Scale(), m_Scale);
  if (!sameGeometry) {
    m_Width = image.width;
    m_Height = image.height;
    m_Spacing[0] = image.spacing[0];
    m_Spacing[1] = image.spacing[1];
    m_Scale = m_Fitter.Scale();
    char line[160];
    snprintf(line, sizeof line, "OpenIGTLink image %d x %d, spacing %.3g x %.3g mm, scale %.3g", image.width,
             image.height, image.spacing[0], image.spacing[1], m_Fitter.Scale());
    Announce(line);
  }
  if (sameGeometry && !m_MovingSaid && std::memcmp(image.matrix, m_Matrix, sizeof m_Matrix) != 0) {
    m_MovingSaid = true;
    Announce("OpenIGTLink source: the IMAGE matrix moves from image to image (a tracked probe); its orientation and "
             "position are ignored: images are shown as sent, their spacing as first said");
  }
  std::memcpy(m_Matrix, image.matrix, sizeof m_Matrix);
  if (image.flipped && !m_FlipSaid) {
    m_FlipSaid = true;
    Announce("OpenIGTLink source: the IMAGE matrix turns an image axis against its space axis; its direction "
             "signs are ignored: images are shown as sent, first row at the transducer");
  }
  SetFrameSpacing(frame, "OpenIGTLink source", given, m_Fitter.Scale(),
                  FrameForm::SpacingGivenText(image.spacing[0], image.spacing[1], "the sender"), m_Fitter.ColumnScale());
  frame->depth = FrameDepth{0.0, false, m_Fitter.Rows()};
  // The sender's time of acquisition; the time of receipt when it gives none.
  const auto acquired = header.timestamp
                            ? std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                  std::chrono::nanoseconds(TimestampNanoseconds(header.timestamp))))
                            : std::chrono::system_clock::now();
  frame->acquisitionTime = AcquisitionTimeText(acquired);
  frame->acquired = acquired;
  PublishFrame(frame);
}

void OpenIgtlSource::Reject(const std::string& reason) {
  CountRejected();
  NoteFrameRefusal(reason);  // for the screen: this line says it on the console
  if (m_NamedReasons.insert(reason).second) OperatorSay(std::cerr, "OpenIGTLink source: IMAGE message rejected: " + reason);
}

}  // namespace

std::shared_ptr<SourceDevice> MakeOpenIgtlSource() {
  const std::string host = GetSettingString("QUILLON_IGTL_HOST");
  const int port = static_cast<int>(GetSettingNumber("QUILLON_IGTL_PORT"));
  const std::string device = GetSettingString("QUILLON_IGTL_DEVICE");
  const int timeout = static_cast<int>(GetSettingNumber("QUILLON_IGTL_TIMEOUT"));
  const bool query = GetSettingNumber("QUILLON_IGTL_QUERY") != 0;
  OperatorSay(std::cout, "OpenIGTLink source: images from " + host + ":" + std::to_string(port) +
                     (device.empty() ? ", any device" : ", device \"" + device + "\"") +
                     "; mode, gain, focus and contrast are kept by the viewer and do not change the sender");
  if (query) OperatorSay(std::cout, "OpenIGTLink source: asks for each image (GET_IMAGE), QUILLON_IGTL_QUERY=1");
  return std::make_shared<OpenIgtlSource>(host, port, device, timeout, query, GetSettingString("QUILLON_IGTL_WINDOW"));
}

void SetOpenIgtlLookupForTesting(OpenIgtlLookup lookup) {
  lookupFunction = lookup ? lookup : &getaddrinfo;
}
