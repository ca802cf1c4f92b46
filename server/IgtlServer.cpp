/*
 * Serves IMAGE, POINT and STATUS messages to TCP clients from one thread that multiplexes all of
 * them with poll. Other threads leave the newest frame, point or state in pending members under
 * m_Mutex and write to an eventfd; the server thread takes them, builds what is needed and puts it
 * into per-client slots, which non-blocking sends then empty. Queries read from a client are
 * answered through its own reply queue. The client list changes only under the mutex while the
 * thread runs, so publishers and the counters can walk it from other threads. Start must succeed
 * before anything is published.
 */
#include "server/IgtlServer.h"

#include "sources/openigtlink/IgtlWire.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>

namespace {

using Clock = std::chrono::steady_clock;

// Query bodies are read (and their CRC checked) up to this size; larger bodies are read past.
constexpr uint64_t kKeptBodyBytes = 4096;
// Answers waiting for one client beyond this: the oldest goes.
constexpr size_t kMaxReplies = 8;

std::string PeerName(const sockaddr_storage& address) {
  char host[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (address.ss_family == AF_INET) {
    const sockaddr_in* a = reinterpret_cast<const sockaddr_in*>(&address);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const sockaddr_in6* a = reinterpret_cast<const sockaddr_in6*>(&address);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
    return std::string("[") + host + "]:" + std::to_string(port);
  }
  return std::string(host) + ":" + std::to_string(port);
}

// Wall-clock time, for the stamps inside messages. Stall timing uses the steady Clock instead, so
// a change of the system time cannot drop clients.
uint64_t Now() {
  return served::Timestamp(std::chrono::system_clock::now());
}

}  // namespace

// One connection's state, owned by m_Clients and deleted in Drop or Stop. Only the server thread
// touches it, apart from peer and the three atomics, which PublishFrame and GetCounts read or add
// to on their callers' threads under m_Mutex.
struct IgtlServer::Client {
  int fd = -1;
  std::string peer;
  // Reading: the header being gathered, then the body (kept or read past).
  unsigned char header[igtlwire::kHeaderBytes];
  // Survives between reads, since TCP may deliver a header in pieces.
  size_t headerFill = 0;
  igtlwire::MessageHeader message;
  bool inBody = false;
  uint64_t bodyLeft = 0;
  bool keepBody = false;
  std::vector<unsigned char> body;
  // Writing: the message under way, then answers, STATUS, POINT and IMAGE, in that order.
  served::Message sending;
  size_t sent = 0;
  bool sendingImage = false;
  std::deque<served::Message> replies;
  served::Message status, point, image;
  std::atomic<bool> streaming{true};
  bool version2 = false;  // it has sent a header-version-2 message
  Clock::time_point progress;  // last byte taken, or when output became pending
  std::atomic<long> imagesSent{0};
  std::atomic<long> imagesDropped{0};

  bool HasOutput() const { return sending || !replies.empty() || status || point || image; }
  // Before anything is queued: an idle client's stall clock starts now.
  void WillQueue(Clock::time_point now) {
    // Call it before filling a slot: afterwards HasOutput is already true and the clock would keep
    // its old value, so a client idle for longer than the stall time would be dropped at once.
    // With output already pending the clock is left alone, so new frames cannot keep a stuck
    // client alive.
    if (!HasOutput()) progress = now;
  }
};

IgtlServer::IgtlServer(LineSink sink) : m_Sink(std::move(sink)) {}

IgtlServer::~IgtlServer() {
  Stop();
}

// Everything the thread reads is set before the thread is created, so it needs no lock for
// options, descriptors or the first status. On failure no descriptor stays open.
bool IgtlServer::Start(const Options& options, std::string* error) {
  m_Options = options;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(options.port);
  const int lookup = getaddrinfo(options.host.empty() ? nullptr : options.host.c_str(), port.c_str(), &hints, &found);
  if (lookup != 0) {
    *error = std::string("cannot resolve ") + options.host + ": " + gai_strerror(lookup);
    return false;
  }
  std::string reason = "no address";
  // A name can resolve to several addresses; the first that can be bound and listened on wins. If
  // none can, the reason reported is that of the last one tried.
  for (addrinfo* a = found; a && m_Listen < 0; a = a->ai_next) {
    // Non-blocking matters for the listening socket too: Accept calls accept4 until it fails,
    // which would otherwise hang the whole thread.
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      reason = std::strerror(errno);
      continue;
    }
    const int on = 1;
    // Allows a restart on the same port while connections of the previous run are still in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, 16) != 0) {
      reason = std::strerror(errno);
      close(fd);
      continue;
    }
    m_Listen = fd;
  }
  freeaddrinfo(found);
  if (m_Listen < 0) {
    *error = "cannot listen on " + options.host + ":" + port + ": " + reason;
    return false;
  }
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  // Asks for the port really bound: with options.port 0 the system picks one, and Port() has to
  // report that one.
  getsockname(m_Listen, reinterpret_cast<sockaddr*>(&bound), &length);
  m_Port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  m_Wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (m_Wake < 0) {
    *error = std::string("cannot make the wake-up descriptor: ") + std::strerror(errno);
    close(m_Listen);
    m_Listen = -1;
    return false;
  }
  // Built before the thread runs, so even the first client accepted has a STATUS to receive.
  m_Status = served::StatusMessage(m_Options.device, Now(), served::StreamState::Waiting);
  m_Stop = false;
  m_Thread = std::thread([this] { Run(); });
  return true;
}

