#include "base/RunLog.h"
#include "platform/Settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace {

// Drive roots of the acquisition PC become two settings; a base always ends with '/'.
std::string RunRoot(const char* setting) {
  std::string base = GetSettingString(setting);
  if (base.back() != '/') base += '/';
  return base;
}

// Why another user could change the folder open at fd (shown as named), or "" when no one else
// can: it is this user's or root's and writable by no one else, or only for their own entries
// (the sticky bit, as /tmp has). Such a folder on the way to a run folder cannot be swapped.
std::string WhyOthersMayChange(int fd, const std::string& shown) {
  struct stat info;
  if (fstat(fd, &info) != 0) return shown + ": " + strerror(errno);
  if (info.st_uid != geteuid() && info.st_uid != 0)
    return shown + " belongs to user " + std::to_string(info.st_uid);
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) && !(info.st_mode & S_ISVTX)) {
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return shown + " is writable by other users (mode " + mode + ")";
  }
  return "";
}

// Why the dated folder open at fd is not this user's own, or "": it must belong to this user
// and be writable by no one else, so that no one else can put a file or a link in it.
std::string WhyNotOwn(int fd, const std::string& shown) {
  struct stat info;
  if (fstat(fd, &info) != 0) return shown + ": " + strerror(errno);
  if (info.st_uid != geteuid())
    return shown + " belongs to user " + std::to_string(info.st_uid) + ", not to this user (" +
           std::to_string(geteuid()) + ")";
  if (info.st_mode & (S_IWGRP | S_IWOTH)) {
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return shown + " is writable by other users (mode " + mode + ")";
  }
  return "";
}

// Opens folder (absolute, or from the working folder) following no symbolic link: each
// component is opened below the one before with O_NOFOLLOW, and each must be one that no other
// user can change (WhyOthersMayChange). The descriptor, or -1 with the reason; refused tells a
// folder that others could change or a link from one that is only missing or unreadable.
int OpenFolderNoFollow(const std::string& folder, std::string* reason, bool* refused) {
  *refused = false;
  std::string shown = folder.empty() || folder[0] != '/' ? "." : "/";
  int fd = open(shown.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *reason = shown + ": " + strerror(errno);
    return -1;
  }
  for (size_t start = 0; fd >= 0;) {
    *reason = WhyOthersMayChange(fd, shown);
    if (!reason->empty()) {
      *refused = true;
      break;
    }
    if (start >= folder.size()) return fd;
    const size_t end = std::min(folder.find('/', start), folder.size());
    const std::string name = folder.substr(start, end - start);
    start = end + 1;
    if (name.empty() || name == ".") continue;
    shown = shown == "." ? name : shown == "/" ? "/" + name : shown + "/" + name;
    const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int error = errno;
    struct stat link;
    if (next < 0 && fstatat(fd, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode)) {
      *reason = shown + " is a symbolic link";
      *refused = true;
    } else if (next < 0) {
      *reason = shown + ": " + strerror(error);
    }
    close(fd);
    fd = next;
  }
  if (fd >= 0) close(fd);
  return -1;
}

}  // namespace

std::string RunLog::WhyNotPrivate(const std::string& folder) {
  std::string reason;
  bool refused;
  const int fd = OpenFolderNoFollow(folder.empty() ? "/" : folder, &reason, &refused);
  if (fd < 0) return refused ? reason : "";
  reason = WhyNotOwn(fd, folder.empty() ? "/" : folder);
  close(fd);
  return reason;
}

SYSTEMTIME RunLog::CorrectedTime(const SYSTEMTIME& utc) {
  tm fields{};
  fields.tm_year = utc.wYear - 1900;
  fields.tm_mon = utc.wMonth - 1;
  fields.tm_mday = utc.wDay;
  fields.tm_hour = utc.wHour;
  fields.tm_min = utc.wMinute;
  fields.tm_sec = utc.wSecond;
  time_t seconds = timegm(&fields) + static_cast<time_t>(GetSettingNumber("QUILLON_CLOCK_OFFSET_HOURS")) * 3600;
  tm local{};
  gmtime_r(&seconds, &local);
  SYSTEMTIME corrected = utc;
  corrected.wYear = static_cast<WORD>(local.tm_year + 1900);
  corrected.wMonth = static_cast<WORD>(local.tm_mon + 1);
  corrected.wDayOfWeek = static_cast<WORD>(local.tm_wday);
  corrected.wDay = static_cast<WORD>(local.tm_mday);
  corrected.wHour = static_cast<WORD>(local.tm_hour);
  return corrected;
}

std::string RunLog::FormatFolderName(const std::string& base, const SYSTEMTIME& utc) {
  SYSTEMTIME t = CorrectedTime(utc);
  char dated[32];
  snprintf(dated, sizeof dated, "%02d%02d%02d-%02d", t.wMonth, t.wDay, t.wYear % 100, t.wHour);
  return base + dated;
}

