// End-to-end harness: a virtual X display (Xvfb, 1024 x 768), the real viewer started on it in
// a scratch working folder, its console and exit code, keys and clicks (xdotool) and
// screenshots read back as RGB pixels. Nothing waits a fixed time: every wait is for an event
// (a line, a file, the picture on the screen) with a deadline generous enough for a loaded
// machine.
#pragma once

#include "support/XScreen.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

// Long enough for a start-up or a redraw on a machine whose cores are all busy.
const double kDeadlineSeconds = 60;

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Lines without the stale-picture watchdog's records, which a loaded machine may add anywhere
// (a scanner thread held off the cores for a quarter second is a real stall on the screen).
inline std::vector<std::string> WithoutWatchdogRecords(const std::vector<std::string>& lines) {
  std::vector<std::string> kept;
  for (const std::string& line : lines)
    if (line.find("no new frames since ") == std::string::npos && line.find("frames again after ") == std::string::npos)
      kept.push_back(line);
  return kept;
}

inline bool Exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

// Polls until ready() holds or the deadline passes; whether it held.
template <typename Ready>
bool Eventually(Ready ready, double seconds = kDeadlineSeconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Runs a shell command; its standard output.
inline std::string Shell(const std::string& command) {
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
    pclose(pipe);
  }
  return output;
}

// A scratch folder for one test, removed with it (kept with QUILLON_KEEP_E2E).
struct TempFolder {
  explicit TempFolder(const std::string& kind = "replay") {
    std::string pattern = "/tmp/quillon-" + kind + "-XXXXXX";
    path = mkdtemp(&pattern[0]);
  }
  ~TempFolder() {
    if (!getenv("QUILLON_KEEP_E2E")) Shell("rm -rf '" + path + "'");
  }
  std::string Make(const std::string& name) const {
    mkdir((path + "/" + name).c_str(), 0777);
    return path + "/" + name;
  }
  std::string path;
};

