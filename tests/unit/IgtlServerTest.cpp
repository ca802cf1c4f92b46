// The viewer's OpenIGTLink server, read by a client built on Debian's OpenIGTLink library: the
// messages it builds (IMAGE, POINT, STATUS, RTS_), acquisition times as full UTC moments, and
// the server itself: stream, queries, the client limit, a stalled client, hostile clients.
#include "server/IgtlServer.h"
#include "server/ServedMessages.h"
#include "support/IgtlClient.h"
#include "support/Loopback.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <ctime>
#include <functional>
#include <mutex>
#include <thread>

namespace {

using namespace served;
using std::chrono::system_clock;

// Waits for a condition with a generous deadline (loaded machines), polling.
bool Eventually(const std::function<bool()>& done, double seconds = 60) {
  // The steady clock keeps the deadline right even if the system time is changed during the wait.
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last look after the deadline, so a condition met during the final sleep still counts.
  return done();
}

// Turns a built message into what a client would have received, so the builders can be checked
// with the client's decoders and no socket. The first 58 bytes are the header, whose last 8 hold
// the CRC with the highest byte first; the rest is the body.
peer::Received Wrap(const Message& message) {
  peer::Received received;
  received.header = igtl::MessageHeader::New();
  received.header->InitPack();
  std::memcpy(received.header->GetPackPointer(), message->data(), 58);
  for (int k = 50; k < 58; ++k) received.crc = received.crc << 8 | (*message)[k];
  received.header->Unpack();
  received.type = received.header->GetDeviceType();
  received.device = received.header->GetDeviceName();
  unsigned int seconds = 0, fraction = 0;
  received.header->GetTimeStamp(&seconds, &fraction);
  // Whole seconds go in the upper 32 bits and the fraction of a second, in units of 2^-32, in the
  // lower ones.
  received.timestamp = static_cast<uint64_t>(seconds) << 32 | fraction;
  received.body.assign(message->begin() + 58, message->end());
  return received;
}

// A complemented display buffer with a pattern no two neighbours share.
std::vector<unsigned char> Pattern(int seed) {
  std::vector<unsigned char> buffer(kFrameBytes);
  // A row is 1536 bytes (512 pixels of 3). Bytes side by side differ by 7, and the step of 13 per
  // row also keeps a byte different from the one below it. Another seed gives another picture.
  for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<unsigned char>((i * 7 + i / 1536 * 13 + seed) % 251);
  return buffer;
}

TEST(ServedMessagesTest, ImageIsTheTrueColourFrameWithPaintedPixelsPutBack) {
  std::vector<unsigned char> buffer = Pattern(3);
  const std::vector<unsigned char> clean = buffer;
  // Two paints of pixel 700 (a disc over a refined pixel) and one of the last pixel.
  std::vector<Patch> patches;
  // A patch keeps the bytes found just before its own paint, so the second patch of pixel 700
  // holds the first paint (255, 188, 255), not the picture. Only undoing the patches from last to
  // first brings the original back. 524287 is 512 * 1024 - 1.
  for (uint32_t pixel : {700u, 700u, 524287u}) {
    Patch patch;
    patch.pixel = pixel;
    std::memcpy(patch.rgb, &buffer[3 * pixel], 3);
    patches.push_back(patch);
    buffer[3 * pixel] = 255;
    buffer[3 * pixel + 1] = static_cast<unsigned char>(pixel);
    buffer[3 * pixel + 2] = 255;
  }
  // 0x80000000 is half of 2^32, so this moment lies half a second past the full second.
  const uint64_t timestamp = uint64_t{1797400000} << 32 | 0x80000000u;
  const Message message = ImageMessage("Quillon", timestamp, buffer.data(), patches.data(), patches.size(), Spacing{0.1, 0.2});
  const peer::Received received = Wrap(message);
  EXPECT_EQ(received.type, "IMAGE");
  EXPECT_EQ(received.device, "Quillon");
  EXPECT_EQ(received.timestamp, timestamp);
  EXPECT_EQ((*message)[1], 1) << "header version 1";
  peer::Image image;
  ASSERT_TRUE(peer::IgtlClient::UnpackImage(received, true, &image));
  EXPECT_EQ(image.size[0], 512);
  EXPECT_EQ(image.size[1], 1024);
  EXPECT_EQ(image.size[2], 1);
  EXPECT_EQ(image.components, 3);
  EXPECT_EQ(image.scalarType, 3);
  EXPECT_FLOAT_EQ(image.spacing[0], 0.1f);
  EXPECT_FLOAT_EQ(image.spacing[1], 0.2f);
  // The origin is half the image's extent in mm: 512 * 0.1 / 2 = 25.6 across and 1024 * 0.2 / 2 =
  // 102.4 down.
  EXPECT_FLOAT_EQ(image.origin[0], 25.6f);
  EXPECT_FLOAT_EQ(image.origin[1], 102.4f);
  EXPECT_FLOAT_EQ(image.origin[2], 0.0f);
  ASSERT_EQ(image.pixels.size(), kFrameBytes);
  size_t wrong = 0;
  // The buffer holds complemented colours, so the message must carry 255 minus the unpainted byte.
  // Mismatches are summed into one number, since an expectation per byte could print over a
  // million failures.
  for (size_t i = 0; i < kFrameBytes; ++i) wrong += image.pixels[i] != static_cast<unsigned char>(255 - clean[i]);
  EXPECT_EQ(wrong, 0u);

  // A corrupted pixel fails the library's CRC check.
  peer::Received broken = received;
  broken.body[1000] ^= 1;
  EXPECT_FALSE(peer::IgtlClient::UnpackImage(broken, true, &image));
}

TEST(ServedMessagesTest, PointHoldsTheMarkInMmOrNothing) {
  PointMark mark;
  mark.marked = true;
  mark.row = 300;
  mark.column = 120;
  mark.diameterPixels = 40;
  peer::Point point;
  ASSERT_TRUE(peer::IgtlClient::UnpackPoint(Wrap(PointMessage("QuillonVessel", "Quillon", 5, mark, Spacing{0.1, 0.2})), true, &point));
  EXPECT_EQ(point.elements, 1);
  EXPECT_EQ(point.name, "Vessel");
  EXPECT_EQ(point.group, "Quillon");
  EXPECT_EQ(point.owner, "Quillon");
  EXPECT_FLOAT_EQ(point.position[0], 12.05f);
  EXPECT_FLOAT_EQ(point.position[1], 60.1f);
  EXPECT_FLOAT_EQ(point.position[2], 0.0f);
  EXPECT_FLOAT_EQ(point.radius, 4.0f) << "the library's radius field carries the protocol's size, the diameter";
  EXPECT_EQ(point.rgba[1], 255);
  EXPECT_TRUE(PointHasElement(PointMessage("QuillonVessel", "Quillon", 5, mark, Spacing{})));

  // No point: a 0-byte body under version 1; under version 2 (for clients that speak it), read
  // as the protocol's version 2 header describes it (1.11 knows version 1 only): the extended
  // header's sizes leave no content, so no element; the CRC by the library's.
  mark.marked = false;
  const Message empty = PointMessage("QuillonVessel", "Quillon", 5, mark, Spacing{});
  EXPECT_FALSE(PointHasElement(empty));
  EXPECT_EQ((*empty)[0] << 8 | (*empty)[1], 1) << "header version";
  EXPECT_EQ(Wrap(empty).body.size(), 0u);
  const Message empty2 = AsVersion2(empty);
  EXPECT_FALSE(PointHasElement(empty2));
  const peer::Received none = Wrap(empty2);
  const auto be16 = [&](size_t at) { return none.body[at] << 8 | none.body[at + 1]; };
  EXPECT_EQ((*empty2)[0] << 8 | (*empty2)[1], 2) << "header version";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(empty2->data()) + 2), "POINT");
  ASSERT_GE(none.body.size(), 12u);
  const size_t extended = be16(0), metadataHeader = be16(2);
  const size_t metadata = size_t{none.body[4]} << 24 | none.body[5] << 16 | none.body[6] << 8 | none.body[7];
  EXPECT_EQ(extended, 12u);
  ASSERT_LE(extended + metadataHeader + metadata, none.body.size());
  EXPECT_EQ((none.body.size() - extended - metadataHeader - metadata) / 136, 0u) << "elements";
  EXPECT_EQ(none.crc, crc64(const_cast<unsigned char*>(none.body.data()), none.body.size(), 0));
}