std::string RunLog::FormatTimeStamp(const SYSTEMTIME& utc) {
  SYSTEMTIME t = CorrectedTime(utc);
  char stamp[48];  // room for any WORD values
  snprintf(stamp, sizeof stamp, "%02d/%02d/%04d %02d:%02d:%02d:%03d", t.wMonth, t.wDay, t.wYear,
           t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
  return stamp;
}

RunLog::RunLog() {
  m_Message[0] = '\0';
  GetSystemTime(&m_LastTime);
  OpenIn(RunRoot("QUILLON_RUN_ROOT"));
  if (!m_Stream.is_open()) {
    std::cout << m_LogFilePath << " not opened." << std::endl;
    const std::string fallback = RunRoot("QUILLON_RUN_ROOT_FALLBACK");
    // This hour's folder there refused (another user may have made it): a new one of this run's
    // own rather than no log and no captures at all, which anyone could cause by planting it.
    if (!OpenIn(fallback)) OpenInNewFolder(fallback);
    std::cout << m_LogFilePath << (m_Stream.is_open() ? " opened." : " not opened.")
              << std::endl;
  }
}

bool RunLog::OpenIn(const std::string& base) {
  m_FolderName = FormatFolderName(base, m_LastTime);
  m_LogFilePath = m_FolderName + "/log.txt";
  m_MadeFolder = m_MadeLog = false;
  m_Stream.close();
  // No link is followed on the way, and the dated folder is used only when it is this user's
  // own: another user who made it, or could swap it, would get the log and the captures.
  std::string reason;
  bool refused;
  const int root = OpenFolderNoFollow(base, &reason, &refused);
  if (root < 0) {
    if (refused) std::cout << "Run folder " << m_FolderName << " refused: " << reason << std::endl;
    return true;  // the root is no place for a run folder of any name
  }
  const std::string dated = m_FolderName.substr(m_FolderName.rfind('/') + 1);
  m_MadeFolder = mkdirat(root, dated.c_str(), 0755) == 0;  // never writable by others
  const int folder = openat(root, dated.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat link;
  if (folder < 0) {
    if (fstatat(root, dated.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode))
      reason = "it is a symbolic link";
  } else {
    reason = WhyNotOwn(folder, "it");
    close(folder);
  }
  close(root);
  if (!reason.empty()) {
    std::cout << "Run folder " << m_FolderName << " refused: " << reason << std::endl;
    return false;
  }
  if (folder < 0) return true;
  const bool existed = fstatat(AT_FDCWD, m_LogFilePath.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0;
  m_Stream.open(m_LogFilePath, std::ios::out | std::ios::app);
  m_MadeLog = !existed && m_Stream.is_open();
  return true;
}

void RunLog::OpenInNewFolder(const std::string& base) {
  std::string made = FormatFolderName(base, m_LastTime) + "-XXXXXX";
  if (!mkdtemp(&made[0])) return;  // made for this user alone, under a name no one had
  std::cout << "Run folder " << made << " made for this run instead" << std::endl;
  m_FolderName = made;
  m_LogFilePath = m_FolderName + "/log.txt";
  m_MadeFolder = true;
  m_Stream.open(m_LogFilePath, std::ios::out | std::ios::app);
  m_MadeLog = m_Stream.is_open();
}

void RunLog::RemoveIfUnused() {
  m_Stream.close();
  struct stat info;
  if (m_MadeLog && stat(m_LogFilePath.c_str(), &info) == 0 && info.st_size == 0) unlink(m_LogFilePath.c_str());
  if (m_MadeFolder) rmdir(m_FolderName.c_str());  // only if empty
}

std::string RunLog::TimeStamp() {
  GetSystemTime(&m_LastTime);
  return FormatTimeStamp(m_LastTime);
}

void RunLog::WriteLine(bool echoToConsole) {
  Append(TimeStamp() + ' ' + m_Message + '\n');
  if (echoToConsole) std::cout << m_Message << std::endl;
}

void RunLog::WriteRecord(const std::string& message) {
  SYSTEMTIME now;
  GetSystemTime(&now);
  Append(FormatTimeStamp(now) + ' ' + message + '\n');
}

void RunLog::Append(const std::string& record) {
  // One writer at a time: a write the disk cuts short is taken back from the file's end.
  std::lock_guard<std::mutex> lock(m_AppendMutex);
  const int error = m_Stream.Append(record);
  if (error > 0) {
    if (m_LostRecords++ == 0)
      std::cerr << "Unable to write to " << m_Stream.Path() << ": " << strerror(error)
                << " (records are lost until writing works again)" << std::endl;
  } else if (error == 0 && m_LostRecords > 0) {
    std::cerr << "Writing to " << m_Stream.Path() << " works again; " << m_LostRecords
              << (m_LostRecords == 1 ? " record was" : " records were") << " lost" << std::endl;
    m_LostRecords = 0;
  }
}

void RecordFile::open(const std::string& path, std::ios::openmode mode) {
  close();
  m_Path = path;
  const int truncate = (mode & std::ios::trunc) ? O_TRUNC : 0;
  // A link in log.txt's place is not followed: it could send the records to any file.
  m_File = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | truncate, 0666);
}

void RecordFile::close() {
  if (m_File >= 0) ::close(m_File);
  m_File = -1;
}

int RecordFile::Append(const std::string& record) {
  if (m_File < 0) return kNotOpen;
  size_t done = 0;
  int error = 0;
  while (done < record.size()) {
    const ssize_t written = write(m_File, record.data() + done, record.size() - done);
    if (written > 0) {
      done += static_cast<size_t>(written);
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else {
      error = written < 0 ? errno : EIO;
      break;
    }
  }
  if (error != 0 && done > 0) {
    // Take the part that was written back: the file ends where it did before the record.
    const off_t end = lseek(m_File, 0, SEEK_CUR);
    if (end < static_cast<off_t>(done) || ftruncate(m_File, end - static_cast<off_t>(done)) != 0) {
      // It cannot be taken back: end the torn part, so the next record starts a line of its own.
      const ssize_t ended = write(m_File, "\n", 1);
      (void)ended;
    }
  }
  return error;
}