void IgtlServer::Stop() {
  if (!m_Thread.joinable()) return;
  // Set before Wake, so the thread finds it true when poll returns. The eventfd keeps its count,
  // so the wake-up also works if the thread is not in poll at that moment.
  m_Stop = true;
  Wake();
  m_Thread.join();
  for (Client* client : m_Clients) {
    close(client->fd);
    delete client;
  }
  m_Clients.clear();
  std::lock_guard<std::mutex> lock(m_Mutex);
  // A frame published but never taken still holds its caller's buffer; setting the count to 0
  // gives it back.
  if (m_FramePending && m_Frame.hold) m_Frame.hold->store(0, std::memory_order_release);
  m_FramePending = false;
  close(m_Listen);
  close(m_Wake);
  m_Listen = m_Wake = -1;
}

void IgtlServer::Wake() {
  const uint64_t one = 1;
  // A full counter already wakes the thread.
  if (write(m_Wake, &one, sizeof one) < 0) return;
}

// Copies pointers, not pixels: the buffer and the patches must stay valid and unchanged until the
// hold count reaches 0. That happens once the IMAGE is built, or when the frame is replaced, found
// without clients or left over at Stop.
void IgtlServer::PublishFrame(const Frame& frame) {
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_FramePending) {
      // Never built: every streaming client misses it.
      if (m_Frame.hold) m_Frame.hold->store(0, std::memory_order_release);
      for (Client* client : m_Clients)
        if (client->streaming) client->imagesDropped.fetch_add(1, std::memory_order_relaxed);
    }
    m_Frame = frame;
    m_FramePending = true;
  }
  Wake();
}

void IgtlServer::PublishPoint(const served::Message& point) {
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_PendingPoint = point;
  }
  Wake();
}

// Only the state is handed over; the message and its time stamp are made on the server thread. Of
// several states published before it wakes, the last one is sent.
void IgtlServer::PublishStatus(served::StreamState state) {
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_StatusPending = true;
    m_PendingState = state;
  }
  Wake();
}

// Drop moves a client's totals into the gone counts under this same lock, so a client is seen
// either as connected or as gone, not as both.
IgtlServer::Counts IgtlServer::GetCounts() {
  std::lock_guard<std::mutex> lock(m_Mutex);
  Counts counts = m_Counts;
  for (const Client* client : m_Clients)
    counts.connected.push_back({client->peer, client->imagesSent.load(std::memory_order_relaxed),
                                client->imagesDropped.load(std::memory_order_relaxed)});
  return counts;
}

double IgtlServer::ThreadCpuSeconds() {
  clockid_t clock;
  timespec used{};
  if (!m_Thread.joinable() || pthread_getcpuclockid(m_Thread.native_handle(), &clock) != 0 || clock_gettime(clock, &used) != 0)
    return 0;
  return used.tv_sec + used.tv_nsec / 1e9;
}

// Called without m_Mutex held, so the sink may itself call GetCounts.
void IgtlServer::Say(const std::string& line) {
  if (m_Sink) m_Sink("OpenIGTLink server: " + line);
}

// The version 2 form is made for the first client that needs it and reused for the rest. The
// caller must reset that cache whenever the version 1 message changes, or version 2 clients would
// get the previous content.
const served::Message& IgtlServer::ForClient(const Client& client, const served::Message& message,
                                             served::Message* version2) {
  if (!client.version2 || !message) return message;
  if (!*version2) *version2 = served::AsVersion2(message);
  return *version2;
}