TEST(ServedMessagesTest, StatusCodesFollowTheStreamState) {
  const struct {
    StreamState state;
    int code;
    const char* text;
  } cases[] = {{StreamState::Waiting, 13, "waiting for the first frame"},
               {StreamState::Flowing, 1, "frames flowing"},
               {StreamState::NoNewFrames, 7, "no new frames"},
               {StreamState::EndOfRecording, 15, "end of recording"},
               {StreamState::SourceDisconnected, 13, "source disconnected"}};
  for (const auto& c : cases) {
    peer::Status status;
    const peer::Received received = Wrap(StatusMessage("Quillon", 9, c.state));
    ASSERT_TRUE(peer::IgtlClient::UnpackStatus(received, true, &status)) << c.text;
    EXPECT_EQ(received.type, "STATUS");
    // Waiting and a disconnected source share code 13, so only the text tells them apart.
    EXPECT_EQ(status.code, c.code) << c.text;
    EXPECT_EQ(status.text, c.text);
  }
  const peer::Received rts = Wrap(ReadyToSendMessage("IMAGE", "Quillon", 9, true));
  EXPECT_EQ(rts.type, "RTS_IMAGE");
  EXPECT_EQ(peer::IgtlClient::ReadyToSendStatus(rts), 0);
  EXPECT_EQ(peer::IgtlClient::ReadyToSendStatus(Wrap(ReadyToSendMessage("TDATA", "Quillon", 9, false))), 1);
}

