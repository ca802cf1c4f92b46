// The viewer as an OpenIGTLink server, read by a client built on Debian's OpenIGTLink library:
// served frames against the captured frames of the same acquisition time, the vessel POINT
// against the simulated truth, a second client that never reads, and hostile clients against
// the viewer's descriptors and memory.
#include "support/IgtlClient.h"
#include "support/Loopback.h"
#include "support/SequenceFixtures.h"
#include "support/TiffReadBack.h"
#include "support/Truth.h"
#include "support/Viewer.h"

#include <itkImage.h>
#include <itkRGBPixel.h>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cmath>
#include <ctime>
#include <thread>

namespace {

using namespace e2e;

// "hh:mm:ss.mmm" of a 32.32 timestamp in the run log's clock (the default offset, -4 h).
std::string SiteTime(uint64_t timestamp) {
  // The upper 32 bits are whole seconds since 1970, and the four hours come off before the
  // conversion. gmtime_r then applies no zone of its own, so the result is the same whatever time
  // zone the test machine is set to.
  const time_t seconds = static_cast<time_t>(timestamp >> 32) - 4 * 3600;
  // The lower 32 bits are a fraction of a second in units of 1/2^32. Multiplying by 1000 fits
  // easily in 64 bits, and adding half of 2^32 before the shift rounds to the nearest millisecond:
  // a fraction of 0x40000000 gives 250.
  long millis = static_cast<long>(((timestamp & 0xffffffffULL) * 1000 + 0x80000000ULL) >> 32);
  tm fields{};
  gmtime_r(&seconds, &fields);
  char text[16];
  snprintf(text, sizeof text, "%02d:%02d:%02d.%03ld", fields.tm_hour, fields.tm_min, fields.tm_sec, millis);
  return text;
}

// The search resumes one character after each hit, so overlapping occurrences count too.
long Count(const std::string& text, const std::string& what) {
  long n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The folder has one entry per open descriptor, so the line count is their number. The descriptors
// of the shell and of ls belong to other processes and do not enter it.
long ProcessDescriptors(pid_t pid) {
  return std::atol(Shell("ls /proc/" + std::to_string(pid) + "/fd | wc -l").c_str());
}
// Physical memory in use, in kB, or -1 when the status text has no such line. atol skips the
// blanks after the six characters of the label and stops at the unit.
long ResidentKilobytes(pid_t pid) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

// The settings come in by value, so the caller's map stays as it was. A port already in it is
// replaced.
std::map<std::string, std::string> Serving(int port, std::map<std::string, std::string> more = {}) {
  more["QUILLON_IGTL_SERVE_PORT"] = std::to_string(port);
  return more;
}

// Three checks on one connection: the greeting status, the pixels of served frames against the
// viewer's own capture files, and the vessel position against both the detection printed by the
// viewer and the simulator's truth. The spacing of the first image taken here is what later turns
// the POINT's millimetres into pixels.
TEST(IgtlServeTest, ServedFramesAreTheCapturedFramesAndThePointLiesOnTheVessel) {
  VirtualDisplay display;
  const int port = loopback::FreePort();
  Viewer viewer(display.Name(), Serving(port, {{"QUILLON_SIM_TRUTH", "truth.csv"}}));
  viewer.Start();
  // The client connects only after this line is out; before it nothing need be listening on the
  // port and the connection could be refused.
  ASSERT_TRUE(viewer.WaitForOutput("OpenIGTLink server: listening on 127.0.0.1:" + std::to_string(port) +
                                   " (this machine only)"))
      << viewer.Output() << viewer.Errors();
  ASSERT_TRUE(viewer.WaitForPicture()) << viewer.Output();
  peer::IgtlClient client;
  ASSERT_TRUE(client.Connect(port));
  peer::Received message;
  // The first message on a new connection has to be a STATUS. As the picture is already up, it
  // must say that frames flow, not that the viewer is still waiting for one.
  ASSERT_TRUE(client.Next(&message));
  ASSERT_EQ(message.type, "STATUS");
  peer::Status status;
  ASSERT_TRUE(peer::IgtlClient::UnpackStatus(message, true, &status));
  EXPECT_EQ(status.code, 1) << status.text;
  EXPECT_EQ(status.text, "frames flowing");
  ASSERT_TRUE(viewer.WaitForLog("OpenIGTLink server: client 127.0.0.1:"));

  // In Color Doppler (captures of frames with colour are stored as they are, gray ones
  // stretched), frames served while capture is on, each against the capture of its acquisition
  // time.
  viewer.Key("d");
  ASSERT_TRUE(viewer.WaitForOutput("Switching to Color Doppler Mode"));
  // The message only tells that the switch was made. Capture starts once the newest truth line
  // carries mode 3, so that frames of the earlier mode are not the ones collected.
  ASSERT_TRUE(Eventually([&] {
    std::vector<TruthFrame> truth = ReadTruth(viewer.Work() + "/truth.csv");
    return !truth.empty() && truth.back().mode == 3;
  }));
  viewer.Key("o");
  // The first capture must be in the log before images are collected, else the served frames could
  // all be older than the captures and none would match.
  ASSERT_TRUE(viewer.WaitForLog("acquired at "));
  std::vector<peer::Image> images;
  std::vector<uint64_t> times;
  peer::Image spacingImage;
  // The two vectors grow together: times[k] is the acquisition time of images[k], and the search
  // in the log below relies on that.
  while (images.size() < 12) {
    ASSERT_TRUE(client.NextOf("IMAGE", &message));
    EXPECT_EQ(message.device, "Quillon");
    peer::Image image;
    ASSERT_TRUE(peer::IgtlClient::UnpackImage(message, true, &image)) << "CRC or layout";
    images.push_back(image);
    times.push_back(message.timestamp);
  }
  viewer.Key("o");
  // The matching below uses only the time of day, so a timestamp with a wrong date would pass it.
  // This compares the whole seconds with the system clock, two minutes either way.
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_NEAR(static_cast<double>(times.back() >> 32), now, 120) << "a full UTC time, date included";
  int matched = 0;
  // Each try reads the log afresh. A served frame with no capture line is passed over, while one
  // whose file is absent or not yet readable fails the try, so the comparison waits for the
  // writer. At least one pair must have been compared in the end.
  ASSERT_TRUE(Eventually([&] {
    const std::string log = ReadFile(viewer.RunFolder() + "/log.txt");
    for (size_t k = 0; k < images.size(); ++k) {
      const size_t at = log.find(" acquired at " + SiteTime(times[k]));
      if (at == std::string::npos) continue;
      // The file's path stands between "writing " and " acquired at ". Searching backwards from
      // the time finds the nearest "writing ", the one of the same log entry, and 8 is the length
      // of that word with its blank.
      const size_t start = log.rfind("writing ", at) + 8;
      const std::string file = log.substr(start, at - start);
      if (!Exists(file)) return false;  // still being written
      typedef itk::Image<itk::RGBPixel<unsigned char>, 2> RgbImage;
      const TiffReadBack<RgbImage> tiff = ReadTiff<RgbImage>(file);
      if (!tiff.pixels) return false;
      if (tiff.components != 3) continue;  // a frame without colour, stored stretched as gray
      const RgbImage::SizeType size = tiff.pixels->GetLargestPossibleRegion().GetSize();
      const unsigned char* captured = reinterpret_cast<const unsigned char*>(tiff.pixels->GetBufferPointer());
      // Three bytes per pixel. The capture may hold fewer rows than the served image but not more;
      // with both 512 wide, byte i is the same pixel in each, so the capture is compared with the
      // start of the served buffer.
      const size_t bytes = size[0] * size[1] * 3;
      EXPECT_EQ(size[0], 512u);
      EXPECT_LE(bytes, images[k].pixels.size());
      // The old value of differ is tested as it is raised, so firstDiffer is set at the first
      // mismatch and then stays. Byte 1537, for example, is reported as pixel 512, the first of
      // the second row.
      size_t differ = 0, firstDiffer = 0;
      for (size_t i = 0; i < std::min(bytes, images[k].pixels.size()); ++i)
        if (captured[i] != images[k].pixels[i] && differ++ == 0) firstDiffer = i;
      EXPECT_EQ(differ, 0u) << "frame acquired at " << SiteTime(times[k]) << ", first at byte " << firstDiffer << " (pixel "
                            << firstDiffer / 3 << "): " << int(captured[firstDiffer]) << " against "
                            << int(images[k].pixels[firstDiffer]);
      ++matched;
    }
    return matched > 0;
  })) << ReadFile(viewer.RunFolder() + "/log.txt");
  std::printf("%d of %zu served frames matched to their captures\n", matched, images.size());
  const peer::Image& first = images.front();
  EXPECT_EQ(first.size[0], 512);
  EXPECT_EQ(first.size[1], 1024);
  EXPECT_GT(first.spacing[0], 0);
  // The origin is half the image's size in millimetres, 512 / 2 columns and 1024 / 2 rows, so it
  // names the middle of the image and zero millimetres falls on the outer edge of the first pixel.
  EXPECT_FLOAT_EQ(first.origin[0], 256 * first.spacing[0]);
  EXPECT_FLOAT_EQ(first.origin[1], 512 * first.spacing[1]);

  // A detection cycle: its POINT, in mm through the image's spacing, lies on a vessel.
  viewer.Key("D");
  ASSERT_TRUE(viewer.WaitForOutput("Cluster 1 center = (")) << viewer.Output();
  int column = -1, row = -1;
  const std::string output = viewer.Output();
  // The viewer prints the column before the row. Both must be read, or the distances below would
  // be taken from -1.
  ASSERT_EQ(sscanf(output.c_str() + output.find("Cluster 1 center = ("), "Cluster 1 center = (%d, %d)", &column, &row), 2);
  peer::Point point;
  double pointRow = -1, pointColumn = -1;
  // Marks sent before the detection may still be in the stream, so POINT messages are read until
  // one lies within 6 pixels of the printed centre. Those without exactly one element are skipped,
  // and the check after the loop fails if 2000 messages bring no match.
  for (int k = 0; k < 2000; ++k) {
    ASSERT_TRUE(client.NextOf("POINT", &message));
    ASSERT_EQ(message.device, "QuillonVessel");
    ASSERT_TRUE(peer::IgtlClient::UnpackPoint(message, true, &point));
    if (point.elements != 1) continue;
    // Pixel i has its centre at (i + 0.5) times the spacing, hence the half taken off. With a
    // spacing of 0.1 mm, column 100 lies at 10.05 mm, and 10.05 / 0.1 - 0.5 gives 100 again.
    pointColumn = point.position[0] / first.spacing[0] - 0.5;
    pointRow = point.position[1] / first.spacing[1] - 0.5;
    if (std::hypot(pointRow - row, pointColumn - column) <= 6) break;  // the cycle's mark, refined
  }
  ASSERT_LE(std::hypot(pointRow - row, pointColumn - column), 6) << "no POINT at the detected centre";
  EXPECT_EQ(point.name, "Vessel");
  EXPECT_EQ(point.owner, "Quillon");
  EXPECT_GT(point.radius, 0);
  // The truth has frame numbers, not times: the POINT against the vessels of the frames around
  // it, the last 30 lines written (one a second ago at 30 fps), the last one perhaps partial.
  double nearest = 1e9;
  const std::vector<TruthFrame> truth = ReadTruth(viewer.Work() + "/truth.csv");
  // Thirty lines to compare and the last one to leave out. Fewer would also make the unsigned
  // start index below wrap round.
  ASSERT_GE(truth.size(), 31u);
  for (size_t f = truth.size() - 31; f + 1 < truth.size(); ++f)
    for (const TruthVessel& vessel : truth[f].vessels)
      nearest = std::min(nearest, std::hypot(vessel.row - pointRow, vessel.column - pointColumn));
  std::printf("POINT at row %.1f, column %.1f; detected (%d, %d); nearest vessel %.2f pixels away\n", pointRow,
              pointColumn, row, column, nearest);
  EXPECT_LE(nearest, 3.0);

  viewer.Signal(SIGTERM);
  EXPECT_EQ(viewer.Exit(), 0);
  EXPECT_NE(viewer.Output().find("; served to 127.0.0.1:"), std::string::npos) << "the served count at exit";
}

// The viewer's periodic accounting: drawn, delivered, and the first served client's sent count.
struct Accounting {
  // -1 means that the line did not give this number; sent and dropped stay so while no client is
  // listed.
  long delivered = -1, drawn = -1, sent = -1, dropped = -1;
};
// One entry per accounting line, in the order printed, so an index into the result stands for a
// period. The counts are running totals; callers subtract two entries to get what happened between
// them.
std::vector<Accounting> AccountingLines(const std::string& output) {
  std::vector<Accounting> lines;
  for (const std::string& line : Lines(output)) {
    if (line.compare(0, 8, "Frames: ") != 0) continue;
    Accounting a;
    sscanf(line.c_str(), "Frames: %ld delivered", &a.delivered);
    const size_t drawn = line.find(" drawn, ");
    // The number stands before the word, so the search goes back from the blank in front of
    // "drawn" to the blank before the digits.
    if (drawn != std::string::npos) a.drawn = std::atol(line.c_str() + line.rfind(' ', drawn - 1) + 1);
    const size_t served = line.find("; served to ");
    if (served != std::string::npos) {
      // 12 is the length of "; served to ". The client's address follows and ends at the next
      // blank, where the sent count begins; clients listed after the first are not read.
      const size_t number = line.find(' ', served + 12);
      sscanf(line.c_str() + number, " %ld sent, %ld dropped", &a.sent, &a.dropped);
    }
    lines.push_back(a);
  }
  return lines;
}

// The STATUS a client gets is the state the screen shows: frames flowing while a one-pass replay
// plays, end of recording once its banner is up.
TEST(IgtlServeTest, StatusFollowsTheScreenToTheEndOfARecording) {
  VirtualDisplay display;
  char pattern[] = "/tmp/quillon-serve-XXXXXX";
  const std::string folder = mkdtemp(pattern);
  fixtures::DiscSequence sequence;
  sequence.seconds.clear();
  // Sixteen frames at 0, 0.25 and so on up to 3.75 s, replacing the fixture's own times.
  for (int k = 0; k < 16; ++k) sequence.seconds.push_back(0.25 * k);
  fixtures::Write(sequence, fixtures::Layout::kMhaRaw, folder + "/disc.mha");
  const int port = loopback::FreePort();
  Viewer viewer(display.Name(), Serving(port, {{"QUILLON_SCANNER", "replay"},
                                               {"QUILLON_REPLAY", folder + "/disc.mha"},
                                               {"QUILLON_REPLAY_LOOP", "0"}}));
  viewer.Start();
  ASSERT_TRUE(viewer.WaitForOutput("OpenIGTLink server: listening on ")) << viewer.Output() << viewer.Errors();
  peer::IgtlClient client;
  ASSERT_TRUE(client.Connect(port));
  std::vector<peer::Status> told;
  peer::Received message;
  // The status with code 15 is the only way out of the loop apart from a failed read or unpacking,
  // which ends the test, so the last entry of told is the end of the recording.
  while (told.empty() || told.back().code != 15) {
    ASSERT_TRUE(client.NextOf("STATUS", &message)) << viewer.Output();
    peer::Status status;
    ASSERT_TRUE(peer::IgtlClient::UnpackStatus(message, true, &status));
    told.push_back(status);
  }
  EXPECT_EQ(told.back().errorName, "EndOfRecording");
  EXPECT_EQ(told.back().text, "end of recording");
  // Connected before the recording's 4 s were over: frames flowing came before the end (after
  // "waiting" when the client came before the first frame; a loaded machine may add stalls).
  ASSERT_GE(told.size(), 2u);
  EXPECT_EQ(told[told.size() - 2].code, 1) << told[told.size() - 2].text;
  // Every status before the last is checked. Waiting for the first frame is accepted in first
  // place only, since no later status may go back to it.
  for (size_t k = 0; k + 1 < told.size(); ++k) {
    const bool waiting = k == 0 && told[k].text == "waiting for the first frame";
    EXPECT_TRUE(waiting || told[k].text == "frames flowing" || told[k].text == "no new frames") << told[k].text;
  }
  EXPECT_TRUE(viewer.WaitForLog("no new frames since ")) << viewer.Output();
  viewer.Signal(SIGTERM);
  EXPECT_EQ(viewer.Exit(), 0);
  Shell("rm -rf " + folder);
}

// The same measurement is made twice, with the reader alone and then beside a client that takes
// nothing. It compares ratios of frame counts and not frames per second, so a slow machine weighs
// less on the verdict.
TEST(IgtlServeTest, AClientThatNeverReadsChangesNeitherTheOtherClientsRateNorTheDrawnRate) {
  VirtualDisplay display;
  const int port = loopback::FreePort();
  Viewer viewer(display.Name(), Serving(port, {{"QUILLON_STATS_SECONDS", "1"}, {"QUILLON_IGTL_SERVE_TIMEOUT", "120"}}));
  viewer.Start();
  ASSERT_TRUE(viewer.WaitForPicture()) << viewer.Output();
  std::atomic<bool> reading{true};
  std::atomic<long> received{0};
  peer::IgtlClient reader;
  // The reader has to connect before the silent client: the accounting is parsed for the first
  // client listed, and that must be this one in both phases.
  ASSERT_TRUE(reader.Connect(port));
  // Reads everything; the library's CRC (milliseconds per frame) on one frame in 30.
  std::thread drain([&] {
    peer::Received message;
    peer::Image image;
    while (reading && reader.Next(&message))
      if (message.type == "IMAGE" && received++ % 30 == 0) {
        EXPECT_TRUE(peer::IgtlClient::UnpackImage(message, true, &image));
      }
  });
  // Over three accounting periods: frames drawn per frame delivered, frames sent per frame drawn.
  const auto phase = [&](double* drawnPerDelivered, double* sentPerDrawn) {
    // With 5 lines printed so far, start is 6 and the wait is for 9 lines. Then a is the sixth,
    // the first one printed after the phase began, and b is the ninth, three periods later.
    const size_t start = AccountingLines(viewer.Output()).size() + 1;
    ASSERT_TRUE(Eventually([&] { return AccountingLines(viewer.Output()).size() >= start + 3; }));
    const std::vector<Accounting> lines = AccountingLines(viewer.Output());
    const Accounting& a = lines[start - 1];
    const Accounting& b = lines[start + 2];
    // A failed assertion leaves only this lambda, not the test. The ratios then stay 0 and the
    // checks on the sent share fail after it.
    ASSERT_GE(a.sent, 0) << viewer.Output();
    *drawnPerDelivered = double(b.drawn - a.drawn) / double(b.delivered - a.delivered);
    *sentPerDrawn = double(b.sent - a.sent) / double(b.drawn - a.drawn);
    std::printf("%ld delivered, %ld drawn, %ld sent to the reader\n", b.delivered - a.delivered, b.drawn - a.drawn,
                b.sent - a.sent);
  };
  double drawnAlone = 0, sentAlone = 0, drawnBeside = 0, sentBeside = 0;
  ASSERT_TRUE(viewer.WaitForOutput("connected (1 of 8)"));
  phase(&drawnAlone, &sentAlone);
  const int silent = loopback::Connect(port, 4096);
  ASSERT_GE(silent, 0);
  ASSERT_TRUE(viewer.WaitForOutput("connected (2 of 8)"));
  phase(&drawnBeside, &sentBeside);
  EXPECT_GE(sentAlone, 0.9);
  EXPECT_GE(sentBeside, 0.9) << "the reader's share of the frames drawn, beside the silent client";
  EXPECT_GE(drawnBeside, drawnAlone - 0.1) << "frames drawn per frame delivered";
  // The silent client loses frames, not the viewer's memory: its count says so.
  const std::string last = Lines(viewer.Output()).back();
  std::printf("%s\n", last.c_str());
  close(silent);
  // The thread looks at the flag only between messages, so the connection is closed as well before
  // the join. The join must come before the thread object goes out of scope, as destroying a
  // joinable std::thread ends the process.
  reading = false;
  reader.Close();
  drain.join();
  viewer.Signal(SIGTERM);
  EXPECT_EQ(viewer.Exit(), 0);
}

// Serving must not depend on the window being drawn. The frames sent are therefore measured
// against the frames delivered by the scanner; the drawn count is printed but not judged.
TEST(IgtlServeTest, AnUnmappedWindowStillServesEveryFrameAndTellsFramesFlowing) {
  VirtualDisplay display;
  const int port = loopback::FreePort();
  Viewer viewer(display.Name(), Serving(port, {{"QUILLON_STATS_SECONDS", "1"}}));
  viewer.Start();
  ASSERT_TRUE(viewer.WaitForPicture()) << viewer.Output();
  std::atomic<bool> reading{true};
  std::atomic<long> received{0};
  std::atomic<long> notFlowing{0};
  std::atomic<bool> unmapped{false};
  peer::IgtlClient reader;
  ASSERT_TRUE(reader.Connect(port));
  std::thread drain([&] {
    peer::Received message;
    peer::Status status;
    while (reading && reader.Next(&message)) {
      if (message.type == "IMAGE") ++received;
      // Only statuses read after the window is gone count, as earlier ones may rightly say
      // something else. The unpacking stands before the text comparison because it fills in the
      // status.
      if (unmapped && message.type == "STATUS" && peer::IgtlClient::UnpackStatus(message, true, &status) &&
          status.text != "frames flowing")
        ++notFlowing;
    }
  });
  ASSERT_TRUE(viewer.WaitForOutput("connected (1 of 8)"));
  // With --sync the command returns once the window is really unmapped, so the flag set next
  // cannot be early.
  Shell("DISPLAY=" + display.Name() + " xdotool search --name Quillon windowunmap --sync");
  unmapped = true;
  // Three accounting periods with the window unmapped: frames taken reach the client all the same.
  const size_t start = AccountingLines(viewer.Output()).size() + 1;
  ASSERT_TRUE(Eventually([&] { return AccountingLines(viewer.Output()).size() >= start + 3; }));
  const std::vector<Accounting> lines = AccountingLines(viewer.Output());
  const Accounting& a = lines[start - 1];
  const Accounting& b = lines[start + 2];
  std::printf("unmapped: %ld delivered, %ld drawn, %ld sent\n", b.delivered - a.delivered, b.drawn - a.drawn, b.sent - a.sent);
  EXPECT_GE(double(b.sent - a.sent), 0.9 * double(b.delivered - a.delivered)) << viewer.Output();
  EXPECT_EQ(notFlowing, 0) << "the clients are told frames flow while they get them";
  reading = false;
  reader.Close();
  drain.join();
  viewer.Signal(SIGTERM);
  EXPECT_EQ(viewer.Exit(), 0);
}

// Descriptors and memory are read twice with the same well-behaved reader connected. In between
// come malformed messages, a stalled client and 500 short connections, and what they leave behind
// shows as the difference.
TEST(IgtlServeTest, HostileClientsLeaveTheViewersDescriptorsAndMemoryFlat) {
  VirtualDisplay display;
  const int port = loopback::FreePort();
  Viewer viewer(display.Name(), Serving(port, {{"QUILLON_IGTL_SERVE_TIMEOUT", "2"}}));
  viewer.Start();
  ASSERT_TRUE(viewer.WaitForPicture()) << viewer.Output();
  // One client served throughout, so frames are built and sent while the others come and go.
  std::atomic<bool> reading{true};
  std::atomic<long> received{0};
  peer::IgtlClient reader;
  ASSERT_TRUE(reader.Connect(port));
  std::thread drain([&] {
    peer::Received message;
    while (reading && reader.Next(&message)) received += message.type == "IMAGE";
  });
  // The first reading waits until frames reach the reader, so its socket and the buffers for
  // sending are part of the baseline and not mistaken for growth.
  ASSERT_TRUE(Eventually([&] { return received > 30; }));
  const long descriptors = ProcessDescriptors(viewer.Pid()), resident = ResidentKilobytes(viewer.Pid());

  std::vector<unsigned char> garbage(4000, 0x5A);
  // An OpenIGTLink header is 58 bytes with big-endian numbers: the version in the first two, the
  // type name from byte 2 and the body size in bytes 42 to 49. Byte 42 is the highest of the size,
  // so 0x10 there means 2^60; byte 46 counts in units of 2^24, so 0x20 there means 2^29.
  std::vector<unsigned char> huge(58, 0);
  huge[1] = 1;
  std::memcpy(&huge[2], "IMAGE", 5);
  huge[42] = 0x10;  // a body of 2^60 bytes
  std::vector<unsigned char> long_body(58, 0);
  long_body[1] = 1;
  std::memcpy(&long_body[2], "IMAGE", 5);
  long_body[46] = 0x20;  // 512 MB announced, 2 MB sent
  long_body.resize(58 + 2000000, 1);
  long expectedGone = 0;
  for (const std::vector<unsigned char>* bytes : {&garbage, &huge, &long_body}) {
    const int fd = loopback::Connect(port);
    ASSERT_GE(fd, 0);
    // send may take only part of the bytes, so the loop goes on from where it stopped. The viewer
    // may hang up midway: MSG_NOSIGNAL turns that into an error return instead of a SIGPIPE that
    // would kill the test, and the rest is simply not sent.
    for (size_t sent = 0; sent < bytes->size();) {
      const ssize_t put = send(fd, bytes->data() + sent, bytes->size() - sent, MSG_NOSIGNAL);
      if (put <= 0) break;
      sent += static_cast<size_t>(put);
    }
    close(fd);
    ++expectedGone;
  }
  // A client that neither sends nor reads: dropped once it takes nothing for 2 s.
  const int silent = loopback::Connect(port, 4096);
  // The socket stays open until the viewer reports the stall; closed earlier, it would be an
  // ordinary disconnection and the timeout would go untested.
  ASSERT_TRUE(viewer.WaitForOutput("disconnected (stalled: nothing taken for 2 s)")) << viewer.Output();
  close(silent);
  ++expectedGone;
  for (int cycle = 0; cycle < 500; ++cycle) {
    const int fd = loopback::Connect(port);
    ASSERT_GE(fd, 0) << cycle;
    close(fd);
  }
  // Three malformed senders, the stalled client and these make 504. Connections opened this fast
  // can exceed the limit of eight, so a refusal counts as gone just like a disconnection.
  expectedGone += 500;
  ASSERT_TRUE(Eventually([&] {
    const std::string out = viewer.Output();
    return Count(out, " disconnected (") + Count(out, " refused: 8 clients already connected") >= expectedGone;
  })) << viewer.Output();
  // The count so far is kept because the reader's thread goes on raising it; only frames received
  // after the others have gone show that serving continues.
  const long received0 = received;
  ASSERT_TRUE(Eventually([&] { return received > received0 + 30; })) << "the reader is still served";
  const long descriptorsAfter = ProcessDescriptors(viewer.Pid()), residentAfter = ResidentKilobytes(viewer.Pid());
  std::printf("descriptors %ld -> %ld, resident %ld kB -> %ld kB\n", descriptors, descriptorsAfter, resident, residentAfter);
  // Descriptors must match exactly, since even one left per connection would add hundreds. Memory
  // may grow by 8192 kB, little beside the 512 MB that one client announced.
  EXPECT_EQ(descriptorsAfter, descriptors);
  EXPECT_LT(residentAfter, resident + 8 * 1024) << "within 8 MB";
  reading = false;
  reader.Close();
  drain.join();
  viewer.Signal(SIGTERM);
  EXPECT_EQ(viewer.Exit(), 0);
}

}  // namespace