// Starts a process with extra environment, output to files; the pid.
inline pid_t Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                   const std::string& workDir, const std::string& outPath, const std::string& errPath) {
  pid_t pid = fork();
  if (pid == 0) {
    if (!workDir.empty() && chdir(workDir.c_str()) != 0) _exit(127);
    for (const auto& [name, value] : env) {
      if (value.empty()) unsetenv(name.c_str()); else setenv(name.c_str(), value.c_str(), 1);
    }
    if (!freopen(outPath.c_str(), "w", stdout) || !freopen(errPath.c_str(), "w", stderr)) _exit(127);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// Waits for the process to end; its exit code, 128 + signal when killed, or -1 on time-out.
inline int WaitExit(pid_t pid, double seconds) {
  for (double waited = 0;; waited += 0.05) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (waited >= seconds) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

struct Rgb {
  int r, g, b;
  bool Near(int red, int green, int blue, int tolerance = 40) const {
    return std::abs(r - red) <= tolerance && std::abs(g - green) <= tolerance && std::abs(b - blue) <= tolerance;
  }
};

struct Screenshot {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
  Rgb At(int x, int y) const {
    const unsigned char* p = &rgb[3 * (static_cast<size_t>(y) * width + x)];
    return Rgb{p[0], p[1], p[2]};
  }
};

// Mean brightness of a screen rectangle (right and bottom exclusive).
inline double Mean(const Screenshot& shot, int x0, int y0, int x1, int y1) {
  double sum = 0;
  int n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x, ++n) {
      const Rgb p = shot.At(x, y);
      sum += (p.r + p.g + p.b) / 3.0;
    }
  return n ? sum / n : 0;
}

// Xvfb on a display it picks itself (-displayfd: never one that another server holds), for the
// life of the object. -noreset: a server that resets when its last client leaves refuses the
// next one for a moment, and a viewer started then finds no display. Name() is empty when it did not come up.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    int channel[2];
    if (pipe(channel) != 0) return;
    m_Pid = fork();
    if (m_Pid == 0) {
      close(channel[0]);
      if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(127);
      const std::string fd = std::to_string(channel[1]);
      execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(channel[1]);
    // Xvfb writes its display number and a line end once it accepts connections.
    std::string number;
    for (char c; ReadWithin(channel[0], &c, kDeadlineSeconds) && c != '\n';) number += c;
    close(channel[0]);
    if (!number.empty()) m_Name = ":" + number;
  }
  ~VirtualDisplay() {
    if (m_Pid <= 0) return;
    kill(m_Pid, SIGTERM);
    if (WaitExit(m_Pid, 10) == -1) {
      kill(m_Pid, SIGKILL);
      WaitExit(m_Pid, 10);
    }
  }
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;
  const std::string& Name() const { return m_Name; }

 private:
  static bool ReadWithin(int fd, char* c, double seconds) {
    pollfd wanted{fd, POLLIN, 0};
    return poll(&wanted, 1, static_cast<int>(seconds * 1000)) == 1 && read(fd, c, 1) == 1;
  }

  std::string m_Name;
  pid_t m_Pid = -1;
};

// The viewer on a virtual display, in a working folder of its own (run folders below it).
class Viewer {
 public:
  // env adds to or (with an empty value) removes from the viewer's environment. A given work
  // folder (an earlier viewer's) is reused and left in place.
  Viewer(const std::string& display, std::map<std::string, std::string> env = {}, const std::string& work = "") {
    char pattern[] = "/tmp/quillon-e2e-XXXXXX";
    m_OwnsWork = work.empty();
    m_Work = work.empty() ? std::string(mkdtemp(pattern)) : work;
    mkdir((m_Work + "/runs").c_str(), 0777);
    env.emplace("DISPLAY", display);
    env.emplace("QUILLON_RUN_ROOT", m_Work + "/runs/");
    env.emplace("QUILLON_SIM_SEED", "11");
    m_Display = display;
    m_Env = env;
  }
  ~Viewer() {
    if (m_Pid > 0 && m_ExitCode == -2) {
      kill(m_Pid, SIGKILL);
      WaitExit(m_Pid, 5);
    }
    if (m_OwnsWork && !getenv("QUILLON_KEEP_E2E")) Shell("rm -rf '" + m_Work + "'");
  }

  const std::string& Work() const { return m_Work; }
  pid_t Pid() const { return m_Pid; }
  void Start() { m_Pid = Spawn({QUILLON_BINARY}, m_Env, m_Work, m_Work + "/stdout.txt", m_Work + "/stderr.txt"); }
  std::string Output() const { return ReadFile(m_Work + "/stdout.txt"); }
  std::vector<std::string> OutputLines() const { return Lines(Output()); }
  std::string Errors() const { return ReadFile(m_Work + "/stderr.txt"); }

  // Waits until the console holds text; false on time-out or when the viewer ended first.
  bool WaitForOutput(const std::string& text, double seconds = kDeadlineSeconds) {
    Eventually([&] { return Output().find(text) != std::string::npos || m_ExitCode != -2 || Ended(); }, seconds);
    return Output().find(text) != std::string::npos;
  }
  // Waits until the run log holds text.
  bool WaitForLog(const std::string& text, double seconds = kDeadlineSeconds) {
    return Eventually([&] { return ReadFile(RunFolder() + "/log.txt").find(text) != std::string::npos; }, seconds);
  }

  // Waits until the viewer's window is mapped full-screen and shows a scan picture: speckle of
  // many gray levels in the middle of the screen (the buffer before the first frame shows as
  // one flat colour). False on time-out or when the viewer ended first.
  bool WaitForPicture(double seconds = kDeadlineSeconds) {
    bool shown = false;
    Eventually([&] { return m_ExitCode != -2 || Ended() || (shown = WindowFullScreen() && ShowsPicture(Capture(), 448, 320)); },
               seconds);
    return shown;
  }
  // Whether the 128 x 128 block at (x, y) holds speckle rather than one flat colour.
  static bool ShowsPicture(const Screenshot& shot, int x, int y) {
    if (shot.width < x + 128 || shot.height < y + 128) return false;
    bool seen[256] = {};
    int levels = 0;
    for (int dy = 0; dy < 128; ++dy)
      for (int dx = 0; dx < 128; ++dx) {
        const Rgb p = shot.At(x + dx, y + dy);
        if (!seen[p.g]) seen[p.g] = true, ++levels;
      }
    return levels >= 16;
  }
  // The viewer's window is mapped and covers the screen.
  bool WindowFullScreen() const { return WindowCoversScreen(m_Display, "Quillon(TM)"); }

  // Exit code once ended (waits up to seconds), -1 while still running.
  int Exit(double seconds = kDeadlineSeconds) {
    if (m_ExitCode == -2) {
      int code = WaitExit(m_Pid, seconds);
      if (code != -1) m_ExitCode = code;
    }
    return m_ExitCode == -2 ? -1 : m_ExitCode;
  }
  void Signal(int signal) { kill(m_Pid, signal); }

  // xdotool key names, e.g. "d", "p", "Right", "End", "Return", "space".
  void Key(const std::string& keys) { Shell("DISPLAY=" + m_Display + " xdotool key --delay 120 " + keys); }
  void Click(int x, int y) {
    Shell("DISPLAY=" + m_Display + " xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1");
  }

  // The whole screen; empty when the display cannot be read.
  Screenshot Capture() const {
    Screenshot shot;
    if (!ReadScreen(m_Display, &shot.width, &shot.height, &shot.rgb)) return Screenshot{};
    return shot;
  }
  // Takes screenshots until check (which names what it misses, "" when all is there) passes or
  // the deadline passes; the last answer.
  template <typename Check>
  std::string WaitForScreen(Check check, double seconds = kDeadlineSeconds) const {
    std::string missing;
    Eventually([&] { return (missing = check(Capture())).empty(); }, seconds);
    return missing;
  }

  // The one run folder below runs/ (created by the run log).
  std::string RunFolder() const {
    std::string name = Shell("ls '" + m_Work + "/runs' | head -n 1");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return m_Work + "/runs/" + name;
  }

 private:
  bool Ended() {
    int code = WaitExit(m_Pid, 0);
    if (code != -1) m_ExitCode = code;
    return code != -1;
  }

  std::string m_Work;
  bool m_OwnsWork = true;
  std::string m_Display;
  std::map<std::string, std::string> m_Env;
  pid_t m_Pid = -1;
  int m_ExitCode = -2;  // -2: not ended (or not started)
};

}  // namespace e2e