TEST(ServedMessagesTest, AcquisitionTimesBecomeFullUtcMoments) {
  // 2026-12-16 03:30:00 UTC; the site's clock (offset -4) reads 23:30 on the 15th.
  const system_clock::time_point now = system_clock::from_time_t(1797391800);
  const struct {
    const char* text;
    int offset;
    double secondsFromNow;
  } cases[] = {{"23:29:59.500", -4, -0.5},
               {"00:00:01.000", -4, 1801},       // the site's clock passed midnight since
               {"03:29:58.250", 0, -1.75},
               {"23:59:59.000", 0, -12601},      // the day before, nearest to now
               {"21:30:00.000", -6, 0},
               {"7:30", -4, 0},                  // not such a time: now
               {"23:29:59.500x", -4, 0},
               {"25:00:00.000", -4, 0}};
  for (const auto& c : cases) {
    // The text has a time of day but no date, so the day nearest to now is chosen after the offset
    // is taken off. 23:29:59.500 at -4 is 03:29:59.500 UTC, half a second ago; 23:59:59 at 0 would
    // be over 20 hours ahead today, so it becomes yesterday's, 12601 s ago.
    const double seconds = std::chrono::duration<double>(AcquisitionMoment(c.text, now, c.offset) - now).count();
    EXPECT_NEAR(seconds, c.secondsFromNow, 1e-6) << c.text << " at offset " << c.offset;
  }
  // 250 ms is a quarter of 2^32, which is 0x40000000.
  EXPECT_EQ(Timestamp(system_clock::from_time_t(1797391800) + std::chrono::milliseconds(250)),
            uint64_t{1797391800} << 32 | 0x40000000u);
}

