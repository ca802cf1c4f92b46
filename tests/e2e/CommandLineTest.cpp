// The viewer's answers to a new user: --help and --version, GLUT's own options, a missing
// display, bad settings, and the signals that end it (or must not).
#include "shell/CommandLine.h"
#include "base/RunLog.h"
#include "support/Viewer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace {

using e2e::Viewer;

// A scratch working folder with runs/ below it, removed at the end.
class WorkFolder {
 public:
  WorkFolder() {
    char pattern[] = "/tmp/quillon-e2e-XXXXXX";
    m_Path = mkdtemp(pattern);
    mkdir((m_Path + "/runs").c_str(), 0777);
  }
  ~WorkFolder() { e2e::Shell("rm -rf '" + m_Path + "'"); }
  const std::string& Path() const { return m_Path; }
  std::string Runs() const { return e2e::Shell("ls -A '" + m_Path + "/runs'"); }

 private:
  std::string m_Path;
};

// Without a display: had either tried to start the scanner or open a window, the console would
// show the scanner's lines and the exit code would not be 0.
TEST(CommandLineTest, HelpAndVersionAnswerWithoutScannerOrWindow) {
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {{"--version"}, {}},
      {{"-display", ":0", "--version"}, {}},
      {{"--help"},
       {"Usage: quillon [--help] [--version]", "Keys:", "  o                      capture every frame",
        "  QUILLON_FRAME_RATE (default 30; 1 to 1000): frames per second of the simulated scanner",
        "  QUILLON_CLOCK_OFFSET_HOURS (default -4; -24 to 24)", "  QUILLON_SIM_TRUTH (default unset; a file)",
        "Files:", "QLAffineTransform.txt", "outputImageCount.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    WorkFolder work;
    std::vector<std::string> argv = {QUILLON_BINARY};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const pid_t pid = e2e::Spawn(argv, {{"DISPLAY", ""}, {"QUILLON_RUN_ROOT", work.Path() + "/runs/"}}, work.Path(),
                                 work.Path() + "/stdout.txt", work.Path() + "/stderr.txt");
    ASSERT_EQ(e2e::WaitExit(pid, e2e::kDeadlineSeconds), 0);
    const std::string output = e2e::ReadFile(work.Path() + "/stdout.txt");
    const std::vector<std::string> lines = e2e::Lines(output);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), VersionText());
    EXPECT_EQ(std::string(VersionText()).substr(0, 8), "Quillon ");
    for (const std::string& text : c.shown) EXPECT_NE(output.find(text), std::string::npos) << text;
    EXPECT_EQ(output.find("TTAutomate"), std::string::npos) << output;
    EXPECT_EQ(e2e::ReadFile(work.Path() + "/stderr.txt"), "");
    EXPECT_EQ(work.Runs(), "") << "a run folder was left behind";
  }
}

// GLUT still takes its own options: the display named by -display, with DISPLAY unset.
TEST(CommandLineTest, GlutOptionsKeepWorking) {
  e2e::VirtualDisplay display;
  WorkFolder work;
  const pid_t pid = e2e::Spawn({QUILLON_BINARY, "-display", display.Name()},
                               {{"DISPLAY", ""}, {"QUILLON_RUN_ROOT", work.Path() + "/runs/"}}, work.Path(),
                               work.Path() + "/stdout.txt", work.Path() + "/stderr.txt");
  EXPECT_TRUE(e2e::Eventually([&] { return e2e::WindowCoversScreen(display.Name(), "Quillon(TM)"); }))
      << e2e::ReadFile(work.Path() + "/stdout.txt") << e2e::ReadFile(work.Path() + "/stderr.txt");
  kill(pid, SIGTERM);
  EXPECT_EQ(e2e::WaitExit(pid, e2e::kDeadlineSeconds), 0);
  EXPECT_EQ(e2e::Lines(e2e::ReadFile(work.Path() + "/stdout.txt")).back(), "clean exit");
}

TEST(CommandLineTest, AMissingDisplayIsNamedWithTheHeadlessCommand) {
  Viewer viewer("", {{"DISPLAY", ""}});
  viewer.Start();
  EXPECT_EQ(viewer.Exit(), 1);  // GLUT's way out, through the exit handler
  const std::vector<std::string> lines = viewer.OutputLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), NoDisplayLine(nullptr)), 1) << viewer.Output();
  EXPECT_NE(NoDisplayLine(nullptr).find("scripts/run-viewer.sh"), std::string::npos);
  EXPECT_EQ(lines.back(), "clean exit");
  EXPECT_NE(viewer.Errors().find("failed to open display"), std::string::npos) << viewer.Errors();
}

