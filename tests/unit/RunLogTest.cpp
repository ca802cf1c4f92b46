// The run log's dated folder, time stamps and the clock correction.
#include "base/RunLog.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <regex>

namespace {

SYSTEMTIME Utc(int year, int month, int day, int hour, int minute, int second, int ms) {
  SYSTEMTIME t{};
  t.wYear = year; t.wMonth = month; t.wDay = day; t.wHour = hour;
  t.wMinute = minute; t.wSecond = second; t.wMilliseconds = ms;
  return t;
}

TEST(RunLogTest, CorrectedClockMovesDateWithTheHour) {
  ScopedEnvironment offset("QUILLON_CLOCK_OFFSET_HOURS", nullptr);
  struct Case { SYSTEMTIME utc; const char* folder; const char* stamp; };
  const Case cases[] = {
      {Utc(2026, 12, 14, 9, 33, 1, 42), "/r/121426-05", "12/14/2026 05:33:01:042"},
      {Utc(2026, 12, 15, 2, 30, 0, 0), "/r/121426-22", "12/14/2026 22:30:00:000"},
      {Utc(2027, 1, 1, 3, 5, 9, 7), "/r/123126-23", "12/31/2026 23:05:09:007"},
      {Utc(2026, 3, 1, 0, 0, 0, 999), "/r/022826-20", "02/28/2026 20:00:00:999"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunLog::FormatFolderName("/r/", c.utc), c.folder);
    EXPECT_EQ(RunLog::FormatTimeStamp(c.utc), c.stamp);
  }
}

TEST(RunLogTest, ClockOffsetIsASetting) {
  {
    ScopedEnvironment offset("QUILLON_CLOCK_OFFSET_HOURS", "0");
    EXPECT_EQ(RunLog::FormatFolderName("e/", Utc(2026, 12, 15, 2, 30, 0, 0)), "e/121526-02");
  }
  ScopedEnvironment offset("QUILLON_CLOCK_OFFSET_HOURS", "2");
  EXPECT_EQ(RunLog::FormatTimeStamp(Utc(2026, 12, 31, 23, 0, 0, 5)), "01/01/2027 01:00:00:005");
}

}  // namespace

namespace {

struct RootCase {
  const char* name;
  bool firstUsable;
  bool fallbackUsable;
};

// The first root, then the fallback; a log that opens nowhere still echoes its lines.
TEST(RunLogTest, FallsBackToTheSecondRootAndSaysSo) {
  const RootCase cases[] = {{"first root", true, true}, {"fallback", false, true}, {"neither", false, false}};
  for (const RootCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder folder;
    const std::string missing = folder.Path() + "/missing/deeper/";
    ScopedEnvironment firstRoot("QUILLON_RUN_ROOT", c.firstUsable ? folder.Path() + "/first" : missing);
    ScopedEnvironment fallbackRoot("QUILLON_RUN_ROOT_FALLBACK", c.fallbackUsable ? folder.Path() + "/second/" : missing);
    mkdir((folder.Path() + "/first").c_str(), 0777);
    mkdir((folder.Path() + "/second").c_str(), 0777);
    ConsoleCapture console;
    RunLog log;
    snprintf(log.m_Message, sizeof log.m_Message, "%c pressed", 'p');
    log.WriteLine(true);
    log.m_Stream.close();

    std::vector<std::string> expected;
    if (!c.firstUsable) {
      expected.push_back(missing + "MMDDYY-hh/log.txt not opened.");
      expected.push_back(log.m_LogFilePath + (c.fallbackUsable ? " opened." : " not opened."));
    }
    expected.push_back("p pressed");
    std::vector<std::string> lines = console.Lines();
    // The dated part of the first path is this hour's; compare it by shape.
    if (!c.firstUsable) {
      ASSERT_EQ(lines.size(), 3u);
      EXPECT_EQ(lines[0].substr(0, missing.size()), missing);
      EXPECT_EQ(lines[0].substr(missing.size() + 9), "/log.txt not opened.");
      lines[0] = expected[0];
    }
    EXPECT_EQ(lines, expected);
    const std::string root = c.firstUsable ? folder.Path() + "/first/" : c.fallbackUsable ? folder.Path() + "/second/" : missing;
    EXPECT_EQ(log.m_FolderName.substr(0, root.size()), root);  // a slash is added to a root without one
    EXPECT_EQ(log.m_LogFilePath, log.m_FolderName + "/log.txt");
    std::ifstream written(log.m_LogFilePath);
    std::string record;
    EXPECT_EQ(static_cast<bool>(std::getline(written, record)), c.fallbackUsable || c.firstUsable);
    if (c.firstUsable || c.fallbackUsable) {
      EXPECT_EQ(record.substr(23), " p pressed");
    }
  }
}

// A run in the same hour as an earlier one appends to that run's log.
TEST(RunLogTest, SameHourSharesOneLog) {
  ScratchFolder folder;
  ScopedEnvironment root("QUILLON_RUN_ROOT", folder.Path() + "/");
  for (int attempt = 0; attempt < 2; ++attempt) {  // again in the new hour, should it turn meanwhile
    SYSTEMTIME now;
    GetSystemTime(&now);
    const std::string dated = RunLog::FormatFolderName(folder.Path() + "/", now);
    mkdir(dated.c_str(), 0777);
    std::ofstream(dated + "/log.txt") << "earlier run\n";
    RunLog log;
    snprintf(log.m_Message, sizeof log.m_Message, "%s", "this run");
    log.WriteLine(false);
    log.m_Stream.close();
    if (log.m_FolderName != dated) continue;
    std::vector<std::string> lines = StreamCapture::SplitLines(FileText(log.m_LogFilePath));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "earlier run");
    EXPECT_EQ(lines[1].substr(23), " this run");
    return;
  }
  FAIL() << "the hour turned twice";
}

