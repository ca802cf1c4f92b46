/*
 * Builds the run's log file and the stamps on its lines. Construction reads the clock once, names
 * a dated folder from it and opens the log there, trying a second root if the first fails. Both
 * the folder name and the line stamps pass through the same hour correction, so they agree. The
 * folder is chosen only at construction, so a run that passes into another hour keeps its first
 * one.
 */
#include "shell/RunLog.h"
#include "platform/Settings.h"

#include <time.h>

#include <cstdio>
#include <iostream>

namespace {

// Drive roots of the acquisition PC become two settings; a base always ends with '/'.
std::string RunRoot(const char* setting, const char* defaultValue) {
  std::string base = GetSettingString(setting, defaultValue);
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
  // timegm reads the fields as UTC, so the PC's own time zone plays no part; working in seconds
  // carries the shift across day, month and year ends: 1 March 2023 02:30 at -4 gives 28 February
  // 22:30.
  time_t seconds = timegm(&fields) + static_cast<time_t>(GetSettingInt("QUILLON_CLOCK_OFFSET_HOURS", -4)) * 3600;
  tm local{};
  gmtime_r(&seconds, &local);
  // Minutes, seconds and milliseconds stay as in utc, since the offset is whole hours.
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
  char stamp[40];
  snprintf(stamp, sizeof stamp, "%02d/%02d/%04d %02d:%02d:%02d:%03d", t.wMonth, t.wDay, t.wYear,
           t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
  return stamp;
}

RunLog::RunLog() {
  m_Message[0] = '\0';
  // Must precede OpenIn, which names the folder from m_LastTime.
  GetSystemTime(&m_LastTime);
  OpenIn(RunRoot("QUILLON_RUN_ROOT", "./"));
  if (!m_Stream.is_open()) {
    std::cout << m_LogFilePath << " not opened." << std::endl;
    OpenIn(RunRoot("QUILLON_RUN_ROOT_FALLBACK", "/tmp/"));
    std::cout << m_LogFilePath << (m_Stream.is_open() ? " opened." : " not opened.")
              << std::endl;
  }
}

void RunLog::OpenIn(const std::string& base) {
  m_FolderName = FormatFolderName(base, m_LastTime);
  CreateDirectoryA(m_FolderName.c_str(), nullptr);
  m_LogFilePath = m_FolderName + "/log.txt";
  // Drops the fail state a first, unsuccessful open leaves behind.
  m_Stream.clear();
  // Appending keeps the lines of an earlier run started within the same hour, which shares this
  // folder.
  m_Stream.open(m_LogFilePath, std::ios::out | std::ios::app);
}

void RunLog::WriteTimeStamp() {
  GetSystemTime(&m_LastTime);
  m_Stream << FormatTimeStamp(m_LastTime);
}

void RunLog::WriteLine(bool echoToConsole) {
  WriteTimeStamp();
  m_Stream << ' ' << m_Message << std::endl;
  if (echoToConsole) std::cout << m_Message << std::endl;
}
