// Storage to a PACS over the DICOM network: the peer and our AE title come from settings only
// (QUILLON_PACS=AET@host:port, QUILLON_AET), never from a file or a peer. Closed instances wait
// in a queue on disk, "<run folder>/pacs-queue/<n>.pending" naming one instance each, sent in
// order by one thread with C-STORE and taken off the queue only when the PACS answered success
// or a warning; a PACS that is down is tried again with a growing wait. A queue left by a kill
// is sent by the next start. Nothing is deleted because it was stored.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

struct PacsPeer {
  std::string calledAe, host, callingAe;
  int port = 0;
  std::string Name() const { return calledAe + "@" + host + ":" + std::to_string(port); }
};

// An AE title DICOM allows: 1 to 16 characters of the default repertoire, no backslash or
// control character, not only spaces.
bool ValidAeTitle(const std::string& title);
// "AET@host:port" and the calling title; false with the reason.
bool ParsePeer(const std::string& text, const std::string& callingAe, PacsPeer* peer, std::string* reason);

// The words for a C-STORE response status ("success", "warning: coercion of data elements", ...).
std::string StoreStatusText(uint16_t status);
// Success (0000) or a warning (B000, B006, B007): the instance is in the archive.
bool StoreStatusKept(uint16_t status);

// One association and C-ECHO; "" when the peer answered success, else why not.
std::string EchoPeer(const PacsPeer& peer);
// One association and one C-STORE of file. True when a response came (*status, *sopInstance
// set), false with the reason when there was none (no connection, a refused association, no
// accepted presentation context, a file that does not read).
bool StoreFile(const PacsPeer& peer, const std::string& file, uint16_t* status, std::string* sopInstance,
               std::string* reason);

// The queue as the status line shows it.
struct PacsState {
  bool set = false;              // a queue runs this run
  size_t waiting = 0;            // instances on the queue
  std::string lastStored;        // "hh:mm:ss" of the last instance kept; "" none yet
  std::string unreachableSince;  // "hh:mm:ss" of the first failed try since the last store; "" none
};
// The running queue's state (any thread).
PacsState CurrentPacsState();

class PacsQueue {
 public:
  // say(record, console): a run log record, echoed on the console when console is set (any thread).
  PacsQueue(std::string folder, PacsPeer peer, std::function<void(const std::string&, bool)> say);
  ~PacsQueue();
  // Puts the instance at path (in the run folder) at the queue's end, unless it waits already.
  void Enqueue(const std::string& path);
  // The sender thread, from the queue as the disk holds it.
  void Start();
  // Ends the sender after the store under way; what waits stays on disk for the next start.
  void Stop();
  // Instances waiting (tests, the console line at the end).
  size_t Waiting() const;

 private:
  void Run();
  void Publish(const char* event);  // m_Mutex held
  std::string QueueFolder() const { return m_Folder + "/pacs-queue"; }
  std::string m_Folder;
  PacsPeer m_Peer;
  std::function<void(const std::string&, bool)> m_Say;
  mutable std::mutex m_Mutex;  // guards the queue folder's names and m_Stop
  std::condition_variable m_Wake;
  bool m_Stop = false;
  std::thread m_Thread;
};