// Each bad value is named once with its range, and the default is what the viewer uses: the run
// folder is named by the default clock offset, not by one of a million hours.
TEST(CommandLineTest, BadSettingsAreNamedAndTheirDefaultsUsed) {
  e2e::VirtualDisplay display;
  Viewer viewer(display.Name(), {{"QUILLON_FRAME_RATE", "abc"}, {"QUILLON_SIM_SEED", "-1"},
                                 {"QUILLON_CLOCK_OFFSET_HOURS", "1000000"}});
  SYSTEMTIME before;
  GetSystemTime(&before);
  viewer.Start();
  ASSERT_TRUE(viewer.WaitForPicture()) << viewer.Output();
  SYSTEMTIME after;
  GetSystemTime(&after);
  viewer.Signal(SIGTERM);
  EXPECT_EQ(viewer.Exit(), 0);
  const std::vector<std::string> lines = viewer.OutputLines();
  for (const char* line :
       {"Setting QUILLON_FRAME_RATE=abc rejected: it takes a whole number from 1 to 1000; 30 is used instead",
        "Setting QUILLON_SIM_SEED=-1 rejected: it takes a whole number from 0 to 4294967295; 1 is used instead",
        "Setting QUILLON_CLOCK_OFFSET_HOURS=1000000 rejected: it takes a whole number from -24 to 24; -4 is used "
        "instead"})
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line << "\n" << viewer.Output();
  unsetenv("QUILLON_CLOCK_OFFSET_HOURS");
  const std::string runs = viewer.Work() + "/runs/";
  const std::string folder = viewer.RunFolder();
  EXPECT_TRUE(folder == RunLog::FormatFolderName(runs, before) || folder == RunLog::FormatFolderName(runs, after))
      << folder;
}

TEST(CommandLineTest, SighupEndsItCleanly) {
  e2e::VirtualDisplay display;
  Viewer viewer(display.Name());
  viewer.Start();
  ASSERT_TRUE(viewer.WaitForPicture()) << viewer.Output();
  viewer.Signal(SIGHUP);
  EXPECT_EQ(viewer.Exit(), 0);
  EXPECT_EQ(viewer.OutputLines().back(), "clean exit");
}