// A server on a free port with a short stall time; its lines collected.
class Served {
 public:
  explicit Served(double stallSeconds = 60, int maxClients = 8)
      : m_Server([this](const std::string& line) {
          std::lock_guard<std::mutex> lock(m_Mutex);
          m_Lines += line + "\n";
        }) {
    IgtlServer::Options options;
    options.stallSeconds = stallSeconds;
    options.maxClients = maxClients;
    std::string error;
    // An ASSERT cannot be used in a constructor, so a failed start is recorded here and the test
    // runs on.
    EXPECT_TRUE(m_Server.Start(options, &error)) << error;
  }
  IgtlServer& operator*() { return m_Server; }
  IgtlServer* operator->() { return &m_Server; }
  // Returns a copy made under the lock, because the server's callback may add a line while the
  // caller is still searching.
  std::string Lines() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Lines;
  }
  size_t Count(const std::string& text) {
    const std::string lines = Lines();
    size_t n = 0;
    for (size_t at = lines.find(text); at != std::string::npos; at = lines.find(text, at + 1)) ++n;
    return n;
  }
  bool WaitFor(const std::string& text, size_t count = 1) {
    return Eventually([&] { return Count(text) >= count; });
  }
  // Hands over a frame and waits until the server has built it and let the buffer go.
  void Publish(const std::vector<unsigned char>& buffer, uint64_t timestamp = 1) {
    // The hold is 1 while the server may read the buffer, and it has to be set before the frame is
    // handed over.
    m_Hold = 1;
    IgtlServer::Frame frame;
    frame.complemented = buffer.data();
    frame.hold = &m_Hold;
    frame.timestamp = timestamp;
    // Read before publishing: a fast server could finish the image first, and the wait for a
    // higher count would then run out.
    const long built = m_Server.ImagesBuilt();
    m_Server.PublishFrame(frame);
    // Once the hold is back at 0 the caller may change or free the buffer, and the next call may
    // reuse the single hold.
    EXPECT_TRUE(Eventually([&] { return m_Server.ImagesBuilt() > built && m_Hold.load() == 0; }));
  }

 private:
  std::mutex m_Mutex;
  std::string m_Lines;
  std::atomic<int> m_Hold{0};
  // Declared last, so it is built after the mutex, lines and hold that it uses and destroyed
  // before them.
  IgtlServer m_Server;
};

TEST(IgtlServerTest, AClientGetsTheStatusThenEveryFrameAndAnswersToItsQueries) {
  Served server;
  peer::IgtlClient client;
  ASSERT_TRUE(client.Connect(server->Port()));
  peer::Received message;
  ASSERT_TRUE(client.Next(&message));
  peer::Status status;
  ASSERT_EQ(message.type, "STATUS");
  ASSERT_TRUE(peer::IgtlClient::UnpackStatus(message, true, &status));
  EXPECT_EQ(status.code, 13);
  ASSERT_TRUE(server.WaitFor("client 127.0.0.1:"));
  EXPECT_NE(server.Lines().find(" connected (1 of 8)"), std::string::npos) << server.Lines();

  const std::vector<unsigned char> first = Pattern(1), second = Pattern(2);
  server.Publish(first, 77);
  ASSERT_TRUE(client.Next(&message));
  ASSERT_EQ(message.type, "IMAGE");
  EXPECT_EQ(message.timestamp, 77u);
  peer::Image image;
  ASSERT_TRUE(peer::IgtlClient::UnpackImage(message, true, &image));
  EXPECT_EQ(image.pixels[0], 255 - first[0]);
  EXPECT_EQ(image.pixels[kFrameBytes - 1], 255 - first[kFrameBytes - 1]);

  server->PublishStatus(StreamState::Flowing);
  ASSERT_TRUE(client.Next(&message));
  ASSERT_EQ(message.type, "STATUS");
  ASSERT_TRUE(peer::IgtlClient::UnpackStatus(message, true, &status));
  EXPECT_EQ(status.code, 1);

  // Stopped: frames go to no one, queries are still answered.
  ASSERT_TRUE(client.Send("STP_IMAGE", "Quillon"));
  ASSERT_TRUE(client.Next(&message));
  EXPECT_EQ(message.type, "RTS_IMAGE");
  EXPECT_EQ(peer::IgtlClient::ReadyToSendStatus(message), 0);
  server.Publish(second, 78);
  // Each answer comes next: no streamed IMAGE slips in between. Every GET_ is answered: with the
  // newest message, or an empty body of the type asked (nothing made yet, a device not served, a
  // type not served); RTS_ and empty answers carry the query's device name.
  const struct {
    const char* query;
    const char* device;
    const char* answer;
    bool empty;
  } queries[] = {{"GET_STATUS", "", "STATUS", false},         {"GET_IMAGE", "", "IMAGE", false},
                 {"GET_POINT", "", "POINT", true},            {"GET_IMAGE", "Elsewhere", "IMAGE", true},
                 {"GET_IMGMETA", "", "IMGMETA", true},        {"GET_LBMETA", "Labels", "LBMETA", true},
                 {"GET_TRANSFOR", "Probe", "TRANSFORM", true}, {"GET_CAPABIL", "", "CAPABILITY", false},
                 {"STT_TDATA", "Tracker", "RTS_TDATA", false}};
  for (const auto& q : queries) {
    SCOPED_TRACE(std::string(q.query) + " " + q.device);
    ASSERT_TRUE(client.Send(q.query, q.device));
    ASSERT_TRUE(client.Next(&message));
    EXPECT_EQ(message.type, q.answer);
    EXPECT_EQ(message.body.empty(), q.empty);
    if (q.empty || message.type.compare(0, 4, "RTS_") == 0) {
      EXPECT_EQ(message.device, q.device);
    }
    if (message.type == "IMAGE" && !q.empty) {
      EXPECT_EQ(message.timestamp, 78u) << "the newest frame, built while stopped";
    }
    if (message.type == "CAPABILITY") {
      ASSERT_EQ(message.body.size() % 12, 0u);
      std::vector<std::string> types;
      for (size_t k = 0; k < message.body.size(); k += 12)
        types.emplace_back(reinterpret_cast<const char*>(&message.body[k]), strnlen(reinterpret_cast<const char*>(&message.body[k]), 12));
      for (const char* type : {"IMAGE", "POINT", "STATUS", "GET_IMAGE", "STT_IMAGE", "STP_IMAGE"})
        EXPECT_NE(std::find(types.begin(), types.end(), type), types.end()) << type;
    }
  }
  EXPECT_EQ(peer::IgtlClient::ReadyToSendStatus(message), 1) << "tracking data is not served";

  PointMark mark;
  mark.marked = true;
  mark.row = 10;
  mark.column = 20;
  server->PublishPoint(PointMessage("QuillonVessel", "Quillon", 79, mark, Spacing{}));
  ASSERT_TRUE(client.Next(&message));
  ASSERT_EQ(message.type, "POINT");
  ASSERT_TRUE(client.Send("GET_POINT", "QuillonVessel"));
  ASSERT_TRUE(client.Next(&message));
  peer::Point point;
  ASSERT_EQ(message.type, "POINT");
  ASSERT_TRUE(peer::IgtlClient::UnpackPoint(message, true, &point));
  EXPECT_FLOAT_EQ(point.position[1], 10.5f);

  // Started again: the next frame comes unasked.
  ASSERT_TRUE(client.Send("STT_IMAGE", "Quillon"));
  ASSERT_TRUE(client.Next(&message));
  EXPECT_EQ(message.type, "RTS_IMAGE");
  server.Publish(first, 80);
  ASSERT_TRUE(client.Next(&message));
  EXPECT_EQ(message.type, "IMAGE");
  EXPECT_EQ(message.timestamp, 80u);
  // The answer to GET_IMAGE is not counted as a streamed frame.
  EXPECT_TRUE(Eventually([&] {
    const IgtlServer::Counts counts = server->GetCounts();
    return counts.connected.size() == 1 && counts.connected[0].sent == 2;
  }));
  client.Close();
  EXPECT_TRUE(server.WaitFor("disconnected (closed by the client): 2 images sent, 0 dropped"));
}

