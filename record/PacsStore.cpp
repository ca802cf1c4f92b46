/*
 * Sends DICOM instances to a PACS from a queue kept as small files on disk. Enqueue writes an
 * entry naming an instance; the thread in Run takes the lowest-numbered entry, has StoreFile send
 * that instance over an association of its own, then unlinks the entry or waits and tries it
 * again. The folder itself is the queue, with no copy in memory, so what the disk holds at Start
 * is what gets sent. m_Mutex covers the folder and m_Stop and is let go while the network is in
 * use. Publish puts the outcome into a file-wide state under a second mutex, which
 * CurrentPacsState reads.
 */
#include "record/PacsStore.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dimse.h>
#include <dcmtk/dcmnet/diutil.h>
#include <dcmtk/oflog/oflog.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

namespace {

// Seconds a connection, an association answer or a response may take.
const int kNetworkTimeout = 30;

// Offered together in one presentation context, so the peer picks one of them. The count passed to
// ASC_addPresentationContext has to match the length of this array.
const char* kTransferSyntaxes[] = {UID_LittleEndianExplicitTransferSyntax, UID_LittleEndianImplicitTransferSyntax};

// The static's initialiser runs once per process, even when several threads arrive together; later
// calls do nothing. Both settings are global to DCMTK, so they also reach its other users in the
// process.
void QuietToolkit() {
  // Every failure is said here by name; the toolkit's own lines would say them twice.
  static const bool quiet = [] {
    OFLog::configure(OFLogger::FATAL_LOG_LEVEL);
    dcmConnectionTimeout.set(kNetworkTimeout);
    return true;
  }();
  (void)quiet;
}

// Four digits with leading zeros: 0 gives "0000", 0xB000 gives "B000". A 16-bit value needs no
// more than four.
std::string Hex(uint16_t status) {
  char text[8];
  snprintf(text, sizeof text, "%04X", status);
  return text;
}

// An open association with one presentation context for sopClass, or the reason there is none.
class Association {
 public:
  // A failure shows only as *reason and a false Open(), so callers test Open() before they use
  // Get() or Context(). An early return leaves the unset members null or 0, which the destructor
  // checks for.
  Association(const PacsPeer& peer, const char* sopClass, std::string* reason) {
    QuietToolkit();
    OFCondition result = ASC_initializeNetwork(NET_REQUESTOR, 0, kNetworkTimeout, &m_Network);
    if (result.bad()) {
      *reason = result.text();
      return;
    }
    T_ASC_Parameters* parameters = nullptr;
    ASC_createAssociationParameters(&parameters, ASC_DEFAULTMAXPDU);
    ASC_setAPTitles(parameters, peer.callingAe.c_str(), peer.calledAe.c_str(), nullptr);
    const std::string address = peer.host + ":" + std::to_string(peer.port);
    ASC_setPresentationAddresses(parameters, "localhost", address.c_str());
    ASC_addPresentationContext(parameters, 1, sopClass, kTransferSyntaxes, 2);
    result = ASC_requestAssociation(m_Network, parameters, &m_Association, nullptr, nullptr, DUL_BLOCK, kNetworkTimeout);
    if (result.bad()) {
      if (result == DUL_ASSOCIATIONREJECTED) {
        T_ASC_RejectParameters rejection;
        // The rejection is read out of the parameters, so this has to come before they are
        // destroyed. The toolkit's text spans several lines, joined below to keep the reason on
        // one.
        ASC_getRejectParameters(parameters, &rejection);
        OFString text;
        ASC_printRejectParameters(text, &rejection);
        std::string line = text.c_str();
        std::replace(line.begin(), line.end(), '\n', ' ');
        *reason = peer.Name() + " refused the association of " + peer.callingAe + " (" + line + ")";
      } else {
        *reason = peer.Name() + " cannot be reached: " + result.text();
      }
      // Once an association object exists it owns the parameters and ASC_destroyAssociation frees
      // them with it; freeing them here as well would free them twice.
      if (!m_Association) ASC_destroyAssociationParameters(&parameters);
      return;
    }
    // A peer can accept the association and still turn down the SOP class; the ID is then 0,
    // Open() is false and the destructor aborts.
    m_Context = ASC_findAcceptedPresentationContextID(m_Association, sopClass);
    if (m_Context == 0) *reason = peer.Name() + " accepted neither Explicit nor Implicit VR Little Endian for " + sopClass;
  }
  // An orderly release needs an accepted context and a call to EndNormally, made once a response
  // has come. Anything else is aborted, as the exchange did not finish. The association goes
  // before the network it was made on.
  ~Association() {
    if (m_Association) {
      if (m_Context != 0 && m_Released)
        ASC_releaseAssociation(m_Association);
      else
        ASC_abortAssociation(m_Association);
      ASC_destroyAssociation(&m_Association);
    }
    if (m_Network) ASC_dropNetwork(&m_Network);
  }
  bool Open() const { return m_Association && m_Context != 0; }
  T_ASC_Association* Get() { return m_Association; }
  T_ASC_PresentationContextID Context() const { return m_Context; }
  void EndNormally() { m_Released = true; }

