// Plain system-call file helpers every layer uses.
#pragma once

#include <cstddef>

// Writes all bytes to fd, again after a signal or a short write. False when a write fails, with
// its errno in *error (ENOSPC for a write that took nothing without an error).
bool WriteAll(int fd, const void* data, size_t bytes, int* error = nullptr);
