// A small OpenIGTLink image sender built on Debian's OpenIGTLink library: the independent peer
// of the viewer's OpenIGTLink source in the tests. It listens, accepts one client, sends a
// number of IMAGE messages of a known pattern at a rate, then keeps the connection open until
// it is ended (or, with --vanish, on SIGUSR1 resets the connection and ends as a crashed
// sender would, leaving its port free at once; a SIGUSR1 while frames are still being sent
// ends the sending there).
//
//   quillon_igtl_sender [--port P] [--width W] [--height H] [--components 1|3] [--frames N]
//                       [--rate FPS] [--device NAME] [--disc ROW,COLUMN,RADIUS] [--spacing MM]
//                       [--last-disc ROW,COLUMN,RADIUS] [--timestamp SECONDS] [--vanish]
//
// Pattern: a gray background (value 150 with a fixed ripple across the rows), and a disc that
// is dark (value 20) in a gray image and red (230, 40, 40) in an RGB image; the last frame may
// put it elsewhere, so a receiver can tell that every frame arrived. Prints
// "listening on <port>" when ready, "connected" and "sent <N>" on the console.
#include <igtlImageMessage.h>
#include <igtlServerSocket.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

struct Options {
  int port = 0;
  int width = 820, height = 616, components = 1;
  long frames = 100;
  double rate = 30;
  std::string device = "Image";
  int discRow = 308, discColumn = 410, discRadius = 60;
  int lastRow = -1, lastColumn = -1, lastRadius = -1;  // -1: the last frame is like the others
  double spacing = 0.12;
  double timestamp = 0;  // 0: left unset, as the library's example server does
  bool vanish = false;
};

bool Parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--vanish") {
      o->vanish = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    if (name == "--port") o->port = atoi(value);
    else if (name == "--width") o->width = atoi(value);
    else if (name == "--height") o->height = atoi(value);
    else if (name == "--components") o->components = atoi(value);
    else if (name == "--frames") o->frames = atol(value);
    else if (name == "--rate") o->rate = atof(value);
    else if (name == "--device") o->device = value;
    else if (name == "--spacing") o->spacing = atof(value);
    else if (name == "--timestamp") o->timestamp = atof(value);
    else if (name == "--disc") {
      if (sscanf(value, "%d,%d,%d", &o->discRow, &o->discColumn, &o->discRadius) != 3) return false;
    } else if (name == "--last-disc") {
      if (sscanf(value, "%d,%d,%d", &o->lastRow, &o->lastColumn, &o->lastRadius) != 3) return false;
    } else return false;
  }
  return o->width > 0 && o->height > 0 && (o->components == 1 || o->components == 3);
}

void Fill(const Options& o, unsigned char* pixels) {
  for (int r = 0; r < o.height; ++r)
    for (int c = 0; c < o.width; ++c) {
      unsigned char* p = pixels + (static_cast<size_t>(r) * o.width + c) * o.components;
      const int dr = r - o.discRow, dc = c - o.discColumn;
      const bool disc = dr * dr + dc * dc <= o.discRadius * o.discRadius;
      const unsigned char background = static_cast<unsigned char>(150 + (r % 16) - 8);
      if (o.components == 1) {
        p[0] = disc ? 20 : background;
      } else if (disc) {
        p[0] = 230, p[1] = 40, p[2] = 40;
      } else {
        p[0] = p[1] = p[2] = background;
      }
    }
}

// The library keeps a socket's descriptor to itself; a member pointer taken in a derived class
// reaches it.
struct SocketDescriptor : igtl::Socket {
  static int Of(igtl::Socket* socket) { return socket->*(&SocketDescriptor::m_SocketDescriptor); }
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!Parse(argc, argv, &o)) {
    fprintf(stderr, "usage: see the head of IgtlSender.cpp\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  sigset_t vanishSignal;
  sigemptyset(&vanishSignal);
  sigaddset(&vanishSignal, SIGUSR1);
  sigprocmask(SIG_BLOCK, &vanishSignal, nullptr);
  igtl::ServerSocket::Pointer server = igtl::ServerSocket::New();
  if (server->CreateServer(o.port) < 0) {
    fprintf(stderr, "cannot listen on port %d\n", o.port);
    return 1;
  }
  printf("listening on %d\n", server->GetServerPort());
  fflush(stdout);

  igtl::ClientSocket::Pointer client;
  while (!client) client = server->WaitForConnection(1000);
  server->CloseSocket();  // one client only: later connection attempts are refused
  printf("connected\n");
  fflush(stdout);

  igtl::ImageMessage::Pointer message = igtl::ImageMessage::New();
  message->SetDimensions(o.width, o.height, 1);
  message->SetSpacing(static_cast<float>(o.spacing), static_cast<float>(o.spacing), 1.0f);
  message->SetScalarTypeToUint8();
  message->SetNumComponents(o.components);
  message->SetDeviceName(o.device.c_str());
  // Set even when 0: the library does not initialise it.
  const double whole = static_cast<double>(static_cast<unsigned int>(o.timestamp));
  message->SetTimeStamp(static_cast<unsigned int>(whole), static_cast<unsigned int>((o.timestamp - whole) * 4294967296.0));
  message->AllocateScalars();
  Fill(o, static_cast<unsigned char*>(message->GetScalarPointer()));
  message->Pack();

  const auto period = std::chrono::duration<double>(o.rate > 0 ? 1.0 / o.rate : 0.0);
  auto due = std::chrono::steady_clock::now();
  long sent = 0;
  bool vanishNow = false;
  const timespec noWait{0, 0};
  for (; sent < o.frames; ++sent) {
    if (o.vanish && sigtimedwait(&vanishSignal, nullptr, &noWait) == SIGUSR1) {
      vanishNow = true;
      break;
    }
    if (sent == o.frames - 1 && o.lastRadius >= 0) {
      Options last = o;
      last.discRow = o.lastRow, last.discColumn = o.lastColumn, last.discRadius = o.lastRadius;
      Fill(last, static_cast<unsigned char*>(message->GetScalarPointer()));
      message->Pack();
    }
    if (client->Send(message->GetPackPointer(), message->GetPackSize()) == 0) break;
    due += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
    std::this_thread::sleep_until(due);
  }
  printf("sent %ld\n", sent);
  fflush(stdout);
  if (o.vanish) {
    int signal = 0;
    if (!vanishNow) sigwait(&vanishSignal, &signal);
    const linger reset{1, 0};
    setsockopt(SocketDescriptor::Of(client), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    _exit(0);  // the library's close would shut the connection down in order first
  }
  for (;;) pause();  // the connection stays open until the sender is ended
}