 private:
  T_ASC_Network* m_Network = nullptr;
  T_ASC_Association* m_Association = nullptr;
  T_ASC_PresentationContextID m_Context = 0;
  bool m_Released = false;
};

// An entry is ten digits and ".pending", 18 characters in all; other names, such as Enqueue's
// ".adding", are passed over. The fixed width makes text order the number order:
// "0000000009.pending" sorts before "0000000010.pending". A folder that does not open gives an
// empty list.
std::vector<std::string> PendingNames(const std::string& folder) {
  std::vector<std::string> names;
  DIR* directory = opendir(folder.c_str());
  if (!directory) return names;
  while (const dirent* entry = readdir(directory)) {
    const std::string name = entry->d_name;
    if (name.size() == 18 && name.compare(10, 8, ".pending") == 0 &&
        std::all_of(name.begin(), name.begin() + 10, [](char c) { return c >= '0' && c <= '9'; }))
      names.push_back(name);
  }
  closedir(directory);
  std::sort(names.begin(), names.end());
  return names;
}

// A file that is missing or empty gives "", which Run takes as an entry without an instance.
std::string ReadLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string Clock() {
  const time_t now = time(nullptr);
  tm fields{};
  localtime_r(&now, &fields);
  char text[16];
  strftime(text, sizeof text, "%H:%M:%S", &fields);
  return text;
}

}  // namespace

bool ValidAeTitle(const std::string& title) {
  if (title.empty() || title.size() > 16) return false;
  if (title.find_first_not_of(' ') == std::string::npos) return false;
  // Bytes of 0x80 and above fail whether char is signed (they are negative) or unsigned (they
  // exceed 0x7f), so only printable ASCII passes.
  return std::all_of(title.begin(), title.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '\\'; });
}

bool ParsePeer(const std::string& text, const std::string& callingAe, PacsPeer* peer, std::string* reason) {
  // Splits at the first '@' and the last ':'. "ARCHIVE@pacs:104" has them at 7 and 12, which gives
  // the title "ARCHIVE", the four characters "pacs" from 8, and the port "104". *peer is filled as
  // the checks go, so it is complete only when the result is true.
  const size_t at = text.find('@');
  const size_t colon = text.rfind(':');
  if (at == std::string::npos || colon == std::string::npos || colon < at) {
    *reason = "it takes AET@host:port";
    return false;
  }
  peer->calledAe = text.substr(0, at);
  peer->host = text.substr(at + 1, colon - at - 1);
  const std::string port = text.substr(colon + 1);
  if (!ValidAeTitle(peer->calledAe)) {
    *reason = "the called AE title must be 1 to 16 printable characters without \\";
    return false;
  }
  if (peer->host.empty() || peer->host.find_first_of(" \\@") != std::string::npos) {
    *reason = "it names no host";
    return false;
  }
  // The length and digit tests come first so that std::stoi cannot throw: five digits are at most
  // 99999. "70000" passes them and fails on the range.
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoi(port) < 1 || std::stoi(port) > 65535) {
    *reason = "the port must be 1 to 65535";
    return false;
  }
  peer->port = std::stoi(port);
  if (!ValidAeTitle(callingAe)) {
    *reason = "QUILLON_AET must be 1 to 16 printable characters without \\";
    return false;
  }
  peer->callingAe = callingAe;
  return true;
}