TEST(IgtlServerTest, EightClientsAreServedAndTheNinthIsRefused) {
  Served server;
  std::vector<std::unique_ptr<peer::IgtlClient>> clients;
  peer::Received message;
  for (int k = 0; k < 8; ++k) {
    clients.emplace_back(new peer::IgtlClient);
    ASSERT_TRUE(clients.back()->Connect(server->Port()));
    // Reading the status before the next connect means this client has been admitted, so the
    // places fill one by one.
    ASSERT_TRUE(clients.back()->Next(&message)) << k;
    EXPECT_EQ(message.type, "STATUS");
  }
  EXPECT_EQ(server.Count(" connected ("), 8u);
  EXPECT_EQ(server.Count(" connected (8 of 8)"), 1u);
  peer::IgtlClient ninth;
  // The connection itself succeeds; the refusal shows as a close before any message, not even a
  // status.
  ASSERT_TRUE(ninth.Connect(server->Port()));
  EXPECT_FALSE(ninth.Next(&message)) << "the ninth is closed at once";
  ASSERT_TRUE(server.WaitFor(" refused: 8 clients already connected"));
  const std::vector<unsigned char> frame = Pattern(4);
  server.Publish(frame);
  for (auto& client : clients) {
    ASSERT_TRUE(client->Next(&message));
    EXPECT_EQ(message.type, "IMAGE");
  }
  EXPECT_EQ(server->GetCounts().refused, 1);
}

