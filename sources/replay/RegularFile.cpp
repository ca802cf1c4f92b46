/*
 * Opens files for reading and refuses whatever is not a regular file. The same test of the file's
 * kind runs twice: on the path before open(), and on the descriptor after it. On success the
 * caller owns the descriptor and has to close it; on failure it is already closed here.
 */
#include "sources/replay/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

const char* KindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISDIR(mode)) return "a folder";
  return nullptr;
}

bool Regular(const std::string& path, const struct stat& info, std::string* reason) {
  if (S_ISREG(info.st_mode)) return true;
  const char* kind = KindOf(info.st_mode);
  *reason = path + (kind ? std::string(" is ") + kind + ", not a regular file" : " is not a regular file");
  return false;
}

}  // namespace

bool IsNotRegularFile(const std::string& path, std::string* reason) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && !Regular(path, info, reason);
}

int OpenRegularFile(const std::string& path, std::string* reason) {
  if (IsNotRegularFile(path, reason)) return -1;
  // Without blocking, in case the path became a FIFO since stat; checked again on the descriptor.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *reason = strerror(errno);
    return -1;
  }
  struct stat info;
  // Setting the status flags to 0 drops O_NONBLOCK, so later reads block. O_CLOEXEC is a
  // descriptor flag and stays.
  if (fstat(fd, &info) != 0 || fcntl(fd, F_SETFL, 0) != 0) {
    *reason = strerror(errno);
    close(fd);
    return -1;
  }
  if (!Regular(path, info, reason)) {
    close(fd);
    return -1;
  }
  return fd;
}