// Some codes are families, matched by mask: 0xA702 & 0xFF00 is 0xA700, out of resources, and
// 0xC123 & 0xF000 is 0xC000, cannot understand. The number is put in front, so a code that gets
// only "failed" can still be told apart.
std::string StoreStatusText(uint16_t status) {
  std::string words;
  if (status == 0x0000) words = "success";
  else if (status == 0xB000) words = "warning: coercion of data elements";
  else if (status == 0xB006) words = "warning: elements discarded";
  else if (status == 0xB007) words = "warning: data set does not match SOP class";
  else if ((status & 0xFF00) == 0xA700) words = "refused: out of resources";
  else if ((status & 0xFF00) == 0xA900) words = "error: data set does not match SOP class";
  else if ((status & 0xF000) == 0xC000) words = "error: cannot understand";
  else if (status == 0x0122) words = "refused: SOP class not supported";
  else if (status == 0x0124) words = "refused: not authorized";
  else if (status == 0x0110) words = "failed: processing failure";
  else if (status == 0x0111) words = "failed: duplicate SOP instance";
  else words = "failed";
  return Hex(status) + " (" + words + ")";
}

// Run takes a sent instance off the queue on these four values alone, so adding one here means its
// entry is no longer tried again.
bool StoreStatusKept(uint16_t status) {
  return status == 0x0000 || status == 0xB000 || status == 0xB006 || status == 0xB007;
}

std::string EchoPeer(const PacsPeer& peer) {
  std::string reason;
  Association association(peer, UID_VerificationSOPClass, &reason);
  if (!association.Open()) return reason;
  DIC_US status = 0;
  DcmDataset* detail = nullptr;
  const OFCondition result =
      DIMSE_echoUser(association.Get(), association.Get()->nextMsgID++, DIMSE_BLOCKING, kNetworkTimeout, &status, &detail);
  delete detail;
  if (result.bad()) return peer.Name() + " gave no C-ECHO response: " + result.text();
  // A response came, so the association is released even when the status below is not success.
  association.EndNormally();
  if (status != 0) return peer.Name() + " answered C-ECHO with status " + Hex(status);
  return "";
}

// True says that the peer answered, not that it kept the instance: a refusal also returns true,
// and the caller has to pass *status to StoreStatusKept.
bool StoreFile(const PacsPeer& peer, const std::string& file, uint16_t* status, std::string* sopInstance,
               std::string* reason) {
  QuietToolkit();
  DcmFileFormat format;
  OFCondition result = format.loadFile(file.c_str());
  OFString sopClass, instance;
  if (result.bad() || format.getDataset()->findAndGetOFString(DCM_SOPClassUID, sopClass).bad() ||
      format.getDataset()->findAndGetOFString(DCM_SOPInstanceUID, instance).bad()) {
    *reason = file + " does not read as DICOM: " + result.text();
    return false;
  }
  *sopInstance = instance.c_str();
  // The file is read before connecting because its own SOP class is what the association proposes;
  // an unreadable file costs no connection.
  Association association(peer, sopClass.c_str(), reason);
  if (!association.Open()) return false;
  T_DIMSE_C_StoreRQ request{};
  T_DIMSE_C_StoreRSP response{};
  request.MessageID = association.Get()->nextMsgID++;
  // The request holds fixed-size arrays; strlcpy ends them with a null and cannot write past them.
  OFStandard::strlcpy(request.AffectedSOPClassUID, sopClass.c_str(), sizeof request.AffectedSOPClassUID);
  OFStandard::strlcpy(request.AffectedSOPInstanceUID, instance.c_str(), sizeof request.AffectedSOPInstanceUID);
  request.DataSetType = DIMSE_DATASET_PRESENT;
  request.Priority = DIMSE_PRIORITY_MEDIUM;
  DcmDataset* detail = nullptr;
  result = DIMSE_storeUser(association.Get(), association.Context(), &request, nullptr, format.getDataset(), nullptr,
                           nullptr, DIMSE_BLOCKING, kNetworkTimeout, &response, &detail);
  delete detail;
  if (result.bad()) {
    *reason = peer.Name() + " gave no C-STORE response: " + result.text();
    return false;
  }
  association.EndNormally();
  *status = response.DimseStatus;
  return true;
}