TEST(IgtlServerTest, AClientThatStopsReadingIsDroppedWithoutHoldingUpTheOthers) {
  // One second of stall time keeps the test short; the helper's default of 60 would use up the
  // whole wait below.
  Served server(1.0);
  peer::IgtlClient reader;
  ASSERT_TRUE(reader.Connect(server->Port()));
  // The silent one never reads: a small receive buffer fills with the first frame.
  const int silent = loopback::Connect(server->Port(), 4096);
  ASSERT_GE(silent, 0);
  // Both clients must be in place before the first frame, or the silent one might miss the frame
  // meant to block it.
  ASSERT_TRUE(server.WaitFor(" connected (2 of 8)"));

  // One frame per frame the reader got, until the silent one is dropped.
  const std::vector<unsigned char> frame = Pattern(5);
  peer::Received message;
  long published = 0, received = 0;
  ASSERT_TRUE(Eventually([&] {
    server.Publish(frame, static_cast<uint64_t>(++published));
    // Returning true only ends the wait. The frame was counted as published but not as received,
    // so the comparison after the loop fails.
    if (!reader.NextOf("IMAGE", &message)) return true;  // fails below
    // Matching numbers mean the reader got this very frame, neither an older one nor a later one
    // after a gap.
    EXPECT_EQ(message.timestamp, static_cast<uint64_t>(published));
    ++received;
    return server.Count("stalled: nothing taken for 1 s") > 0;
  }));
  EXPECT_EQ(received, published) << "the reader lost no frame to the silent client";
  EXPECT_EQ(server.Count("disconnected (stalled: nothing taken for 1 s)"), 1u) << server.Lines();
  EXPECT_EQ(server->GetCounts().connected.size(), 1u);
  close(silent);
}

// The count includes the folder's own entries and the descriptor opened to read it. These extras
// are the same at every call, so only the difference between two counts has a meaning.
int OpenDescriptors() {
  int count = 0;
  if (DIR* folder = opendir("/proc/self/fd")) {
    while (readdir(folder)) ++count;
    closedir(folder);
  }
  return count;
}

