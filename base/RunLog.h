// The run log: one time-stamped line per event in <run root><MMDDYY-hh>/log.txt, most of them
// echoed to the console. The dated folder also receives the captured frames.
#pragma once

#include "platform/Win32.h"

#include <cstdio>
#include <ios>
#include <mutex>
#include <string>

// log.txt, opened for appending. A record goes out in one write, whole or not at all: a write
// that the disk cuts short is taken back, so a full disk never leaves a torn or merged line,
// and records reach the file again once there is room. Its operations are named like those of
// the file stream it replaces.
class RecordFile {
 public:
  RecordFile() = default;
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;
  ~RecordFile() { close(); }

  // Opens path for appending (created if missing; emptied first with std::ios::trunc).
  void open(const std::string& path, std::ios::openmode mode = std::ios::out | std::ios::app);
  bool is_open() const { return m_File >= 0; }
  void close();
  // Every record is written at once; nothing is ever held back.
  void clear() {}
  void flush() {}
  // Appends one record: 0 when written whole, else the reason (errno); kNotOpen without a file.
  int Append(const std::string& record);
  const std::string& Path() const { return m_Path; }

  static const int kNotOpen = -1;

 private:
  int m_File = -1;
  std::string m_Path;
};

class RunLog {
 public:
  // Creates the dated folder and opens log.txt for appending (console output only).
  RunLog();

  // Reads the clock into m_LastTime and gives its corrected time stamp.
  std::string TimeStamp();
  // Writes time stamp, blank, m_Message and a line end as one record; echoes the message if
  // asked. A record that cannot be written is lost: the first loss is reported on std::cerr
  // with its reason, and so is the first record written again.
  void WriteLine(bool echoToConsole);
  // Formats a message (printf-style, cut at the buffer's capacity) into m_Message, then
  // writes it as above.
  template <typename... Args>
  void WriteLine(bool echoToConsole, const char* format, Args... args) {
    snprintf(m_Message, sizeof m_Message, format, args...);
    WriteLine(echoToConsole);
  }

  // Writes time stamp, blank, message and a line end as one record, from any thread (a
  // source's own): neither m_Message nor m_LastTime is touched, and records of two threads
  // never mix.
  void WriteRecord(const std::string& message);

  // For a run that ends before it starts (--help): closes log.txt and removes it, and the
  // dated folder, when this run made them and nothing was written.
  void RemoveIfUnused();

  // Why other users could put files in folder or have it swapped, or "" when they cannot: it is
  // reached through no symbolic link, every folder on the way is this user's or root's and
  // writable by no one else (unless sticky, as /tmp), and folder is this user's and writable by
  // no one else. A folder that is only missing gives "".
  static std::string WhyNotPrivate(const std::string& folder);

  // "<base>MMDDYY-hh" from the corrected time; base ends with a separator.
  static std::string FormatFolderName(const std::string& base, const SYSTEMTIME& utc);
  // "MM/DD/YYYY hh:mm:ss:mmm" from the corrected time.
  static std::string FormatTimeStamp(const SYSTEMTIME& utc);
  // The wall-clock time of the acquisition site: UTC moved by QUILLON_CLOCK_OFFSET_HOURS
  // (default -4), date and hour together.
  static SYSTEMTIME CorrectedTime(const SYSTEMTIME& utc);

  RecordFile m_Stream;
  SYSTEMTIME m_LastTime;
  std::string m_FolderName;   // the dated folder, without a trailing separator
  std::string m_LogFilePath;  // m_FolderName + "/log.txt"
  // A caller formats its message here, then calls WriteLine. Longer text is cut; the room
  // covers any folder path a capture record quotes.
  static const int kMessageCapacity = 4096 + 80;
  char m_Message[kMessageCapacity + 1];

 private:
  // Opens log.txt in base's dated folder, made when missing. False when that folder is refused
  // (a link, another user's, writable by others; said on the console), true otherwise.
  bool OpenIn(const std::string& base);
  // Opens log.txt in a new folder "<base>MMDDYY-hh-XXXXXX" of this user alone (said).
  void OpenInNewFolder(const std::string& base);
  void Append(const std::string& record);

  std::mutex m_AppendMutex;  // guards m_Stream's appends and m_LostRecords
  long m_LostRecords = 0;  // records lost since writing last failed; 0 while it works
  bool m_MadeFolder = false;  // this run created the dated folder
  bool m_MadeLog = false;     // and log.txt in it

};

// The viewer's run log: made by main (MakeViewerObjects); nullptr in the tools.
extern RunLog* runLog;