namespace {
// One state for the process. Publish takes stateMutex while its caller holds m_Mutex;
// CurrentPacsState takes stateMutex alone, so a reader does not wait for work on the queue folder.
std::mutex stateMutex;
PacsState state;  // of the running queue
}  // namespace

PacsState CurrentPacsState() {
  std::lock_guard<std::mutex> lock(stateMutex);
  return state;
}

// event: "stored", "failed" or "" (the queue's length changed).
void PacsQueue::Publish(const char* event) {
  // Counted from the folder before stateMutex is taken, which keeps the directory read out of the
  // readers' way.
  const size_t waiting = PendingNames(QueueFolder()).size();
  std::lock_guard<std::mutex> lock(stateMutex);
  state.set = !m_Stop;
  state.waiting = waiting;
  if (std::string(event) == "stored") {
    state.lastStored = Clock();
    state.unreachableSince.clear();
  } else if (std::string(event) == "failed" && state.unreachableSince.empty()) {
    // Only the first failure sets the time: failures at 10:00:00 and 10:00:01 leave 10:00:00 until
    // a store clears it. A status that does not count as kept is a failure too.
    state.unreachableSince = Clock();
  }
}

PacsQueue::PacsQueue(std::string folder, PacsPeer peer, std::function<void(const std::string&, bool)> say)
    : m_Folder(std::move(folder)), m_Peer(std::move(peer)), m_Say(std::move(say)) {
  // A folder that is already there stays as it is, with the entries an earlier run left in it.
  mkdir(QueueFolder().c_str(), 0700);
}

// The thread has to be joined before the members it uses go; destroying a joinable std::thread
// would also end the program.
PacsQueue::~PacsQueue() {
  Stop();
}

void PacsQueue::Enqueue(const std::string& path) {
  // Only the file name is queued, and Run joins it to m_Folder again. Without a '/', rfind gives
  // npos, npos + 1 is 0, and the whole path is the name.
  const std::string name = path.substr(path.rfind('/') + 1);
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    const std::vector<std::string> pending = PendingNames(QueueFolder());
    for (const std::string& entry : pending)
      if (ReadLine(QueueFolder() + "/" + entry) == name) return;
    // One past the highest number waiting: after "0000000041.pending" comes 42, and an empty queue
    // starts again at 1. The entry being sent stays in the folder meanwhile, so its number is not
    // reused.
    const long long next = pending.empty() ? 1 : std::stoll(pending.back().substr(0, 10)) + 1;
    char entry[32];
    snprintf(entry, sizeof entry, "%010lld.pending", next);
    // Written aside and renamed, so an entry shows up under its number only with its line
    // complete. A kill before the rename leaves a name that PendingNames skips and the next
    // Enqueue overwrites.
    const std::string scratch = QueueFolder() + "/.adding";
    std::ofstream out(scratch, std::ios::trunc);
    out << name << "\n";
    out.close();
    if (!out || rename(scratch.c_str(), (QueueFolder() + "/" + entry).c_str()) != 0) {
      unlink(scratch.c_str());
      // m_Say runs here, and in parts of Run, with m_Mutex held; it must not call Enqueue, Waiting
      // or Stop, which would lock the same mutex again.
      m_Say("PACS: " + name + " not queued: " + strerror(errno), true);
      return;
    }
    Publish("");
  }
  m_Wake.notify_all();
}