// "MM/DD/YYYY hh:mm:ss:mmm" reordered so that later times sort later.
std::string Sortable(const std::string& stamp) {
  return stamp.substr(6, 4) + stamp.substr(0, 2) + stamp.substr(3, 2) + stamp.substr(10, 13);
}

// Each record carries the time of its own writing, not one kept from an earlier moment.
TEST(RunLogTest, EachRecordIsStampedWhenItIsWritten) {
  ScratchFolder folder;
  ScopedEnvironment root("QUILLON_RUN_ROOT", folder.Path() + "/");
  RunLog log;
  std::vector<std::pair<std::string, std::string>> bounds;  // the clock before and after each record
  for (const char* message : {"first", "second", "third"}) {
    // Each record waits for the clock's millisecond to move on, so no two share a time.
    SYSTEMTIME start, before;
    GetSystemTime(&start);
    do GetSystemTime(&before);
    while (before.wMilliseconds == start.wMilliseconds && before.wSecond == start.wSecond);
    log.WriteLine(false, "%s", message);
    SYSTEMTIME after;
    GetSystemTime(&after);
    bounds.emplace_back(Sortable(RunLog::FormatTimeStamp(before)), Sortable(RunLog::FormatTimeStamp(after)));
  }
  log.m_Stream.close();
  std::vector<std::string> lines = StreamCapture::SplitLines(FileText(log.m_LogFilePath));
  ASSERT_EQ(lines.size(), 3u);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string stamp = Sortable(lines[i].substr(0, 23));
    EXPECT_LE(bounds[i].first, stamp) << lines[i];
    EXPECT_LE(stamp, bounds[i].second) << lines[i];
  }
}

}  // namespace

namespace {

// Sets an environment variable while it lives; restores the earlier value (or its absence).
class SettingFor {
 public:
  SettingFor(const char* name, const std::string& value) : m_Name(name) {
    const char* previous = getenv(name);
    m_Had = previous != nullptr;
    if (m_Had) m_Previous = previous;
    setenv(name, value.c_str(), 1);
  }
  ~SettingFor() { m_Had ? setenv(m_Name, m_Previous.c_str(), 1) : unsetenv(m_Name); }