void IgtlServer::TakePublished() {
  uint64_t count;
  // Empties the counter before the pending members are taken. Something published after this point
  // signals again and causes another turn; draining afterwards could swallow that signal.
  while (read(m_Wake, &count, sizeof count) > 0) {
  }
  bool haveFrame = false, haveStatus = false;
  Frame frame;
  served::Message point;
  served::StreamState state = served::StreamState::Waiting;
  {
    // Only copies and swaps happen under the lock; building the IMAGE comes after it, so a
    // publishing thread does not wait for that work.
    std::lock_guard<std::mutex> lock(m_Mutex);
    haveFrame = m_FramePending;
    frame = m_Frame;
    m_FramePending = false;
    // The swap leaves the pending point empty, so each published point is taken once.
    point.swap(m_PendingPoint);
    haveStatus = m_StatusPending;
    state = m_PendingState;
    m_StatusPending = false;
  }
  const Clock::time_point now = Clock::now();
  if (haveFrame && m_Clients.empty()) {
    // Nobody to send it to: not built (the next frame serves a client that comes).
    frame.hold->store(0, std::memory_order_release);
  } else if (haveFrame) {
    m_Image = served::ImageMessage(m_Options.device, frame.timestamp, frame.complemented, frame.patches, frame.patchCount,
                                   frame.spacing);
    m_Image2.reset();
    // Has to follow ImageMessage, which reads the pixels and patches: at 0 the caller may
    // overwrite them. Release order makes those reads finish first.
    frame.hold->store(0, std::memory_order_release);
    m_ImagesBuilt.fetch_add(1, std::memory_order_relaxed);
    for (Client* client : m_Clients) {
      if (!client->streaming) continue;
      // The slot still holds an image whose sending has not begun. One partly sent has already
      // moved to client->sending, so it is finished and not counted here.
      if (client->image) client->imagesDropped.fetch_add(1, std::memory_order_relaxed);
      client->WillQueue(now);
      client->image = ForClient(*client, m_Image, &m_Image2);
    }
  }
  if (point) {
    m_Point = point;
    m_Point2.reset();
    // Points, like states, go to every client, including those that stopped the image stream.
    for (Client* client : m_Clients) {
      client->WillQueue(now);
      client->point = ForClient(*client, m_Point, &m_Point2);
    }
  }
  if (haveStatus) {
    m_Status = served::StatusMessage(m_Options.device, Now(), state);
    m_Status2.reset();
    for (Client* client : m_Clients) {
      client->WillQueue(now);
      client->status = ForClient(*client, m_Status, &m_Status2);
    }
  }
}

void IgtlServer::Accept() {
  for (;;) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int fd = accept4(m_Listen, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // nothing more waiting (or a connection that went away meanwhile)
    const std::string peer = PeerName(address);
    // Accepting and then closing tells the peer at once; left in the backlog it would appear
    // connected and wait.
    if (static_cast<int>(m_Clients.size()) >= m_Options.maxClients) {
      close(fd);
      {
        std::lock_guard<std::mutex> lock(m_Mutex);
        ++m_Counts.refused;
      }
      Say("client " + peer + " refused: " + std::to_string(m_Options.maxClients) + " clients already connected");
      continue;
    }
    const int on = 1;
    // Turns Nagle's algorithm off, so small messages such as STATUS or POINT are not held back
    // waiting for acknowledgements.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    Client* client = new Client;
    client->fd = fd;
    client->peer = peer;
    client->progress = Clock::now();
    // A new client gets the current state and, if there is one, the mark straight away. Its first
    // image comes with the next frame built, or earlier if it asks with GET_IMAGE.
    client->status = m_Status;
    if (served::PointHasElement(m_Point)) client->point = m_Point;  // the mark as it stands
    {
      std::lock_guard<std::mutex> lock(m_Mutex);
      m_Clients.push_back(client);
    }
    Say("client " + peer + " connected (" + std::to_string(m_Clients.size()) + " of " +
        std::to_string(m_Options.maxClients) + ")");
  }
}