size_t PacsQueue::Waiting() const {
  std::lock_guard<std::mutex> lock(m_Mutex);
  return PendingNames(QueueFolder()).size();
}

void PacsQueue::Start() {
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    Publish("");
  }
  // A second Start finds the thread joinable and does not add another sender.
  if (!m_Thread.joinable()) m_Thread = std::thread(&PacsQueue::Run, this);
}

void PacsQueue::Stop() {
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Set under the mutex so that Run cannot test m_Stop, miss the notify and then sleep on. It is
    // not cleared again, so a stopped queue does not resume.
    m_Stop = true;
    Publish("");
  }
  m_Wake.notify_all();
  if (m_Thread.joinable()) m_Thread.join();
}

void PacsQueue::Run() {
  int wait = 1;  // seconds before the next try after a failure, doubled up to 30 s
  std::string lastFailure;
  std::unique_lock<std::mutex> lock(m_Mutex);
  while (!m_Stop) {
    const std::vector<std::string> pending = PendingNames(QueueFolder());
    if (pending.empty()) {
      // The wait has no condition of its own; continue goes back to test m_Stop and read the
      // folder again, which also covers spurious wakeups.
      m_Wake.wait(lock);
      continue;
    }
    const std::string entry = QueueFolder() + "/" + pending.front();
    const std::string name = ReadLine(entry);
    // The store can take long; with the mutex free, Enqueue and Waiting go on meanwhile. The
    // entry's path and name were copied beforehand.
    lock.unlock();
    const std::string file = m_Folder + "/" + name;
    uint16_t status = 0;
    std::string instance, reason;
    struct stat info;
    bool kept = false, gone = false;
    // An entry that is empty, holds a '/' or names a file that is not there cannot be sent from
    // the run folder; it is dropped so that it does not hold up those behind it.
    if (name.empty() || name.find('/') != std::string::npos || lstat(file.c_str(), &info) != 0) {
      gone = true;
    } else if (StoreFile(m_Peer, file, &status, &instance, &reason)) {
      kept = StoreStatusKept(status);
      m_Say("PACS " + m_Peer.calledAe + " stored " + name + " (SOP Instance UID " + instance + "): status " +
                StoreStatusText(status),
            !kept);
      if (!kept) reason = m_Peer.Name() + " did not keep " + name + ": status " + StoreStatusText(status);
    }
    lock.lock();
    if (gone) {
      m_Say("PACS: " + (name.empty() ? pending.front() : name) + " is no longer in the run folder; dropped from the queue", true);
      unlink(entry.c_str());
      Publish("");
      continue;
    }
    if (kept) {
      // Removed only after the answer: a kill between the two leaves the entry, and the next start
      // sends the instance again.
      unlink(entry.c_str());
      Publish("stored");
      if (!lastFailure.empty()) m_Say("PACS " + m_Peer.Name() + " reachable again at " + Clock(), true);
      lastFailure.clear();
      wait = 1;
      continue;
    }
    if (reason != lastFailure)
      m_Say("PACS: " + reason + "; " + std::to_string(PendingNames(QueueFolder()).size()) +
                " waiting, tried again with a growing wait (up to 30 s)",
            true);
    // Kept to compare with the next failure, so an outage that gives the same reason at each try
    // is announced once.
    lastFailure = reason;
    Publish("failed");
    // Only m_Stop ends this wait early; the notify from Enqueue does not. The failed entry stays
    // in front, so order is kept. The waits run 1, 2, 4, 8, 16, 30, 30 seconds, and a kept
    // instance sets them back to 1.
    m_Wake.wait_for(lock, std::chrono::seconds(wait), [this] { return m_Stop; });
    wait = std::min(wait * 2, 30);
  }
}