 private:
  const char* m_Name;
  bool m_Had;
  std::string m_Previous;
};

// A full disk: a record that does not fit is left out whole, the loss is said once on standard
// error with its reason, and records reach the file again (with a second line) once there is
// room. No line is ever torn or merged.
TEST(RunLogTest, ARecordThatCannotBeWrittenIsLostWholeAndTheLossIsReported) {
  ScratchFolder folder;
  SettingFor root("QUILLON_RUN_ROOT", folder.Path());
  const std::string path = folder.Path() + "/log.txt";
  RunLog log;
  log.m_Stream.open(path, std::ios::out | std::ios::trunc);
  ErrorCapture errors;
  log.WriteLine(false, "%s", "before");
  const std::string before = FileText(path);

  // Room for part of a record only; the write past it fails with EFBIG (SIGXFSZ ignored).
  signal(SIGXFSZ, SIG_IGN);
  rlimit limit;
  getrlimit(RLIMIT_FSIZE, &limit);
  const rlim_t unlimited = limit.rlim_cur;
  limit.rlim_cur = before.size() + 30;
  setrlimit(RLIMIT_FSIZE, &limit);
  log.WriteLine(false, "%s", "c pressed, torn by the full disk");
  log.WriteLine(true, "%s", "d pressed, also lost");
  limit.rlim_cur = unlimited;
  setrlimit(RLIMIT_FSIZE, &limit);
  signal(SIGXFSZ, SIG_DFL);
  EXPECT_EQ(FileText(path), before);

  log.WriteLine(false, "%s", "after");
  log.WriteLine(false, "%s", "and on");
  std::vector<std::string> records;
  const std::regex stamp(R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d:\d{3} .*)");
  for (const std::string& line : ConsoleCapture::SplitLines(FileText(path))) {
    ASSERT_TRUE(std::regex_match(line, stamp)) << line;
    records.push_back(line.substr(24));
  }
  EXPECT_EQ(records, (std::vector<std::string>{"before", "after", "and on"}));
  EXPECT_EQ(errors.Lines(),
            (std::vector<std::string>{"Unable to write to " + path + ": " + strerror(EFBIG) +
                                          " (records are lost until writing works again)",
                                      "Writing to " + path + " works again; 2 records were lost"}));
}

// A device that never has room: the reason is the device's own, said once.
TEST(RunLogTest, AFullDeviceIsReportedOnceWithItsReason) {
  ScratchFolder folder;
  SettingFor root("QUILLON_RUN_ROOT", folder.Path());
  RunLog log;
  log.m_Stream.open("/dev/full");
  ErrorCapture errors;
  ConsoleCapture console;
  for (int i = 0; i < 3; ++i) log.WriteLine(true, "%d pressed", i);
  EXPECT_EQ(errors.Lines(), std::vector<std::string>{"Unable to write to /dev/full: " + std::string(strerror(ENOSPC)) +
                                                     " (records are lost until writing works again)"});
  EXPECT_EQ(console.Lines(), (std::vector<std::string>{"0 pressed", "1 pressed", "2 pressed"}));
}

}  // namespace

