/*
 * Opens or creates the LOCK file, tries a non-blocking flock on it, and hands the descriptor to a
 * move-only owner that closes it on release.
 */
#include "db/dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "util/posix_error.h"

namespace db {

DirectoryLock& DirectoryLock::operator=(DirectoryLock&& other) noexcept {
  if (this != &other) {
    // Overwriting fd_ without this would leak the descriptor and keep its directory locked.
    Release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void DirectoryLock::Release() {
  if (fd_ < 0) return;
  // Closing the only descriptor of the open file description drops the lock.
  ::close(fd_);
  // Turns the destructor's call after an explicit Release into a no-op.
  fd_ = -1;
}

Result<DirectoryLock> LockDirectory(const std::string& dir) {
  const std::string path = dir + "/LOCK";
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return PosixError("open", path, errno);
  // Owns fd from here, so the error returns below close it.
  DirectoryLock lock(fd);
  int r;
  do {
    r = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    if (errno == EWOULDBLOCK) {
      return Status::Busy("lock " + path + ": the data directory is in use by another engine");
    }
    return PosixError("lock", path, errno);
  }
  return lock;
}

}  // namespace db
