// Shared by the fuzzing harnesses: a scratch working folder for the files the viewer reads by
// fixed names, a quiet console, and a check that aborts (so libFuzzer keeps the input).
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

namespace fuzz {

// Aborts with the broken property; libFuzzer then saves the input as a crash.
#define FUZZ_CHECK(condition)                                                       \
  do {                                                                              \
    if (!(condition)) {                                                             \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

// Status lines of the viewer would flood the fuzzer's output; they are dropped.
inline void QuietConsole() { std::cout.rdbuf(nullptr); }

// While it lives, the working folder is a scratch folder of this process (libFuzzer's own
// paths stay relative to the folder it was started in).
class InScratchFolder {
 public:
  InScratchFolder() : m_Previous(open(".", O_RDONLY | O_DIRECTORY)) {
    if (chdir(Path().c_str()) != 0) std::abort();
  }
  ~InScratchFolder() {
    if (fchdir(m_Previous) != 0) std::abort();
    close(m_Previous);
  }
  static const std::string& Path() {
    static const std::string path = [] {
      // In memory where there is such a file system: every input is written and read back.
      char memory[] = "/dev/shm/quillon-fuzz-XXXXXX";
      char disk[] = "/tmp/quillon-fuzz-XXXXXX";
      const char* made = mkdtemp(memory);
      if (!made) made = mkdtemp(disk);
      if (!made) std::abort();
      static const std::string removal = std::string("rm -rf '") + made + "'";
      atexit([] {
        if (system(removal.c_str()) != 0) return;
      });
      return std::string(made);
    }();
    return path;
  }

 private:
  int m_Previous;
};

inline void WriteFile(const std::string& name, const uint8_t* data, size_t size) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// Reads fixed-size values off the front of the input; zeros once it runs out.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : m_Data(data), m_Size(size) {}
  template <typename T>
  T Take() {
    T value{};
    unsigned char* out = reinterpret_cast<unsigned char*>(&value);
    for (size_t i = 0; i < sizeof(T) && m_Used < m_Size; ++i) out[i] = m_Data[m_Used++];
    return value;
  }
  const uint8_t* Rest() const { return m_Data + m_Used; }
  size_t RestSize() const { return m_Size - m_Used; }

 private:
  const uint8_t* m_Data;
  size_t m_Size;
  size_t m_Used = 0;
};

}  // namespace fuzz
