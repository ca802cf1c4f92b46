// Recordings are read from regular files only. A FIFO blocks in open() itself and a device
// (/dev/zero) never ends, so every path is looked at with stat() before it is opened, and a
// descriptor is opened without blocking and checked again with fstat().
#pragma once

#include <string>

// True when path names something (after symbolic links) that is not a regular file, with the
// reason, e.g. "<path> is a FIFO, not a regular file". False for a regular file and for a path
// that cannot be looked at (whose open then fails as it always did).
bool IsNotRegularFile(const std::string& path, std::string* reason);

// Opens a regular file for reading (blocking reads, close-on-exec); -1 with the reason when it
// cannot be opened (the system's error text) or is not a regular file.
int OpenRegularFile(const std::string& path, std::string* reason);