TEST(IgtlServerTest, HostileClientsEndTheirOwnConnectionsAndLeaveNothingBehind) {
  Served server;
  // Taken once the server is listening but before the watcher connects, so the final count matches
  // only if the watcher's sockets are gone too.
  const int before = OpenDescriptors();
  peer::IgtlClient watcher;  // stays connected and served throughout
  ASSERT_TRUE(watcher.Connect(server->Port()));
  peer::Received message;
  ASSERT_TRUE(watcher.Next(&message));

  // Builds a 58-byte header by hand: version in bytes 0 and 1, type from byte 2, body size in
  // bytes 42 to 49. The CRC in the last 8 bytes stays zero.
  const auto header = [](uint16_t version, const char* type, uint64_t bodySize) {
    std::vector<unsigned char> bytes(58, 0);
    bytes[0] = static_cast<unsigned char>(version >> 8);
    bytes[1] = static_cast<unsigned char>(version);
    std::memcpy(&bytes[2], type, std::strlen(type));
    // Writes the size from its lowest byte at 49 up to its highest at 42; 2^40 puts a single 1 in
    // byte 44.
    for (int k = 7; k >= 0; --k, bodySize >>= 8) bytes[42 + k] = static_cast<unsigned char>(bodySize);
    return bytes;
  };
  const struct {
    const char* what;
    std::vector<unsigned char> bytes;
    const char* line;
  } cases[] = {
      {"garbage", std::vector<unsigned char>(200, 0xA5), "(unreadable message header)"},
      {"a body of 2^40 bytes", header(1, "IMAGE", uint64_t{1} << 40), "(unreadable message header)"},
      {"a 512 MB body cut short", [&] {
         // The announced size is accepted, but only 3,000,000 bytes follow, so the server is left
         // waiting for the rest until the client closes.
         std::vector<unsigned char> bytes = header(1, "IMAGE", uint64_t{1} << 29);
         bytes.resize(bytes.size() + 3000000, 7);
         return bytes;
       }(), "(closed by the client)"},
      {"a query with a wrong CRC", [&] {
         std::vector<unsigned char> bytes = header(1, "GET_STATUS", 4);
         // Four bytes of 1 complete the announced body, and the zero CRC in the header does not
         // fit them.
         bytes.resize(62, 1);
         return bytes;
       }(), "(closed by the client)"},
      {"nothing", {}, "(closed by the client)"},
  };
  for (const auto& c : cases) {
    // Several cases end with the same line, so the earlier ones are counted first and one more is
    // awaited.
    const size_t seen = server.Count(c.line);
    peer::IgtlClient hostile;
    ASSERT_TRUE(hostile.Connect(server->Port())) << c.what;
    if (!c.bytes.empty()) hostile.SendBytes(c.bytes);
    // In these cases the server keeps the connection open, so the client has to end it; after an
    // unreadable header the server does so itself.
    if (std::string(c.line) == "(closed by the client)") {
      ASSERT_TRUE(hostile.Next(&message)) << c.what;  // its STATUS, and nothing for the bad query
      EXPECT_EQ(message.type, "STATUS") << c.what;
      hostile.Close();
    }
    EXPECT_TRUE(server.WaitFor(c.line, seen + 1)) << c.what << "\n" << server.Lines();
  }

  for (int cycle = 0; cycle < 500; ++cycle) {
    peer::IgtlClient client;
    ASSERT_TRUE(client.Connect(server->Port())) << cycle;
  }
  // Closed connections not yet noticed hold their places, so some of a burst are refused.
  ASSERT_TRUE(Eventually([&] {
    const IgtlServer::Counts counts = server->GetCounts();
    // The 5 cases above and the 500 connections here make 505, each ending as either gone or
    // refused. The watcher is still connected and in neither count.
    return counts.goneClients + counts.refused == 505;
  }));
  EXPECT_EQ(server->GetCounts().connected.size(), 1u);
  // The watcher was served all along.
  const std::vector<unsigned char> frame = Pattern(6);
  server.Publish(frame, 99);
  ASSERT_TRUE(watcher.NextOf("IMAGE", &message));
  EXPECT_EQ(message.timestamp, 99u);
  watcher.Close();
  // The descriptors are compared only after the server has let the watcher go; until then its
  // socket could still be open.
  ASSERT_TRUE(Eventually([&] { return server->GetCounts().connected.empty(); }));
  EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace

namespace {

uint64_t BigEndian(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  for (int k = 0; k < bytes; ++k) v = v << 8 | p[k];
  return v;
}

// A client by bytes, as the protocol's header-version-2 page has it (no library: Debian's speaks
// version 1 only): 58-byte header, then a 12-byte extended header (its size, the metadata
// header's size, the metadata's size, a message ID), the content, the metadata header (count,
// then per entry key size, value encoding, value size) and the metadata.
struct RawClient {
  int fd = -1;
  ~RawClient() {
    if (fd >= 0) close(fd);
  }
  bool Read(size_t size, std::vector<unsigned char>* bytes) {
    bytes->resize(size);
    for (size_t got = 0; got < size;) {
      timeval wait{60, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      const ssize_t n = recv(fd, bytes->data() + got, size - got, 0);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  }
  // The next message: its header and body.
  bool Next(std::vector<unsigned char>* header, std::vector<unsigned char>* body) {
    return Read(58, header) && Read(BigEndian(header->data() + 42, 8), body);
  }
  bool Send(const std::vector<unsigned char>& bytes) {
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
};

std::string TypeOf(const std::vector<unsigned char>& header) {
  return std::string(reinterpret_cast<const char*>(&header[2]), strnlen(reinterpret_cast<const char*>(&header[2]), 12));
}

// A version-2 message of that content with one metadata entry (key, value in US-ASCII, 3).
std::vector<unsigned char> Version2(const std::string& type, const std::vector<unsigned char>& content,
                                    const std::string& key, const std::string& value) {
  std::vector<unsigned char> body(12, 0);
  body[1] = 12;
  body[3] = 2 + 8;  // metadata header: count and one entry
  body[7] = static_cast<unsigned char>(key.size() + value.size());
  body[11] = 1;  // message ID
  body.insert(body.end(), content.begin(), content.end());
  const unsigned char entry[] = {0, 1, 0, static_cast<unsigned char>(key.size()), 0, 3, 0, 0, 0,
                                 static_cast<unsigned char>(value.size())};
  body.insert(body.end(), entry, entry + sizeof entry);
  body.insert(body.end(), key.begin(), key.end());
  body.insert(body.end(), value.begin(), value.end());
  std::vector<unsigned char> message(58, 0);
  message[1] = 2;
  std::memcpy(&message[2], type.data(), type.size());
  std::memcpy(&message[14], "Slicer", 6);
  for (int k = 0; k < 8; ++k) message[42 + k] = static_cast<unsigned char>(body.size() >> (56 - 8 * k));
  const uint64_t crc = crc64(body.data(), body.size(), 0);
  for (int k = 0; k < 8; ++k) message[50 + k] = static_cast<unsigned char>(crc >> (56 - 8 * k));
  message.insert(message.end(), body.begin(), body.end());
  return message;
}

// The content of a version-2 body after checking its extended header and empty metadata.
std::vector<unsigned char> Version2Content(const std::vector<unsigned char>& body) {
  EXPECT_GE(body.size(), 14u);
  if (body.size() < 14) return {};
  EXPECT_EQ(BigEndian(&body[0], 2), 12u) << "extended header size";
  const uint64_t metadataHeader = BigEndian(&body[2], 2), metadata = BigEndian(&body[4], 4);
  EXPECT_EQ(metadataHeader, 2u) << "a metadata header of no entries";
  EXPECT_EQ(metadata, 0u);
  EXPECT_EQ(BigEndian(&body[body.size() - 2], 2), 0u) << "metadata entries";
  return std::vector<unsigned char>(body.begin() + 12, body.end() - 2);
}

}  // namespace

// A client that says hello with a version-2 STATUS with metadata (as 3D Slicer does on
// connecting) gets version 2 from then on: IMAGE, STATUS and answers; a version-1 client beside
// it (Debian's library) keeps version 1.
TEST(IgtlServerTest, AClientThatSpeaksVersion2IsServedInVersion2AndOthersInVersion1) {
  Served server;
  RawClient v2;
  v2.fd = loopback::Connect(server->Port());
  ASSERT_GE(v2.fd, 0);
  peer::IgtlClient v1;
  ASSERT_TRUE(v1.Connect(server->Port()));
  std::vector<unsigned char> header, body;
  ASSERT_TRUE(v2.Next(&header, &body));
  EXPECT_EQ(TypeOf(header), "STATUS");
  EXPECT_EQ(BigEndian(&header[0], 2), 1u) << "before the client spoke: version 1";

  std::vector<unsigned char> hello(30, 0);
  hello[1] = 1;  // OK
  const std::string text = "connected";
  hello.insert(hello.end(), text.begin(), text.end());
  hello.push_back(0);
  ASSERT_TRUE(v2.Send(Version2("STATUS", hello, "SenderVersion", "3")));
  ASSERT_TRUE(server.WaitFor("speaks header version 2 (its STATUS): served in version 2 from now on"));

  const std::vector<unsigned char> frame = Pattern(5);
  server.Publish(frame, 91);
  ASSERT_TRUE(v2.Next(&header, &body));
  ASSERT_EQ(TypeOf(header), "IMAGE");
  EXPECT_EQ(BigEndian(&header[0], 2), 2u);
  EXPECT_EQ(BigEndian(&header[50], 8), crc64(body.data(), body.size(), 0)) << "the CRC covers the whole body";
  const std::vector<unsigned char> content = Version2Content(body);
  ASSERT_EQ(content.size(), 72 + kFrameBytes);
  EXPECT_EQ(content[72], 255 - frame[0]);

  // A version-2 query with metadata: answered in version 2 with the query's device name.
  ASSERT_TRUE(v2.Send(Version2("GET_IMGMETA", {}, "Query", "all")));
  ASSERT_TRUE(v2.Next(&header, &body));
  EXPECT_EQ(TypeOf(header), "IMGMETA");
  EXPECT_EQ(BigEndian(&header[0], 2), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&header[14])), "Slicer");
  EXPECT_TRUE(Version2Content(body).empty()) << "no image metadata: an empty content";

  peer::Received message;
  ASSERT_TRUE(v1.NextOf("IMAGE", &message));
  peer::Image image;
  ASSERT_TRUE(peer::IgtlClient::UnpackImage(message, true, &image)) << "version 1: the body is the content alone";
  EXPECT_EQ(image.pixels[0], 255 - frame[0]);
}
