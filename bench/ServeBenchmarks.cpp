// The OpenIGTLink server's costs: the viewer's main thread handing a drawn frame over (against
// the 1.5 MB copy it avoids), and the server thread's time per frame per client (against a
// plain send of the same message on a local socket), each pair in one run.
#include "server/FrameServing.h"
#include "server/IgtlServer.h"
#include "scanner/Scanner.h"
#include "display/Display.h"
#include "FloorRatio.h"
#include "support/Loopback.h"

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Reads a socket to its end, counting the bytes.
class Drain {
 public:
  explicit Drain(int fd) : m_Fd(fd), m_Thread([this] {
    std::vector<unsigned char> buffer(1 << 16);
    for (ssize_t got; (got = recv(m_Fd, buffer.data(), buffer.size(), 0)) > 0;) m_Bytes += got;
  }) {}
  ~Drain() {
    shutdown(m_Fd, SHUT_RDWR);
    m_Thread.join();
    close(m_Fd);
  }
  long Bytes() const { return m_Bytes.load(); }
  void WaitFor(long bytes) const {
    while (m_Bytes.load() < bytes) std::this_thread::yield();
  }

 private:
  int m_Fd;
  std::atomic<long> m_Bytes{0};
  std::thread m_Thread;
};

double Median(std::vector<double> samples) {
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  return samples[samples.size() / 2];
}

double ThreadCpuMicroseconds() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec * 1e6 + now.tv_nsec / 1e3;
}

// The main thread's part per drawn frame (frame taken, before the paint, after the upload:
// hand-over, mark and state), with the server running and one client reading; floor: copying
// the display buffer once.
void BM_ServePublishVsFrameCopy(benchmark::State& state) {
  const int port = loopback::FreePort();
  setenv("QUILLON_IGTL_SERVE_PORT", std::to_string(port).c_str(), 1);
  std::vector<unsigned char> buffer(kDisplayBufferBytes, 90), copy(kDisplayBufferBytes);
  unsigned char* const savedDisplay = displayBuffer;
  unsigned char* const savedHost = controlHost.m_DisplayBuffer;
  displayBuffer = controlHost.m_DisplayBuffer = buffer.data();
  StartFrameServing();
  {
    Drain reader(loopback::Connect(port));
    FloorRatio ratio;
    for (auto _ : state) {
      ratio.Work([&] {
        ServeFrameTaken("12:00:00.000");
        ServeBeforePaint();
        ServeAfterUpload();
      });
      ratio.Floor([&] {
        std::memcpy(copy.data(), displayBuffer, kDisplayBufferBytes);
        benchmark::DoNotOptimize(copy.data());
      });
    }
    ratio.Report(state);
  }
  StopFrameServing();
  displayBuffer = savedDisplay;
  controlHost.m_DisplayBuffer = savedHost;
  unsetenv("QUILLON_IGTL_SERVE_PORT");
}
BENCHMARK(BM_ServePublishVsFrameCopy)->Unit(benchmark::kMicrosecond)->Iterations(300);

// The server thread's CPU time per frame (building the IMAGE once, sending it to every client)
// divided by the clients, against one thread sending the same message on a local socket.
void BM_ServerPerClientVsSend(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  IgtlServer server(nullptr);
  IgtlServer::Options options;
  std::string error;
  if (!server.Start(options, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::vector<std::unique_ptr<Drain>> readers;
  for (int k = 0; k < clients; ++k) readers.emplace_back(new Drain(loopback::Connect(server.Port())));
  std::vector<unsigned char> frame(served::kFrameBytes);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<unsigned char>(i * 31 / 7);
  const size_t messageBytes = served::ImageMessage("Quillon", 0, frame.data(), nullptr, 0, {})->size();
  // The floor's socket pair over the loopback interface.
  const int port = loopback::FreePort();
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(listener, 1);
  const int sender = loopback::Connect(port);
  Drain floorReader(accept(listener, nullptr, nullptr));
  const std::vector<unsigned char> message(messageBytes, 7);

  // Everyone past the STATUS sent on connecting.
  std::vector<long> expected(clients, 0);
  for (int k = 0; k < clients; ++k) {
    while (readers[k]->Bytes() == 0) std::this_thread::yield();
    expected[k] = readers[k]->Bytes();
  }
  std::vector<double> work, floor;
  std::atomic<int> hold{0};
  long floorExpected = 0;
  for (auto _ : state) {
    hold = 1;
    IgtlServer::Frame handed;
    handed.complemented = frame.data();
    handed.hold = &hold;
    const double before = server.ThreadCpuSeconds();
    server.PublishFrame(handed);
    for (int k = 0; k < clients; ++k) readers[k]->WaitFor(expected[k] += static_cast<long>(messageBytes));
    work.push_back((server.ThreadCpuSeconds() - before) * 1e6 / clients);

    const double start = ThreadCpuMicroseconds();
    for (size_t sent = 0; sent < message.size();) {
      const ssize_t put = send(sender, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
      if (put <= 0) break;
      sent += static_cast<size_t>(put);
    }
    floor.push_back(ThreadCpuMicroseconds() - start);
    floorReader.WaitFor(floorExpected += static_cast<long>(message.size()));
  }
  close(sender);
  close(listener);
  state.counters["server_cpu_us_per_client"] = Median(work);
  state.counters["send_cpu_us"] = Median(floor);
  state.counters["ratio"] = Median(work) / Median(floor);
  server.Stop();
}
BENCHMARK(BM_ServerPerClientVsSend)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(60);

}  // namespace