// quillon | head: once the reader is gone, console lines fail, but the viewer runs on and still
// logs; it ends cleanly when asked.
TEST(CommandLineTest, AClosedConsolePipeDoesNotEndIt) {
  e2e::VirtualDisplay display;
  WorkFolder work;
  int channel[2];
  ASSERT_EQ(pipe(channel), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(channel[0]);
    dup2(channel[1], 1);
    if (chdir(work.Path().c_str()) != 0) _exit(127);
    setenv("DISPLAY", display.Name().c_str(), 1);
    setenv("QUILLON_RUN_ROOT", (work.Path() + "/runs/").c_str(), 1);
    execl(QUILLON_BINARY, QUILLON_BINARY, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(channel[1]);
  char first[64];
  ASSERT_GT(read(channel[0], first, sizeof first), 0);  // something of the start-up reached the reader
  close(channel[0]);  // head has what it wanted
  EXPECT_TRUE(e2e::Eventually([&] { return e2e::WindowCoversScreen(display.Name(), "Quillon(TM)"); }));
  e2e::Shell("DISPLAY=" + display.Name() + " xdotool key p");  // its echo goes to the closed pipe
  const std::string log = work.Path() + "/runs/" + e2e::Shell("ls '" + work.Path() + "/runs' | head -n 1 | tr -d '\\n'") + "/log.txt";
  EXPECT_TRUE(e2e::Eventually([&] { return e2e::ReadFile(log).find(" p pressed") != std::string::npos; }))
      << e2e::ReadFile(log);
  kill(pid, SIGTERM);
  EXPECT_EQ(e2e::WaitExit(pid, e2e::kDeadlineSeconds), 0);
}

// A SIGTERM while the run log is being made (held here on a log.txt that is a named pipe nobody
// reads) already finds the handlers: the viewer ends cleanly instead of being killed. The open
// it interrupts fails, so the run goes to the fallback root.
TEST(CommandLineTest, ASigtermWhileTheRunLogIsMadeEndsItCleanly) {
  e2e::VirtualDisplay display;
  WorkFolder work;
  mkdir((work.Path() + "/fallback").c_str(), 0777);
  // This hour's folder, and the next hour's should the hour turn meanwhile.
  SYSTEMTIME now;
  GetSystemTime(&now);
  SYSTEMTIME next = now;
  next.wHour = static_cast<WORD>(now.wHour + 1);  // hour 24 is the next day's hour 0
  for (const SYSTEMTIME& hour : {now, next}) {
    const std::string folder = RunLog::FormatFolderName(work.Path() + "/runs/", hour);
    mkdir(folder.c_str(), 0777);
    ASSERT_EQ(mkfifo((folder + "/log.txt").c_str(), 0666), 0);
  }

  const pid_t pid = e2e::Spawn({QUILLON_BINARY},
                               {{"DISPLAY", display.Name()},
                                {"QUILLON_RUN_ROOT", work.Path() + "/runs/"},
                                {"QUILLON_RUN_ROOT_FALLBACK", work.Path() + "/fallback/"}},
                               work.Path(), work.Path() + "/stdout.txt", work.Path() + "/stderr.txt");
  // Blocked in opening the named pipe: the process waits in an open call.
  const std::string syscall = "/proc/" + std::to_string(pid) + "/syscall";
  ASSERT_TRUE(e2e::Eventually([&] {
    const std::string call = e2e::ReadFile(syscall);
    return call.compare(0, 4, "257 ") == 0 || call.compare(0, 2, "2 ") == 0;
  })) << e2e::ReadFile(syscall);
  kill(pid, SIGTERM);
  EXPECT_EQ(e2e::WaitExit(pid, e2e::kDeadlineSeconds), 0);
  const std::vector<std::string> lines = e2e::Lines(e2e::ReadFile(work.Path() + "/stdout.txt"));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "clean exit");
}

// Another user got to the fallback root first: this hour's folder (and the next hour's) is
// theirs, its log.txt a link to a private file. The viewer run by root refuses it, names a new
// folder of its own and keeps the log and the captures there; the private file and the planted
// folder get nothing.
TEST(CommandLineTest, ARunFolderPlantedByAnotherUserGetsNeitherTheLogNorTheCaptures) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a folder to another user takes root";
  e2e::VirtualDisplay display;
  WorkFolder work;
  const std::string fallback = work.Path() + "/fallback/", victim = work.Path() + "/victim.txt";
  Viewer viewer(display.Name(), {{"QUILLON_RUN_ROOT", "/nonexistent/"}, {"QUILLON_RUN_ROOT_FALLBACK", fallback}},
                work.Path());
  ASSERT_EQ(mkdir(fallback.c_str(), 0777), 0);
  ASSERT_EQ(chmod(fallback.c_str(), 01777), 0);  // as /tmp
  e2e::Shell("printf 'private\\n' > '" + victim + "' && chmod 600 '" + victim + "'");
  SYSTEMTIME now;
  GetSystemTime(&now);
  SYSTEMTIME next = now;
  next.wHour = static_cast<WORD>(now.wHour + 1);
  std::vector<std::string> planted;
  for (const SYSTEMTIME& hour : {now, next}) {
    planted.push_back(RunLog::FormatFolderName(fallback, hour));
    const std::string& folder = planted.back();
    ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    ASSERT_EQ(symlink(victim.c_str(), (folder + "/log.txt").c_str()), 0);
    ASSERT_EQ(lchown((folder + "/log.txt").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
  }
  viewer.Start();
  ASSERT_TRUE(viewer.WaitForPicture()) << viewer.Output();
  std::string made;
  for (const std::string& line : viewer.OutputLines()) {
    const std::string start = "Run folder ", end = " made for this run instead";
    if (line.size() > start.size() + end.size() && line.compare(0, start.size(), start) == 0 &&
        line.compare(line.size() - end.size(), end.size(), end) == 0)
      made = line.substr(start.size(), line.size() - start.size() - end.size());
  }
  ASSERT_NE(made, "") << viewer.Output();
  const std::string refused = made.substr(0, made.size() - 7);
  EXPECT_NE(viewer.Output().find("Run folder " + refused + " refused: it belongs to user 65534, not to this user (0)"),
            std::string::npos)
      << viewer.Output();
  viewer.Key("o");
  ASSERT_TRUE(e2e::Eventually([&] { return e2e::ReadFile(made + "/log.txt").find("/2.tif acquired at") != std::string::npos; }))
      << viewer.Output();
  viewer.Signal(SIGTERM);
  EXPECT_EQ(viewer.Exit(), 0);
  EXPECT_EQ(viewer.OutputLines().back(), "clean exit");
  EXPECT_EQ(e2e::ReadFile(victim), "private\n");
  for (const std::string& folder : planted) EXPECT_EQ(e2e::Shell("ls -A '" + folder + "'"), "log.txt\n") << folder;
  EXPECT_NE(e2e::ReadFile(made + "/log.txt").find("writing " + made + "/0.tif acquired at "), std::string::npos);
}

}  // namespace
