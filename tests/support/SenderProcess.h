// The test sender (Debian's OpenIGTLink library, tests/peer/IgtlSender.cpp) as a process of the
// end-to-end tests.
#pragma once

#include "support/Viewer.h"

#include <signal.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace e2e {

// Listens on a port of its own choosing (or the given one) and sends as its options say; killed
// with the object.
class Sender {
 public:
  explicit Sender(const std::vector<std::string>& options, int port = 0) {
    char pattern[] = "/tmp/quillon-sender-XXXXXX";
    m_Folder = mkdtemp(pattern);
    std::vector<std::string> argv = {QUILLON_IGTL_SENDER, "--port", std::to_string(port)};
    argv.insert(argv.end(), options.begin(), options.end());
    m_Pid = Spawn(argv, {}, "", m_Folder + "/out.txt", m_Folder + "/err.txt");
  }
  ~Sender() {
    kill(m_Pid, SIGKILL);
    WaitExit(m_Pid, 5);
    Shell("rm -rf '" + m_Folder + "'");
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  std::string Output() const { return ReadFile(m_Folder + "/out.txt") + ReadFile(m_Folder + "/err.txt"); }
  bool WaitFor(const std::string& text) const {
    return Eventually([&] { return Output().find(text) != std::string::npos; });
  }
  // The port it listens on; 0 when it never said.
  int Port() const {
    if (!WaitFor("listening on ")) return 0;
    const std::string said = Output();
    return std::atoi(said.c_str() + said.find("listening on ") + 13);
  }
  void Signal(int signal) { kill(m_Pid, signal); }
  int Exit() { return WaitExit(m_Pid, 30); }

 private:
  std::string m_Folder;
  pid_t m_Pid;
};

}  // namespace e2e