bool IgtlServer::Answer(Client& client, const std::string& type, const std::string& device) {
  const Clock::time_point now = Clock::now();
  const auto reply = [&](const served::Message& message) {
    client.WillQueue(now);
    // With 8 answers waiting, a ninth removes the oldest. An answer already being sent is outside
    // this queue and is not cut short.
    if (client.replies.size() >= kMaxReplies) client.replies.pop_front();
    client.replies.push_back(client.version2 ? served::AsVersion2(message) : message);
  };
  const bool ours = device.empty() || device == m_Options.device || device == m_Options.pointDevice;
  // ReadFrom passes on only types starting with GET_, STT_ or STP_, so there are at least four
  // characters to strip: "GET_IMAGE" becomes "IMAGE".
  const std::string suffix = type.substr(4);
  const auto newestOrEmpty = [&](const served::Message& newest) {
    reply(ours && newest ? newest : served::EmptyMessage(served::QueriedType(suffix), device, Now()));
  };
  if (type == "GET_IMAGE") {
    newestOrEmpty(m_Image);
  } else if (type == "GET_POINT") {
    newestOrEmpty(m_Point);
  } else if (type == "GET_STATUS") {
    newestOrEmpty(m_Status);
  } else if (type == "GET_CAPABIL") {
    static const std::vector<std::string> kTypes = {"IMAGE",      "POINT",     "STATUS",    "GET_IMAGE",
                                                    "GET_POINT",  "GET_STATUS", "GET_CAPABIL", "STT_IMAGE",
                                                    "STP_IMAGE"};
    // Answered whatever device is named. This and the cases above must stay ahead of the general
    // GET_ branch, which would give them an empty body.
    reply(served::CapabilityMessage(device, Now(), kTypes));
  } else if (type.compare(0, 4, "GET_") == 0) {
    reply(served::EmptyMessage(served::QueriedType(suffix), device, Now()));
  } else if (type == "STT_IMAGE" || type == "STP_IMAGE") {
    client.streaming = type == "STT_IMAGE";
    // Removes an image waiting in the slot without counting it as dropped. One already under way
    // is still sent to its end, since stopping midway would break the message framing.
    if (!client.streaming && client.image) client.image.reset();
    reply(served::ReadyToSendMessage("IMAGE", device, Now(), true));
  } else if (type.compare(0, 4, "STT_") == 0 || type.compare(0, 4, "STP_") == 0) {
    reply(served::ReadyToSendMessage(suffix, device, Now(), false));
  }
  return true;
}

bool IgtlServer::ReadFrom(Client& client, std::string* reason) {
  unsigned char buffer[65536];
  // At most 16 reads of 64 KiB, 1 MiB a turn, so one busy client cannot keep the thread from the
  // others. What is left makes the next poll return at once.
  for (int reads = 0; reads < 16; ++reads) {
    const ssize_t got = recv(client.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got == 0) {
      *reason = "closed by the client";
      return false;
    }
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
      *reason = std::string("connection error: ") + std::strerror(errno);
      return false;
    }
    const unsigned char* p = buffer;
    size_t left = static_cast<size_t>(got);
    // One read may hold several messages or a fragment of one. Each pass completes at most one
    // header and goes straight on to its body, so a message with body size 0 is handled even when
    // no bytes follow.
    while (left > 0) {
      if (!client.inBody) {
        const size_t take = std::min(left, igtlwire::kHeaderBytes - client.headerFill);
        std::memcpy(client.header + client.headerFill, p, take);
        client.headerFill += take;
        p += take;
        left -= take;
        if (client.headerFill < igtlwire::kHeaderBytes) break;
        client.headerFill = 0;
        if (!igtlwire::ParseHeader(client.header, &client.message)) {
          *reason = "unreadable message header";
          return false;
        }
        // Set before the body is handled, so the answer to this very message is already in version
        // 2.
        if (client.message.version == 2 && !client.version2) {
          client.version2 = true;
          Say("client " + client.peer + " speaks header version 2 (its " + client.message.type +
              "): served in version 2 from now on");
        }
        const std::string& type = client.message.type;
        const bool query = type.compare(0, 4, "GET_") == 0 || type.compare(0, 4, "STT_") == 0 ||
                           type.compare(0, 4, "STP_") == 0;
        // A query with a 5000-byte body exceeds the 4096 limit: its bytes are counted off to find
        // the next header, but it gets no answer. The same goes for types that are not queries.
        client.keepBody = query && client.message.bodySize <= kKeptBodyBytes;
        client.body.clear();
        client.bodyLeft = client.message.bodySize;
        client.inBody = true;
      }
      const size_t take = static_cast<size_t>(std::min<uint64_t>(left, client.bodyLeft));
      if (client.keepBody) client.body.insert(client.body.end(), p, p + take);
      p += take;
      left -= take;
      client.bodyLeft -= take;
      if (client.bodyLeft > 0) break;
      client.inBody = false;
      // A query whose checksum does not match is ignored; the connection goes on, because the
      // header's size still shows where the next message starts.
      if (client.keepBody && igtlwire::Crc64(client.body.data(), client.body.size()) == client.message.crc)
        Answer(client, client.message.type, client.message.deviceName);
      client.body.clear();
      client.body.shrink_to_fit();
    }
  }
  return true;
}

