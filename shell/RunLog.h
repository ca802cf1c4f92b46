// The run log: one time-stamped line per event in <run root><MMDDYY-hh>/log.txt, most of them
// echoed to the console. The dated folder also receives the captured frames.
#pragma once

#include "platform/Win32.h"

#include <cstdio>
#include <fstream>
#include <string>

class RunLog {
 public:
  // Creates the dated folder and opens log.txt for appending (console output only).
  RunLog();

  // Reads the clock into m_LastTime and writes its corrected time stamp, with no line end.
  void WriteTimeStamp();
  // Writes time stamp, blank, m_Message and a line end (flushed); echoes the message if asked.
  void WriteLine(bool echoToConsole);
  // Formats a message (printf-style, cut at the buffer's capacity) into m_Message, then
  // writes it as above.
  template <typename... Args>
  void WriteLine(bool echoToConsole, const char* format, Args... args) {
    snprintf(m_Message, sizeof m_Message, format, args...);
    WriteLine(echoToConsole);
  }

  // "<base>MMDDYY-hh" from the corrected time; base ends with a separator.
  static std::string FormatFolderName(const std::string& base, const SYSTEMTIME& utc);
  // "MM/DD/YYYY hh:mm:ss:mmm" from the corrected time.
  static std::string FormatTimeStamp(const SYSTEMTIME& utc);
  // The wall-clock time of the acquisition site: UTC moved by QUILLON_CLOCK_OFFSET_HOURS
  // (default -4), date and hour together.
  static SYSTEMTIME CorrectedTime(const SYSTEMTIME& utc);

  std::ofstream m_Stream;
  SYSTEMTIME m_LastTime;
  std::string m_FolderName;   // the dated folder, without a trailing separator
  std::string m_LogFilePath;  // m_FolderName + "/log.txt"
  // A caller formats its message here, then calls WriteLine. Longer text is cut; the room
  // covers any folder path a capture record quotes.
  static const int kMessageCapacity = 4096 + 80;
  char m_Message[kMessageCapacity + 1];

 private:
  void OpenIn(const std::string& base);
};
