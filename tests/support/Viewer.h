// End-to-end harness: a virtual X display (Xvfb, 1024 x 768), the real viewer started on it in
// a scratch working folder, its console and exit code, keys and clicks (xdotool) and
// screenshots (ImageMagick's import) read back as RGB pixels.
#pragma once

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

inline bool Exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

inline void Sleep(double seconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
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
    Sleep(0.05);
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

// Xvfb on a display number of its own, for the life of the object.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    for (int number = 40 + getpid() % 400;; ++number) {
      if (Exists("/tmp/.X" + std::to_string(number) + "-lock")) continue;
      m_Name = ":" + std::to_string(number);
      m_Pid = Spawn({"/usr/bin/Xvfb", m_Name, "-screen", "0", "1024x768x24", "-nolisten", "tcp"}, {}, "",
                    "/dev/null", "/dev/null");
      for (int i = 0; i < 100 && !Exists("/tmp/.X11-unix/X" + std::to_string(number)); ++i) Sleep(0.05);
      if (WaitExit(m_Pid, 0.2) == -1) break;  // still running: it got the display
    }
  }
  ~VirtualDisplay() {
    kill(m_Pid, SIGTERM);
    if (WaitExit(m_Pid, 5) == -1) {
      kill(m_Pid, SIGKILL);
      WaitExit(m_Pid, 5);
    }
  }
  const std::string& Name() const { return m_Name; }

 private:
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
  void Start() { m_Pid = Spawn({QUILLON_BINARY}, m_Env, m_Work, m_Work + "/stdout.txt", m_Work + "/stderr.txt"); }
  std::string Output() const { return ReadFile(m_Work + "/stdout.txt"); }
  std::vector<std::string> OutputLines() const { return Lines(Output()); }
  std::string Errors() const { return ReadFile(m_Work + "/stderr.txt"); }

  // Waits until the console holds text; false on time-out or when the viewer ended first.
  bool WaitForOutput(const std::string& text, double seconds = 20) {
    for (double waited = 0; waited < seconds; waited += 0.05) {
      if (Output().find(text) != std::string::npos) return true;
      if (m_ExitCode == -2 && Ended()) return Output().find(text) != std::string::npos;
      Sleep(0.05);
    }
    return false;
  }

  // Exit code once ended (waits up to seconds), -1 while still running.
  int Exit(double seconds = 20) {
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

  Screenshot Capture(const std::string& savePngAs = "") const {
    Screenshot shot;
    std::string ppm = Shell("import -display " + m_Display + " -window root -depth 8 ppm:- 2>/dev/null");
    std::istringstream in(ppm);
    std::string magic;
    int maxValue = 0;
    in >> magic >> shot.width >> shot.height >> maxValue;
    in.get();
    if (magic != "P6" || maxValue != 255) return Screenshot{};
    shot.rgb.resize(3 * static_cast<size_t>(shot.width) * shot.height);
    in.read(reinterpret_cast<char*>(shot.rgb.data()), shot.rgb.size());
    if (!savePngAs.empty()) Shell("import -display " + m_Display + " -window root '" + savePngAs + "'");
    return shot;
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
