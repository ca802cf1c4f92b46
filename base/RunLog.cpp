#include "base/RunLog.h"
#include "platform/Settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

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

}  // namespace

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
    OpenIn(RunRoot("QUILLON_RUN_ROOT_FALLBACK"));
    std::cout << m_LogFilePath << (m_Stream.is_open() ? " opened." : " not opened.")
              << std::endl;
  }
}

void RunLog::OpenIn(const std::string& base) {
  m_FolderName = FormatFolderName(base, m_LastTime);
  m_MadeFolder = CreateDirectoryA(m_FolderName.c_str(), nullptr);
  m_LogFilePath = m_FolderName + "/log.txt";
  struct stat info;
  const bool existed = stat(m_LogFilePath.c_str(), &info) == 0;
  m_Stream.clear();
  m_Stream.open(m_LogFilePath, std::ios::out | std::ios::app);
  m_MadeLog = !existed && m_Stream.is_open();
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
  m_File = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | truncate, 0666);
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
