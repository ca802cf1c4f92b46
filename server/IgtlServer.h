// The OpenIGTLink server: a thread of its own that accepts up to a fixed number of clients and
// sends each the newest IMAGE, POINT and STATUS messages, never waiting on any of them.
//
// Per client, one slot per message type holds the newest message not yet started; a newer one
// replaces it (an IMAGE replaced unsent counts as dropped for that client only). A message being
// sent is finished before the next starts. A client with something to send that takes no byte
// for the stall time is dropped. Queries: GET_IMAGE, GET_POINT and GET_STATUS are answered with
// the newest message of that type, GET_CAPABIL with the types served; any other GET_, or one
// for a device not served or a message not yet made, with an empty body of the type asked;
// STT_IMAGE and STP_IMAGE start and stop the image stream to that client (it streams from the
// start) and are answered with RTS_IMAGE; STT_ / STP_ of other types get RTS_<type> with status
// 1; every answer carries the query's device name. A client that has sent a header-version-2
// message (3D Slicer's STATUS on connecting) gets version 2 from then on, the others version 1.
// Everything else a client sends is read past and ignored; a header that cannot be framed
// (garbage) ends its connection.
//
// The frame: the caller hands over a pointer to its frame buffer and a hold count that it set to
// 1; the server builds the IMAGE from it on its own thread and then sets the count to 0 (release
// order). A frame handed over while the previous one is not yet taken replaces it.
#pragma once

#include "server/ServedMessages.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class IgtlServer {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    int port = 0;  // 0: any free port (see Port)
    std::string device = "Quillon";
    std::string pointDevice = "QuillonVessel";
    double stallSeconds = 5;
    int maxClients = 8;
  };
  // One line about a client (connected, refused, disconnected); called on the server thread.
  typedef std::function<void(const std::string&)> LineSink;

  struct Frame {
    const unsigned char* complemented = nullptr;  // kFrameBytes
    std::atomic<int>* hold = nullptr;
    const served::Patch* patches = nullptr;
    size_t patchCount = 0;
    served::Spacing spacing;
    uint64_t timestamp = 0;
  };

  struct ClientCounts {
    std::string peer;
    long sent = 0;     // IMAGE messages sent whole
    long dropped = 0;  // IMAGE messages replaced before they were started
  };
  struct Counts {
    std::vector<ClientCounts> connected;
    long goneClients = 0, goneSent = 0, goneDropped = 0;  // of clients that have left
    long refused = 0;
  };

  explicit IgtlServer(LineSink sink);
  ~IgtlServer();
  IgtlServer(const IgtlServer&) = delete;
  IgtlServer& operator=(const IgtlServer&) = delete;

  // Listens and starts the thread; false with the reason when the address cannot be bound.
  bool Start(const Options& options, std::string* error);
  // Ends the thread and every connection; also run by the destructor.
  void Stop();
  int Port() const { return m_Port; }

  // From any thread, never blocking on a client.
  void PublishFrame(const Frame& frame);
  void PublishPoint(const served::Message& point);
  void PublishStatus(served::StreamState state);

  Counts GetCounts();
  // CPU time the server's thread has used, seconds (for measurements).
  double ThreadCpuSeconds();
  // Frames the server built into IMAGE messages so far (none while no client is connected).
  long ImagesBuilt() const { return m_ImagesBuilt.load(std::memory_order_relaxed); }

 private:
  struct Client;
  void Run();
  void Wake();
  void TakePublished();
  void Accept();
  bool ReadFrom(Client& client, std::string* reason);
  bool Answer(Client& client, const std::string& type, const std::string& device);
  bool WriteTo(Client& client, std::chrono::steady_clock::time_point now);
  void Drop(size_t index, const std::string& reason);
  void Say(const std::string& line);

  LineSink m_Sink;
  Options m_Options;
  int m_Listen = -1;
  int m_Wake = -1;
  int m_Port = 0;
  std::thread m_Thread;
  std::atomic<bool> m_Stop{false};
  std::atomic<long> m_ImagesBuilt{0};

  std::mutex m_Mutex;  // guards the hand-over below and m_Counts
  bool m_FramePending = false;
  Frame m_Frame;
  served::Message m_PendingPoint;
  bool m_StatusPending = false;
  served::StreamState m_PendingState = served::StreamState::Waiting;
  Counts m_Counts;

  // Server thread only.
  std::vector<Client*> m_Clients;
  served::Message m_Image, m_Point, m_Status;
  served::Message m_Image2, m_Point2, m_Status2;  // the same in header version 2, made when asked for
  const served::Message& ForClient(const Client& client, const served::Message& message, served::Message* version2);
};
