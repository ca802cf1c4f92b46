// A stream's text collected while another thread may write to it.
#pragma once

#include <chrono>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>

// Collects a stream's text while it lives; safe to read while another thread writes.
class LockedCapture : public std::streambuf {
 public:
  explicit LockedCapture(std::ostream& stream) : m_Stream(stream), m_Old(stream.rdbuf(this)) {}
  ~LockedCapture() override { m_Stream.rdbuf(m_Old); }
  std::string Text() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Text;
  }
  size_t Count(const std::string& line) {
    const std::string text = Text();
    size_t count = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
    return count;
  }
  // Waits (up to a generous deadline) until the text holds line.
  bool WaitFor(const std::string& line) {
    for (int i = 0; i < 2000; ++i) {
      if (Count(line)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 protected:
  int overflow(int c) override {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (c != EOF) m_Text += static_cast<char>(c);
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Text.append(s, static_cast<size_t>(n));
    return n;
  }

 private:
  std::mutex m_Mutex;
  std::string m_Text;
  std::ostream& m_Stream;
  std::streambuf* m_Old;
};
