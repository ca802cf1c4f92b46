/*
 * Repeats write until the buffer is out or a call fails for good; zero bytes succeed without a
 * call.
 */
#include "base/Files.h"

#include <unistd.h>

#include <cerrno>

bool WriteAll(int fd, const void* data, size_t bytes, int* error) {
  const char* at = static_cast<const char*>(data);
  while (bytes > 0) {
    const ssize_t written = write(fd, at, bytes);
    // The signal came before anything was written, so the same range is tried again.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (error) *error = written < 0 ? errno : ENOSPC;
      return false;
    }
    at += written;
    bytes -= static_cast<size_t>(written);
  }
  return true;
}
