// Small helpers shared by the unit tests: console and error capture, whole-file reads, a
// scratch folder, the run log redirected to a file of the test's own.
#pragma once

#include "base/RunLog.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

// Sets an environment variable (or removes it, given nullptr) while it lives, then puts back
// what was there before.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value) : m_Name(name) {
    const char* previous = getenv(name);
    m_HadValue = previous != nullptr;
    if (previous) m_Previous = previous;
    if (value) setenv(name, value, 1); else unsetenv(name);
  }
  ScopedEnvironment(const char* name, const std::string& value) : ScopedEnvironment(name, value.c_str()) {}
  ~ScopedEnvironment() {
    if (m_HadValue) setenv(m_Name.c_str(), m_Previous.c_str(), 1); else unsetenv(m_Name.c_str());
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::string m_Name;
  std::string m_Previous;
  bool m_HadValue = false;
};

// Several environment settings for one test, each put back as it was when the object ends.
class ScopedSettings {
 public:
  void Set(const char* name, const std::string& value) { m_Held.push_back(std::make_unique<ScopedEnvironment>(name, value)); }
  ~ScopedSettings() {
    while (!m_Held.empty()) m_Held.pop_back();  // the last set is put back first
  }

 private:
  std::vector<std::unique_ptr<ScopedEnvironment>> m_Held;
};

// Collects what a standard stream receives while it lives.
class StreamCapture {
 public:
  explicit StreamCapture(std::ostream& stream) : m_Stream(stream), m_Old(stream.rdbuf(m_Text.rdbuf())) {}
  ~StreamCapture() { m_Stream.rdbuf(m_Old); }
  StreamCapture(const StreamCapture&) = delete;
  StreamCapture& operator=(const StreamCapture&) = delete;
  std::string Text() const { return m_Text.str(); }
  std::vector<std::string> Lines() const { return SplitLines(m_Text.str()); }

  static std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::ostringstream m_Text;
  std::ostream& m_Stream;
  std::streambuf* m_Old;
};

// Collects what std::cout receives while it lives.
class ConsoleCapture : public StreamCapture {
 public:
  ConsoleCapture() : StreamCapture(std::cout) {}
};

// Collects what std::cerr receives while it lives.
class ErrorCapture : public StreamCapture {
 public:
  ErrorCapture() : StreamCapture(std::cerr) {}
};

// A whole file's bytes; empty when it cannot be read.
inline std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A fresh folder that becomes the working directory while it lives.
class ScratchFolder {
 public:
  ScratchFolder() {
    char pattern[] = "/tmp/quillon-test-XXXXXX";
    m_Path = mkdtemp(pattern);
    char previous[4096];
    m_Previous = getcwd(previous, sizeof previous) ? previous : "/tmp";
    if (chdir(m_Path.c_str()) != 0) m_Path.clear();
  }
  ~ScratchFolder() {
    if (chdir(m_Previous.c_str()) != 0) return;
    std::string command = "rm -rf '" + m_Path + "'";
    if (system(command.c_str()) != 0) return;
  }
  const std::string& Path() const { return m_Path; }

  // For a process that ends through exit (a death test's child), which skips destructors.
  void RemoveAtExit() const {
    static std::string path;
    path = m_Path;
    atexit([] {
      std::string command = "rm -rf '" + path + "'";
      if (system(command.c_str()) != 0) return;
    });
  }

 private:
  std::string m_Path;
  std::string m_Previous;
};

// Points the global run log at a file of this test's own, so parallel tests never mix lines.
class RunLogToFile {
 public:
  explicit RunLogToFile(const std::string& path) : m_Path(path) {
    runLog->m_Stream.close();
    runLog->m_Stream.clear();
    runLog->m_Stream.open(path, std::ios::out | std::ios::trunc);
  }
  ~RunLogToFile() { runLog->m_Stream.close(); }
  // The records without their time stamps ("MM/DD/YYYY hh:mm:ss:mmm " is 24 characters).
  std::vector<std::string> Messages() const {
    std::vector<std::string> messages;
    for (const std::string& line : Lines()) messages.push_back(line.size() >= 24 ? line.substr(24) : line);
    return messages;
  }
  std::vector<std::string> Lines() const {
    runLog->m_Stream.flush();
    return ConsoleCapture::SplitLines(FileText(m_Path));
  }

 private:
  std::string m_Path;
};
