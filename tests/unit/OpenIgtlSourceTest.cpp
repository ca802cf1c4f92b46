// The OpenIGTLink source behind the two scanner controls, fed over TCP by a test sender: images
// of the library (header version 1) and hand-made version-2 messages, mixed with what must be
// skipped or rejected, truncated and broken connections, refusal and reconnection.
#include "platform/MessagePump.h"
#include "scanner/TTControls.h"
#include "sources/FrameForms.h"
#include "sources/openigtlink/IgtlWire.h"
#include "sources/openigtlink/OpenIgtlSource.h"
#include "support/LockedCapture.h"
#include "support/StreamDialog.h"
#include "support/TestSupport.h"

#include <igtlImageMessage.h>
#include <igtlStatusMessage.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace {

using namespace igtlwire;

// The sender's end: listens on a port of 127.0.0.1, accepts one client at a time.
class TestSender {
 public:
  explicit TestSender(int port = 0) {
    m_Listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    setsockopt(m_Listen, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(m_Listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(m_Listen, 4) != 0) return;
    socklen_t length = sizeof address;
    getsockname(m_Listen, reinterpret_cast<sockaddr*>(&address), &length);
    m_Port = ntohs(address.sin_port);
  }
  ~TestSender() {
    CloseClient();
    close(m_Listen);
  }
  int Port() const { return m_Port; }

  // Waits for the source to connect (it retries every second).
  bool Accept() {
    CloseClient();
    pollfd ready{m_Listen, POLLIN, 0};
    if (poll(&ready, 1, 20000) != 1) return false;
    m_Client = accept4(m_Listen, nullptr, nullptr, SOCK_CLOEXEC);
    return m_Client >= 0;
  }
  bool Send(const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = send(m_Client, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  // The next size bytes the source sends, waited for.
  bool Receive(size_t size, std::string* bytes) {
    bytes->assign(size, '\0');
    for (size_t got = 0; got < size;) {
      pollfd ready{m_Client, POLLIN, 0};
      if (poll(&ready, 1, 20000) != 1) return false;
      const ssize_t n = recv(m_Client, &(*bytes)[got], size - got, 0);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  }
  // Waits until the source closes its end (it sends nothing; unread data makes it a reset).
  bool WaitForClose() {
    pollfd ready{m_Client, POLLIN, 0};
    char byte;
    return poll(&ready, 1, 20000) == 1 && recv(m_Client, &byte, 1, 0) <= 0;
  }
  void CloseClient() {
    if (m_Client >= 0) close(m_Client);
    m_Client = -1;
  }

 private:
  int m_Listen = -1;
  int m_Client = -1;
  int m_Port = 0;
};

std::string Packed(igtl::MessageBase* message) {
  message->Pack();
  return std::string(static_cast<const char*>(message->GetPackPointer()), message->GetPackSize());
}

// A library IMAGE: gray background 150 with a dark (20) or red disc at (row, column).
std::string LibraryImage(int width, int height, int components, const char* device, int row, int column,
                         int scalarType = igtl::ImageMessage::TYPE_UINT8, unsigned int seconds = 0,
                         float spacing = 0.12f) {
  igtl::ImageMessage::Pointer message = igtl::ImageMessage::New();
  message->SetDimensions(width, height, 1);
  message->SetSpacing(spacing, spacing, 1.0f);
  message->SetScalarType(scalarType);
  message->SetNumComponents(components);
  message->SetDeviceName(device);
  message->SetTimeStamp(seconds, seconds ? 0x80000000u : 0u);  // the library leaves it unset otherwise
  message->AllocateScalars();
  unsigned char* pixels = static_cast<unsigned char*>(message->GetScalarPointer());
  std::memset(pixels, 150, message->GetImageSize());
  for (int r = 0; r < height && scalarType == igtl::ImageMessage::TYPE_UINT8; ++r)
    for (int c = 0; c < width; ++c)
      if ((r - row) * (r - row) + (c - column) * (c - column) <= 30 * 30) {
        unsigned char* p = pixels + (static_cast<size_t>(r) * width + c) * components;
        p[0] = components == 1 ? 20 : 230;
        if (components == 3) p[1] = p[2] = 40;
      }
  return Packed(message);
}

// A hand-made header-version-2 IMAGE with two metadata entries.
std::string Version2Image(int width, int height, const unsigned char* rgb, const std::string& device) {
  const std::string content = ImageContent(width, height, 3, rgb, 0.25);
  const std::string metadata = std::string("ModalityUS") + "ProbeL14";
  std::string body(kExtendedHeaderBytes, '\0');
  body[1] = 12;
  body[3] = 2 + 2 * 8;
  body[7] = static_cast<char>(metadata.size());
  body += content;
  const char entries[] = {0, 2, 0, 8, 0, 3, 0, 0, 0, 2, 0, 5, 0, 3, 0, 0, 0, 3};
  body.append(entries, sizeof entries);
  body += metadata;
  std::string message(kHeaderBytes, '\0');
  WriteHeader(reinterpret_cast<unsigned char*>(&message[0]), 2, "IMAGE", device, 0,
              reinterpret_cast<const unsigned char*>(body.data()), body.size());
  return message + body;
}

std::unique_ptr<IControlObject> CreateOpenIgtlControl(REFCLSID clsid) {
  return CreateSourceControl(clsid, &MakeOpenIgtlSource);
}

// The OpenIGTLink source's two controls, keeping a copy of the last frame.
class SourceDialog : public StreamDialog {
 public:
  SourceDialog() : StreamDialog(&CreateOpenIgtlControl) {}

  int m_BitCount = 0;
  std::vector<unsigned char> m_Bits;
  FrameSpacing m_Spacing;  // the last frame's header resolution
  std::chrono::system_clock::time_point m_Acquired{};  // the last frame's acquisition moment, as handed over

  // Display pixel (row, column): blue, green, red of a 24-bit frame; gray repeated for 8 bits.
  std::array<int, 3> Pixel(int row, int column) const {
    if (m_BitCount == 24) {
      const unsigned char* p = &m_Bits[row * FrameForm::kRowBytes24 + 3 * (38 + column)];
      return {p[0], p[1], p[2]};
    }
    const int v = m_Bits[row * FrameForm::kFrameWidth + 38 + column];
    return {v, v, v};
  }

 protected:
  void TakeFrame(const BITMAPINFOHEADER& info, const unsigned char* bits) override {
    m_BitCount = info.biBitCount;
    m_Spacing = SpacingOfBitmap(info);
    m_Acquired = {};
    GetHandedOutFrameAcquired(&m_Acquired);
    const size_t rowBytes = m_BitCount == 24 ? FrameForm::kRowBytes24 : FrameForm::kFrameWidth;
    m_Bits.assign(bits, bits + rowBytes * FrameForm::kFrameHeight);
  }
};

SourceCounts Counts() {
  SourceCounts counts;
  GetSourceCounts(&counts);
  return counts;
}

TEST(OpenIgtlSourceTest, MixedStreamShowsOnlyItsDevicesImagesAndSurvivesATruncatedConnection) {
  TestSender sender;
  ScopedSettings settings;
  settings.Set("QUILLON_IGTL_PORT", std::to_string(sender.Port()));
  settings.Set("QUILLON_IGTL_DEVICE", "Probe");
  LockedCapture console(std::cout), errors(std::cerr);
  SourceDialog dialog;
  ASSERT_TRUE(dialog.StartStream());
  ASSERT_TRUE(sender.Accept());

  // Skipped: another type, another device; shown: this device's gray image (version 1).
  igtl::StatusMessage::Pointer status = igtl::StatusMessage::New();
  status->SetDeviceName("Probe");
  status->SetStatusString("all well");
  ASSERT_TRUE(sender.Send(Packed(status)));
  ASSERT_TRUE(sender.Send(LibraryImage(64, 64, 1, "Other", 32, 32)));
  ASSERT_TRUE(sender.Send(LibraryImage(820, 616, 1, "Probe", 308, 410)));
  ASSERT_TRUE(dialog.NextFrame());
  EXPECT_EQ(dialog.m_BitCount, 8);
  const double s = 512.0 / 820;
  EXPECT_EQ(dialog.Pixel(static_cast<int>(308 * s), static_cast<int>(410 * s))[0], 20);
  EXPECT_EQ(dialog.Pixel(static_cast<int>(308 * s), static_cast<int>(460 * s))[0], 150);
  EXPECT_EQ(dialog.Pixel(400, 100)[0], 0) << "below the image: black";

  // Rejected: a CRC mismatch, a 2-component image, a version-2 image with wrong sizes; then shown: a
  // version-2 RGB image with metadata.
  std::string corrupt = LibraryImage(820, 616, 1, "Probe", 100, 100);
  corrupt[kHeaderBytes + 500] ^= 1;
  ASSERT_TRUE(sender.Send(corrupt));
  ASSERT_TRUE(sender.Send(LibraryImage(40, 30, 2, "Probe", 0, 0)));
  std::vector<unsigned char> rgb(30 * 20 * 3);
  for (int i = 0; i < 30 * 20; ++i) rgb[3 * i] = 200, rgb[3 * i + 1] = 100, rgb[3 * i + 2] = static_cast<unsigned char>(i % 30 < 15 ? 10 : 250);
  std::string badSizes = Version2Image(30, 20, rgb.data(), "Probe");
  badSizes[kHeaderBytes + 4] = 1;  // 16 MiB of metadata in a small body
  WriteHeader(reinterpret_cast<unsigned char*>(&badSizes[0]), 2, "IMAGE", "Probe", 0,
              reinterpret_cast<const unsigned char*>(badSizes.data()) + kHeaderBytes, badSizes.size() - kHeaderBytes);
  ASSERT_TRUE(sender.Send(badSizes));
  ASSERT_TRUE(sender.Send(Version2Image(30, 20, rgb.data(), "Other")));
  ASSERT_TRUE(sender.Send(Version2Image(30, 20, rgb.data(), "Probe")));
  ASSERT_TRUE(dialog.NextFrame());
  EXPECT_EQ(dialog.m_BitCount, 24);
  // 30 x 20 at scale 512 / 30: the left half's blue 10, the right half's 250 (blue first).
  EXPECT_EQ(dialog.Pixel(100, 50), (std::array<int, 3>{10, 100, 200}));
  EXPECT_EQ(dialog.Pixel(100, 460), (std::array<int, 3>{250, 100, 200}));
  EXPECT_EQ(Counts().rejected, 3);
  EXPECT_EQ(Counts().produced, 2);

  // Half a message, then the connection ends: nothing shows, the source reconnects.
  const std::string next = LibraryImage(820, 616, 1, "Probe", 200, 200);
  ASSERT_TRUE(sender.Send(next.substr(0, next.size() / 2)));
  sender.CloseClient();
  ASSERT_TRUE(sender.Accept());
  ASSERT_TRUE(sender.Send(next));
  ASSERT_TRUE(dialog.NextFrame());
  EXPECT_EQ(dialog.Pixel(static_cast<int>(200 * s), static_cast<int>(200 * s))[0], 20);
  EXPECT_EQ(Counts().produced, 3);

  dialog.m_Receiver.CloseFrameReceiver();
  const std::string out = console.Text();
  const std::string address = "127.0.0.1:" + std::to_string(sender.Port());
  EXPECT_EQ(console.Count("OpenIGTLink source: images from " + address + ", device \"Probe\"; "), 1u) << out;
  EXPECT_EQ(console.Count("OpenIGTLink source: connected to " + address + "\n"), 2u) << out;
  EXPECT_EQ(console.Count("OpenIGTLink source: connection lost, retrying\n"), 1u) << out;
  EXPECT_EQ(console.Count("OpenIGTLink image 820 x 616, spacing 0.12 x 0.12 mm, scale 0.624\n"), 2u) << out;
  EXPECT_EQ(console.Count("OpenIGTLink image 30 x 20, spacing 0.25 x 0.25 mm, scale 17.1\n"), 1u) << out;
  EXPECT_NE(out.find("OpenIGTLink source: 3 frames, 0 dropped, 3 rejected\n"), std::string::npos) << out;
  const std::string err = errors.Text();
  EXPECT_EQ(errors.Count("CRC mismatch"), 1u) << err;
  EXPECT_EQ(errors.Count("2 components (1, 3 or 4 are shown)"), 1u) << err;
  EXPECT_EQ(errors.Count("extended header sizes exceed the body"), 1u) << err;
}

// The run log's side: records arrive on the source's own thread, as they happen.
std::mutex recordsMutex;
std::vector<std::string> records;
void RecordWriter(const std::string& record) {
  std::lock_guard<std::mutex> lock(recordsMutex);
  records.push_back(record);
}
std::vector<std::string> Records() {
  std::lock_guard<std::mutex> lock(recordsMutex);
  return records;
}
// Waits for a record to be written, generously: the machine may be loaded.
bool WaitForRecord(const std::string& record, size_t count = 1) {
  for (int i = 0; i < 3000; ++i) {
    const std::vector<std::string> now = Records();
    if (static_cast<size_t>(std::count(now.begin(), now.end(), record)) >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(OpenIgtlSourceTest, RefusedThenConnectedBrokenFramingReconnectsAndEveryLinkChangeIsRecorded) {
  int port;
  { port = TestSender().Port(); }  // a port nobody listens on
  ScopedSettings settings;
  settings.Set("QUILLON_IGTL_PORT", std::to_string(port));
  LockedCapture console(std::cout);
  records.clear();
  SetSourceRecordWriter(&RecordWriter);
  SourceDialog dialog;
  ASSERT_TRUE(dialog.StartStream());
  const std::string address = "127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(console.WaitFor("OpenIGTLink source: cannot connect to " + address + ", retrying\n"));
  // In the run log as well, before any frame comes.
  EXPECT_TRUE(WaitForRecord("OpenIGTLink source: cannot connect to " + address + ", retrying"));

  TestSender sender(port);
  ASSERT_EQ(sender.Port(), port);
  ASSERT_TRUE(sender.Accept());
  ASSERT_TRUE(console.WaitFor("connected to " + address));
  // A header of an unknown version cannot be followed: the source drops the connection.
  std::string unframed = LibraryImage(16, 16, 1, "Image", 8, 8);
  unframed[1] = 9;
  ASSERT_TRUE(sender.Send(unframed));
  ASSERT_TRUE(sender.WaitForClose());
  ASSERT_TRUE(sender.Accept());
  // The sender's time stamp becomes the acquisition time: 12:34:56.5 UTC in the log's clock.
  ASSERT_TRUE(sender.Send(LibraryImage(256, 512, 1, "Image", 100, 100, igtl::ImageMessage::TYPE_UINT8, 1767270896u)));
  ASSERT_TRUE(dialog.NextFrame());
  EXPECT_EQ(dialog.m_AcquisitionTime,
            AcquisitionTimeText(std::chrono::system_clock::time_point(std::chrono::milliseconds(1767270896500LL))));
  const std::vector<std::string> linked = {"OpenIGTLink source: cannot connect to " + address + ", retrying",
                                           "OpenIGTLink source: connected to " + address,
                                           "OpenIGTLink source: connection lost, retrying",
                                           "OpenIGTLink source: connected to " + address,
                                           "OpenIGTLink image 256 x 512, spacing 0.12 x 0.12 mm, scale 2",
                                           "OpenIGTLink source: spacing 0.12 x 0.12 mm, shown at 0.06 x 0.06 mm per "
                                           "buffer pixel"};
  EXPECT_EQ(Records(), linked);

  // No time stamp: the time of receipt.
  const std::string before = AcquisitionTimeText(std::chrono::system_clock::now());
  ASSERT_TRUE(sender.Send(LibraryImage(256, 512, 1, "Image", 100, 100)));
  ASSERT_TRUE(dialog.NextFrame());
  const std::string after = AcquisitionTimeText(std::chrono::system_clock::now());
  // (Text order is time order but across midnight of the log's clock.)
  EXPECT_TRUE((before <= dialog.m_AcquisitionTime && dialog.m_AcquisitionTime <= after) || after < before)
      << before << " " << dialog.m_AcquisitionTime << " " << after;
  EXPECT_EQ(Records().size(), linked.size()) << "the same size says nothing";
  SetSourceRecordWriter(nullptr);

  dialog.m_Receiver.CloseFrameReceiver();
  EXPECT_EQ(console.Count("cannot connect"), 1u);
  EXPECT_EQ(console.Count("connection lost, retrying"), 1u);
  EXPECT_EQ(console.Count("OpenIGTLink source: 2 frames, 0 dropped, 0 rejected\n"), 1u) << console.Text();
}

TEST(OpenIgtlSourceTest, FramesTheViewerDoesNotTakeAreDroppedAndClosingEndsTheConnection) {
  TestSender sender;
  ScopedSettings settings;
  settings.Set("QUILLON_IGTL_PORT", std::to_string(sender.Port()));
  LockedCapture console(std::cout);
  SourceDialog dialog;
  ASSERT_TRUE(dialog.StartStream());
  ASSERT_TRUE(sender.Accept());
  const std::string image = LibraryImage(100, 100, 3, "Image", 50, 50);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(sender.Send(image));
  // Without pumping, the first frame waits for its event and every later one replaces it.
  for (int i = 0; i < 2000 && Counts().produced < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Counts().produced, 5);
  EXPECT_EQ(Counts().dropped, 4);
  ASSERT_TRUE(dialog.NextFrame());
  EXPECT_EQ(dialog.m_BitCount, 24);

  dialog.m_Receiver.CloseFrameReceiver();
  EXPECT_TRUE(sender.WaitForClose());
  EXPECT_EQ(console.Count("OpenIGTLink source: 5 frames, 4 dropped, 0 rejected\n"), 1u) << console.Text();
}

// The IMAGE's spacing over the geometry rule's scale goes into the frame (0.2 mm at scale 0.8
// for 640 x 480: 0.25 mm, 4000 pixels per metre); 1 x 1 is unknown unless QUILLON_SPACING
// gives it. Each change is said once.
TEST(OpenIgtlSourceTest, FramesCarryTheImageSpacingOverTheScaleAndOneByOneIsUnknown) {
  for (const char* setting : {static_cast<const char*>(nullptr), "0.5,0.4"}) {
    SCOPED_TRACE(setting ? setting : "no setting");
    TestSender sender;
    ScopedSettings settings;
    settings.Set("QUILLON_IGTL_PORT", std::to_string(sender.Port()));
    if (setting) settings.Set("QUILLON_SPACING", setting);
    LockedCapture console(std::cout);
    SourceDialog dialog;
    ASSERT_TRUE(dialog.StartStream());
    ASSERT_TRUE(sender.Accept());
    ASSERT_TRUE(sender.Send(LibraryImage(640, 480, 1, "Image", 100, 100, igtl::ImageMessage::TYPE_UINT8, 0, 0.2f)));
    ASSERT_TRUE(dialog.NextFrame());
    EXPECT_EQ(dialog.m_Spacing, (FrameSpacing{0.25, 0.25}));
    ASSERT_TRUE(sender.Send(LibraryImage(640, 480, 1, "Image", 100, 100, igtl::ImageMessage::TYPE_UINT8, 0, 1.0f)));
    ASSERT_TRUE(dialog.NextFrame());
    ASSERT_TRUE(sender.Send(LibraryImage(640, 480, 1, "Image", 100, 100, igtl::ImageMessage::TYPE_UINT8, 0, 1.0f)));
    ASSERT_TRUE(dialog.NextFrame());
    if (setting)
      EXPECT_EQ(dialog.m_Spacing, (FrameSpacing{0.625, 0.625}));  // 320 x 192 mm at its true aspect: full width
    else
      EXPECT_FALSE(dialog.m_Spacing.Known());
    dialog.Close();
    EXPECT_EQ(console.Count("OpenIGTLink source: spacing 0.2 x 0.2 mm, shown at 0.25 x 0.25 mm per buffer pixel\n"), 1u)
        << console.Text();
    EXPECT_EQ(console.Count(setting ? "OpenIGTLink source: spacing 0.5 x 0.4 mm, shown at 0.625 x 0.625 mm per buffer pixel\n"
                                    : "OpenIGTLink source: spacing unknown (the sender gives 1 x 1 mm); frames carry no "
                                      "spacing and no mm figure is given (QUILLON_SPACING=x,y in mm sets it)\n"),
              1u)
        << console.Text();
  }
}

// A matrix that flips an axis (the column direction along -x): the image is shown as sent, its
// spacing is the direction's length, and the console and log say once that the sign is ignored.
TEST(OpenIgtlSourceTest, AFlippedMatrixIsSaidOnceAndTheImageShownAsSent) {
  TestSender sender;
  ScopedSettings settings;
  settings.Set("QUILLON_IGTL_PORT", std::to_string(sender.Port()));
  LockedCapture console(std::cout);
  SourceDialog dialog;
  ASSERT_TRUE(dialog.StartStream());
  ASSERT_TRUE(sender.Accept());
  std::vector<unsigned char> pixels(64 * 48, 30);
  pixels[0] = 250;  // the first stored pixel: row 0, column 0
  std::string body = ImageContent(64, 48, 1, pixels.data(), 0.2);
  const float flipped = -0.2f;
  uint32_t bits;
  std::memcpy(&bits, &flipped, sizeof bits);
  for (int i = 0; i < 4; ++i) body[12 + i] = static_cast<char>(bits >> (24 - 8 * i));  // big-endian
  std::string message(kHeaderBytes, '\0');
  WriteHeader(reinterpret_cast<unsigned char*>(&message[0]), 1, "IMAGE", "Image", 0,
              reinterpret_cast<const unsigned char*>(body.data()), body.size());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(sender.Send(message + body));
    ASSERT_TRUE(dialog.NextFrame());
    EXPECT_EQ(dialog.Pixel(0, 0)[0], 250) << "as sent: the first pixel at the top left";
    EXPECT_EQ(dialog.Pixel(0, 511)[0], 30);
    EXPECT_EQ(dialog.m_Spacing, (FrameSpacing{0.025, 0.025}));
  }
  dialog.Close();
  EXPECT_EQ(console.Count("OpenIGTLink source: the IMAGE matrix turns an image axis against its space axis; its "
                          "direction signs are ignored: images are shown as sent, first row at the transducer\n"),
            1u)
      << console.Text();
}

TEST(OpenIgtlSourceTest, ASenderThatFallsSilentIsNamedDroppedAndConnectedAgain) {
  TestSender sender;
  ScopedSettings settings;
  settings.Set("QUILLON_IGTL_PORT", std::to_string(sender.Port()));
  settings.Set("QUILLON_IGTL_TIMEOUT", "1");
  LockedCapture console(std::cout);
  records.clear();
  SetSourceRecordWriter(&RecordWriter);
  SourceDialog dialog;
  ASSERT_TRUE(dialog.StartStream());
  const std::string address = "127.0.0.1:" + std::to_string(sender.Port());
  const std::string stalled = "OpenIGTLink source: no message for 1 s from " + address + ", reconnecting\n";
  const std::string image = LibraryImage(64, 64, 1, "Image", 32, 32);
  // Silent in the middle of a message, then silent between messages: each time the source says
  // so, drops the connection and connects again, and the next sender's images show.
  ASSERT_TRUE(sender.Accept());
  ASSERT_TRUE(sender.Send(image.substr(0, image.size() / 3)));
  ASSERT_TRUE(console.WaitFor(stalled));
  // The stall reaches the run log while no frame comes: nothing waits for the viewer to take one.
  EXPECT_TRUE(WaitForRecord(stalled.substr(0, stalled.size() - 1)));
  ASSERT_TRUE(sender.Accept());
  ASSERT_TRUE(sender.Send(image));
  ASSERT_TRUE(dialog.NextFrame());
  for (int i = 0; i < 2000 && console.Count(stalled) < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(console.Count(stalled), 2u) << console.Text();
  ASSERT_TRUE(sender.Accept());
  ASSERT_TRUE(sender.Send(image));
  ASSERT_TRUE(dialog.NextFrame());
  SetSourceRecordWriter(nullptr);
  dialog.m_Receiver.CloseFrameReceiver();
  const std::string line = stalled.substr(0, stalled.size() - 1);
  const std::vector<std::string> kept = Records();
  EXPECT_EQ(std::count(kept.begin(), kept.end(), line), 2) << "each stall is kept in the run log";
  EXPECT_EQ(console.Count("connected to " + address + "\n"), 3u) << console.Text();
  EXPECT_EQ(console.Count("connection lost"), 0u) << console.Text();
  EXPECT_EQ(Counts().produced, 2);
}

// A name lookup that does not answer until the test lets it, or a minute has passed.
std::mutex lookupMutex;
std::condition_variable lookupChanged;
bool lookupEntered = false, lookupReleased = false;
int HangingLookup(const char*, const char*, const addrinfo*, addrinfo**) {
  std::unique_lock<std::mutex> lock(lookupMutex);
  lookupEntered = true;
  lookupChanged.notify_all();
  lookupChanged.wait_for(lock, std::chrono::minutes(1), [] { return lookupReleased; });
  lookupReleased = true;  // also when the minute ran out: a close that waited sees it
  return EAI_AGAIN;
}

TEST(OpenIgtlSourceTest, ClosingDoesNotWaitForANameLookupThatHangs) {
  ScopedSettings settings;
  settings.Set("QUILLON_IGTL_HOST", "scanner.invalid");
  lookupEntered = lookupReleased = false;
  SetOpenIgtlLookupForTesting(&HangingLookup);
  {
    SourceDialog dialog;
    ASSERT_TRUE(dialog.StartStream());
    {
      std::unique_lock<std::mutex> lock(lookupMutex);
      ASSERT_TRUE(lookupChanged.wait_for(lock, std::chrono::seconds(20), [] { return lookupEntered; }));
    }
    dialog.m_Receiver.CloseFrameReceiver();  // joins the producer while the lookup still hangs
    std::lock_guard<std::mutex> lock(lookupMutex);
    EXPECT_FALSE(lookupReleased) << "closing waited for the lookup";
  }
  SetOpenIgtlLookupForTesting(nullptr);
  std::lock_guard<std::mutex> lock(lookupMutex);
  lookupReleased = true;
  lookupChanged.notify_all();
}

}  // namespace

namespace {

// A library IMAGE of a tracked probe: the same spacing, its matrix turned and moved per frame.
std::string TrackedImage(const char* device, int frame) {
  igtl::ImageMessage::Pointer message = igtl::ImageMessage::New();
  message->SetDimensions(820, 616, 1);
  message->SetSpacing(0.12f, 0.12f, 1.0f);
  message->SetScalarType(igtl::ImageMessage::TYPE_UINT8);
  message->SetDeviceName(device);
  const float angle = 0.01f * frame;
  igtl::Matrix4x4 matrix;
  igtl::IdentityMatrix(matrix);
  matrix[0][0] = std::cos(angle), matrix[0][1] = -std::sin(angle);
  matrix[1][0] = std::sin(angle), matrix[1][1] = std::cos(angle);
  matrix[0][3] = 3.7f * frame, matrix[1][3] = -1.3f * frame;
  message->SetMatrix(matrix);
  message->AllocateScalars();
  std::memset(message->GetScalarPointer(), 90, message->GetImageSize());
  return Packed(message);
}

}  // namespace

// A tracked probe (Debian's library as the sender): the matrix turns and moves every frame and
// its column norms change in their last float bits; the geometry is said once and the moving
// matrix once. A second device's images, without a device setting: the first device seen stays
// shown and the other is named once.
TEST(OpenIgtlSourceTest, AMovingMatrixSaysItsGeometryOnceAndASecondDeviceIsNamedOnce) {
  TestSender sender;
  ScopedSettings settings;
  settings.Set("QUILLON_IGTL_PORT", std::to_string(sender.Port()));
  LockedCapture console(std::cout);
  SourceDialog dialog;
  ASSERT_TRUE(dialog.StartStream());
  ASSERT_TRUE(sender.Accept());
  for (int frame = 0; frame < 40; ++frame) {
    ASSERT_TRUE(sender.Send(TrackedImage("Probe", frame)));
    ASSERT_TRUE(sender.Send(TrackedImage("Other", frame)));
    ASSERT_TRUE(dialog.NextFrame());
  }
  EXPECT_EQ(Counts().produced, 40) << "only the first device's images";
  dialog.Close();
  EXPECT_EQ(console.Count("OpenIGTLink image 820 x 616, spacing 0.12 x 0.12 mm, scale 0.624\n"), 1u) << console.Text();
  EXPECT_EQ(console.Count("OpenIGTLink source: spacing 0.12 x 0.12 mm, shown at"), 1u) << console.Text();
  EXPECT_EQ(console.Count("OpenIGTLink source: the IMAGE matrix moves from image to image"), 1u) << console.Text();
  EXPECT_EQ(console.Count("OpenIGTLink source: IMAGE messages of device \"Other\" are not shown: the first device "
                          "seen, \"Probe\", is (QUILLON_IGTL_DEVICE chooses one)\n"),
            1u)
      << console.Text();
}

namespace {

void PutBig(unsigned char* p, uint64_t v, int bytes) {
  for (int k = bytes - 1; k >= 0; --k, v >>= 8) p[k] = static_cast<unsigned char>(v);
}

// A 64 x 48 gray image of scalarType whose column c holds value(c), in the library's byte
// order (big-endian) or by hand little-endian; Debian's library packs the header either way.
std::string WideImage(int scalarType, const std::function<double(int)>& value, bool little = false) {
  igtl::ImageMessage::Pointer message = igtl::ImageMessage::New();
  message->SetDimensions(64, 48, 1);
  message->SetSpacing(0.2f, 0.2f, 1.0f);
  message->SetScalarType(scalarType);
  message->SetDeviceName("Image");
  message->SetEndian(little ? igtl::ImageMessage::ENDIAN_LITTLE : igtl::ImageMessage::ENDIAN_BIG);
  message->AllocateScalars();
  unsigned char* p = static_cast<unsigned char*>(message->GetScalarPointer());
  const int bytes = message->GetScalarSize();
  for (int r = 0; r < 48; ++r)
    for (int c = 0; c < 64; ++c, p += bytes) {
      const double v = value(c);
      uint64_t bits = 0;
      if (scalarType == igtl::ImageMessage::TYPE_FLOAT32) {
        const float f = static_cast<float>(v);
        uint32_t word;
        std::memcpy(&word, &f, 4);
        bits = word;
      } else if (scalarType == igtl::ImageMessage::TYPE_FLOAT64) {
        std::memcpy(&bits, &v, 8);
      } else {
        bits = static_cast<uint64_t>(static_cast<int64_t>(v));
      }
      PutBig(p, bits, bytes);
      if (little) std::reverse(p, p + bytes);
    }
  return Packed(message);
}

}  // namespace

// 16-bit, signed and float images (Debian's library as the sender) shown through a window: the
// first image's range, or QUILLON_IGTL_WINDOW; signed values by their magnitude; the choice said
// once. Pixels are read from the source's hand-over to the viewer.
TEST(OpenIgtlSourceTest, WideAndSignedImagesAreShownThroughAWindow) {
  // Column c of the 64-column image lands on display columns c * 8 .. c * 8 + 7 (scale 8); the
  // bilinear fit mixes in a little of the next column there (within 3 of the ramps' values).
  const auto ramp = [](int c) { return 1000.0 + 100.0 * c; };       // 1000 .. 7300
  const auto signedRamp = [](int c) { return c < 32 ? -40.0 * c : 40.0 * (c - 32); };  // |v|: 0 .. 1240
  const auto floats = [](int c) { return -1.0 + c / 31.5; };        // -1 .. 1
  const struct Case {
    const char* name;
    int type;
    std::function<double(int)> value;
    bool little;
    const char* window;
    int column;   // of the image
    int expected;  // display gray
    const char* said;
  } cases[] = {
      {"uint16 first range", igtl::ImageMessage::TYPE_UINT16, ramp, false, nullptr, 63, 255,
       "OpenIGTLink source: uint16 images shown through the window 1000 to 7300 (the first image's range; "
       "QUILLON_IGTL_WINDOW=min,max sets it)\n"},
      {"uint16 first range, low end", igtl::ImageMessage::TYPE_UINT16, ramp, false, nullptr, 0, 0, nullptr},
      {"uint16 little-endian, middle", igtl::ImageMessage::TYPE_UINT16, ramp, true, nullptr, 21, 85, nullptr},
      {"uint16 setting", igtl::ImageMessage::TYPE_UINT16, ramp, false, "1000,2020", 5, 125,
       "OpenIGTLink source: uint16 images shown through the window 1000 to 2020 (QUILLON_IGTL_WINDOW)\n"},
      {"uint16 setting, above it", igtl::ImageMessage::TYPE_UINT16, ramp, false, "1000,2020", 40, 255, nullptr},
      {"int16 magnitude", igtl::ImageMessage::TYPE_INT16, signedRamp, false, nullptr, 30, 247,
       "OpenIGTLink source: int16 images shown through the window 0 to 1240 (the first image's range; "
       "QUILLON_IGTL_WINDOW=min,max sets it), signed values as their magnitude\n"},
      {"float32 first range", igtl::ImageMessage::TYPE_FLOAT32, floats, false, nullptr, 0, 0,
       "OpenIGTLink source: float32 images shown through the window -1 to 1 (the first image's range; "
       "QUILLON_IGTL_WINDOW=min,max sets it)\n"},
      {"float32 top", igtl::ImageMessage::TYPE_FLOAT32, floats, false, nullptr, 63, 255, nullptr},
      {"float32 setting", igtl::ImageMessage::TYPE_FLOAT32, floats, false, "0,1", 47, 127, nullptr},
      {"float64", igtl::ImageMessage::TYPE_FLOAT64, floats, false, "-1,1", 63, 255,
       "OpenIGTLink source: float64 images shown through the window -1 to 1 (QUILLON_IGTL_WINDOW)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestSender sender;
    ScopedSettings settings;
    settings.Set("QUILLON_IGTL_PORT", std::to_string(sender.Port()));
    if (c.window) settings.Set("QUILLON_IGTL_WINDOW", c.window);
    LockedCapture console(std::cout);
    SourceDialog dialog;
    ASSERT_TRUE(dialog.StartStream());
    ASSERT_TRUE(sender.Accept());
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(sender.Send(WideImage(c.type, c.value, c.little)));
      ASSERT_TRUE(dialog.NextFrame());
      ASSERT_EQ(dialog.m_BitCount, 8);
      EXPECT_NEAR(dialog.Pixel(100, c.column * 8 + 4)[0], c.expected, 3);
    }
    EXPECT_EQ(Counts().rejected, 0);
    dialog.Close();
    if (c.said) {
      EXPECT_EQ(console.Count(c.said), 1u) << console.Text();
    }
  }
}

// Four components (RGBA, Debian's library): shown as RGB, alpha dropped, said once.
TEST(OpenIgtlSourceTest, FourComponentsAreShownWithoutAlpha) {
  TestSender sender;
  ScopedSettings settings;
  settings.Set("QUILLON_IGTL_PORT", std::to_string(sender.Port()));
  LockedCapture console(std::cout);
  SourceDialog dialog;
  ASSERT_TRUE(dialog.StartStream());
  ASSERT_TRUE(sender.Accept());
  igtl::ImageMessage::Pointer message = igtl::ImageMessage::New();
  message->SetDimensions(64, 48, 1);
  message->SetScalarType(igtl::ImageMessage::TYPE_UINT8);
  message->SetNumComponents(4);
  message->SetDeviceName("Image");
  message->AllocateScalars();
  unsigned char* p = static_cast<unsigned char*>(message->GetScalarPointer());
  for (int i = 0; i < 64 * 48; ++i, p += 4) p[0] = 200, p[1] = 100, p[2] = 30, p[3] = 7;
  ASSERT_TRUE(sender.Send(Packed(message)));
  ASSERT_TRUE(dialog.NextFrame());
  dialog.Close();
  ASSERT_EQ(dialog.m_BitCount, 24);
  EXPECT_EQ(dialog.Pixel(100, 100), (std::array<int, 3>{30, 100, 200})) << "blue, green, red; alpha dropped";
  EXPECT_EQ(console.Count("OpenIGTLink source: uint8 with 4 components images shown as RGB, the fourth component "
                          "(alpha) dropped\n"),
            1u)
      << console.Text();
}

// A sender that sends only what it is asked (one IMAGE per GET_IMAGE, by bytes as the protocol's
// query page has it): with QUILLON_IGTL_QUERY=1 the source asks on connecting and after each
// image, and the images flow. Their acquisition time reaches the viewer to the microsecond.
TEST(OpenIgtlSourceTest, AQueryDrivenSenderStreamsAndTimesKeepTheirMicroseconds) {
  TestSender sender;
  ScopedSettings settings;
  settings.Set("QUILLON_IGTL_PORT", std::to_string(sender.Port()));
  settings.Set("QUILLON_IGTL_QUERY", "1");
  SourceDialog dialog;
  ASSERT_TRUE(dialog.StartStream());
  ASSERT_TRUE(sender.Accept());
  std::vector<unsigned char> pixels(64 * 48, 77);
  const std::string content = ImageContent(64, 48, 1, pixels.data(), 0.2);
  for (int k = 0; k < 5; ++k) {
    SCOPED_TRACE(k);
    std::string query;
    ASSERT_TRUE(sender.Receive(kHeaderBytes, &query));
    MessageHeader header;
    ASSERT_TRUE(ParseHeader(reinterpret_cast<const unsigned char*>(query.data()), &header));
    EXPECT_EQ(header.type, "GET_IMAGE");
    EXPECT_EQ(header.bodySize, 0u);
    // 1.7e9 s plus k * 123457 us, to the protocol's 2^-32 s.
    const int64_t micros = 1700000000LL * 1000000 + 123457LL * (k + 1);
    const uint64_t stamp = static_cast<uint64_t>(micros / 1000000) << 32 |
                           ((static_cast<uint64_t>(micros % 1000000) << 32) + 999999) / 1000000;
    std::string message(kHeaderBytes, '\0');
    WriteHeader(reinterpret_cast<unsigned char*>(&message[0]), 1, "IMAGE", "Image", stamp,
                reinterpret_cast<const unsigned char*>(content.data()), content.size());
    ASSERT_TRUE(sender.Send(message + content));
    ASSERT_TRUE(dialog.NextFrame());
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(dialog.m_Acquired.time_since_epoch()).count(), micros);
  }
  dialog.Close();
}