namespace {

// This hour's dated folder below root, and the next hour's, should the hour turn meanwhile.
std::vector<std::string> DatedFolders(const std::string& root) {
  SYSTEMTIME now;
  GetSystemTime(&now);
  SYSTEMTIME next = now;
  next.wHour = static_cast<WORD>(now.wHour + 1);  // hour 24 is the next day's hour 0
  return {RunLog::FormatFolderName(root, now), RunLog::FormatFolderName(root, next)};
}

// A fallback root where another user got first: the run folder it planted (or one that is only
// this user's in name) is refused or its link not followed; the file the link points to and
// the folder it leads to stay as they were, and the run's log goes to a new folder of its own.
TEST(RunLogTest, ARunFolderAnotherUserCouldPlantIsRefusedAndNoLinkIsFollowed) {
  struct Case {
    const char* name;
    bool needsRoot;  // giving a folder to another user takes root
    std::function<void(const std::string& dated)> plant;
    const char* refusal;  // the reason said, or nullptr when the folder is this user's own
    bool rootIsLink;      // the fallback root itself named through a link
  };
  const Case cases[] = {
      {"dated folder a link to another folder", false,
       [](const std::string& dated) { ASSERT_EQ(symlink("../victim-folder", dated.c_str()), 0); },
       "it is a symbolic link", false},
      {"another user's folder, its log.txt a link to a private file", true,
       [](const std::string& dated) {
         ASSERT_EQ(mkdir(dated.c_str(), 0777), 0);
         ASSERT_EQ(chmod(dated.c_str(), 0755), 0);
         ASSERT_EQ(symlink("../../victim.txt", (dated + "/log.txt").c_str()), 0);
         ASSERT_EQ(lchown((dated + "/log.txt").c_str(), 65534, 65534), 0);
         ASSERT_EQ(chown(dated.c_str(), 65534, 65534), 0);
       },
       "it belongs to user 65534, not to this user (", false},
      {"a folder others may write in", false,
       [](const std::string& dated) {
         ASSERT_EQ(mkdir(dated.c_str(), 0777), 0);
         ASSERT_EQ(chmod(dated.c_str(), 0777), 0);
       },
       "it is writable by other users (mode 0777)", false},
      {"this user's folder, its log.txt a link", false,
       [](const std::string& dated) {
         ASSERT_EQ(mkdir(dated.c_str(), 0755), 0);
         ASSERT_EQ(symlink("../../victim.txt", (dated + "/log.txt").c_str()), 0);
       },
       nullptr, false},
      {"the root a link", false, [](const std::string&) {}, " is a symbolic link", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && geteuid() != 0) {
      std::cout << "skipped without root: " << c.name << std::endl;
      continue;
    }
    ScratchFolder folder;
    ASSERT_EQ(mkdir("fallback", 0755), 0);
    ASSERT_EQ(mkdir("victim-folder", 0755), 0);
    std::ofstream("victim.txt") << "private\n";
    ASSERT_EQ(chmod("victim.txt", 0600), 0);
    ASSERT_EQ(symlink("fallback", "linked"), 0);
    const std::string root = folder.Path() + (c.rootIsLink ? "/linked/" : "/fallback/");
    for (const std::string& dated : DatedFolders(folder.Path() + "/fallback/")) c.plant(dated);
    const std::string missing = folder.Path() + "/missing/";
    ScopedEnvironment firstRoot("QUILLON_RUN_ROOT", missing);
    ScopedEnvironment fallbackRoot("QUILLON_RUN_ROOT_FALLBACK", root);

    ConsoleCapture console;
    RunLog log;
    log.WriteLine(false, "%s", "a record");
    log.m_Stream.close();
    EXPECT_EQ(FileText(folder.Path() + "/victim.txt"), "private\n");
    struct stat none;
    EXPECT_NE(lstat((folder.Path() + "/victim-folder/log.txt").c_str(), &none), 0);
    const std::vector<std::string> lines = console.Lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back(), log.m_LogFilePath + (c.refusal && !c.rootIsLink ? " opened." : " not opened."));
    if (c.refusal) {
      const std::string said = "Run folder " + log.m_FolderName.substr(0, root.size() + 9) + " refused: ";
      ASSERT_GE(lines.size(), 3u);
      EXPECT_EQ(lines[1].substr(0, said.size()), said);
      EXPECT_NE(lines[1].find(c.refusal, said.size()), std::string::npos) << lines[1];
    } else {
      EXPECT_EQ(lines.size(), 2u);
    }
    if (c.refusal && !c.rootIsLink) {
      // A new folder of this run alone, named, with the record in it.
      ASSERT_EQ(lines.size(), 4u);
      EXPECT_EQ(lines[2], "Run folder " + log.m_FolderName + " made for this run instead");
      struct stat made;
      ASSERT_EQ(lstat(log.m_FolderName.c_str(), &made), 0);
      EXPECT_TRUE(S_ISDIR(made.st_mode));
      EXPECT_EQ(made.st_uid, geteuid());
      EXPECT_EQ(made.st_mode & 077, 0u);
      EXPECT_EQ(FileText(log.m_LogFilePath).substr(23), " a record\n");
    } else if (c.refusal) {
      EXPECT_EQ(lines.size(), 3u);
    }
    // Capture, which asks the same of a folder before it writes there, refuses the planted one.
    const std::string planted = DatedFolders(root)[0];
    EXPECT_EQ(RunLog::WhyNotPrivate(planted).empty(), c.refusal == nullptr) << planted;
  }
}

}  // namespace