bool IgtlServer::WriteTo(Client& client, Clock::time_point now) {
  for (;;) {
    // A new message is chosen only when the previous one is complete, so messages never interleave
    // on the stream. Images come last, being the ones that a newer frame replaces.
    if (!client.sending) {
      client.sendingImage = false;
      if (!client.replies.empty()) {
        client.sending = client.replies.front();
        client.replies.pop_front();
      } else if (client.status) {
        client.sending.swap(client.status);
      } else if (client.point) {
        client.sending.swap(client.point);
      } else if (client.image) {
        client.sending.swap(client.image);
        client.sendingImage = true;
      } else {
        return true;
      }
      client.sent = 0;
    }
    const served::Bytes& bytes = *client.sending;
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it SIGPIPE
    // would by default end the whole viewer.
    const ssize_t put = send(client.fd, bytes.data() + client.sent, bytes.size() - client.sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    // A full socket buffer is not a failure: the rest follows on a later turn from client.sent.
    // For real errors, errno must reach Run untouched, which puts it in the reason.
    if (put < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    // Any accepted byte restarts the stall clock, so a slow client that keeps taking data stays
    // connected.
    client.progress = now;
    client.sent += static_cast<size_t>(put);
    if (client.sent < bytes.size()) continue;
    if (client.sendingImage) client.imagesSent.fetch_add(1, std::memory_order_relaxed);
    client.sending.reset();
  }
}

void IgtlServer::Drop(size_t index, const std::string& reason) {
  Client* client = m_Clients[index];
  close(client->fd);
  const long sent = client->imagesSent.load(), dropped = client->imagesDropped.load();
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Clients.erase(m_Clients.begin() + static_cast<std::ptrdiff_t>(index));
    ++m_Counts.goneClients;
    m_Counts.goneSent += sent;
    m_Counts.goneDropped += dropped;
  }
  Say("client " + client->peer + " disconnected (" + reason + "): " + std::to_string(sent) + " images sent, " +
      std::to_string(dropped) + " dropped");
  // Comes after the erase under the lock: other threads reach a client only through the list while
  // holding that lock, so none can still be using it.
  delete client;
}

void IgtlServer::Run() {
  const auto stall = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(m_Options.stallSeconds));
  std::vector<pollfd> fds;
  while (!m_Stop.load()) {
    Clock::time_point now = Clock::now();
    fds.assign(2, pollfd{});
    fds[0] = {m_Wake, POLLIN, 0};
    fds[1] = {m_Listen, POLLIN, 0};
    int timeout = 1000;
    for (Client* client : m_Clients) {
      const bool output = client->HasOutput();
      fds.push_back({client->fd, static_cast<short>(POLLIN | (output ? POLLOUT : 0)), 0});
      if (output) {
        // Wakes in time for the nearest stall deadline. With a 5 s limit and the last progress 4.7
        // s ago, left is 300 and the timeout 301 ms; the extra millisecond covers the truncation,
        // as the check below needs more than the full limit. An overdue client gives 0.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(client->progress + stall - now).count();
        timeout = static_cast<int>(std::max<long long>(0, std::min<long long>(timeout, left + 1)));
      }
    }
    if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
    if (m_Stop.load()) break;
    if (fds[0].revents) TakePublished();
    // Taken again because poll may have slept for up to a second.
    now = Clock::now();
    // Clients first (the list's order matches fds from 2 on), then new connections.
    for (size_t i = m_Clients.size(); i-- > 0;) {
      Client& client = *m_Clients[i];
      const short events = fds[2 + i].revents;
      std::string reason;
      if ((events & (POLLIN | POLLHUP | POLLERR)) && !ReadFrom(client, &reason)) {
        Drop(i, reason);
        continue;
      }
      // Tried without looking at POLLOUT, so anything just queued by TakePublished or an answer
      // goes out in the same turn.
      if (client.HasOutput() && !WriteTo(client, now)) {
        Drop(i, std::string("connection error: ") + std::strerror(errno));
        continue;
      }
      if (client.HasOutput() && now - client.progress > stall) {
        char seconds[32];
        snprintf(seconds, sizeof seconds, "%g", m_Options.stallSeconds);
        Drop(i, std::string("stalled: nothing taken for ") + seconds + " s");
      }
    }
    // Last, because accepted clients are appended to the list and have no entry in fds until the
    // next turn.
    if (fds[1].revents & POLLIN) Accept();
  }
}
