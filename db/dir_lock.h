// DirectoryLock: the mark that one engine owns a data directory.
//
// Two engines on one directory would each keep their own append offset and
// overwrite each other's records, so an engine holds an exclusive flock(2)
// on the file LOCK in its directory for as long as it is open. The lock
// sits on a file of its own rather than on values.data because Compact and
// Restore rename a new file over values.data, and a lock on the old inode
// would no longer guard the log. The kernel drops the lock when the
// descriptor is closed or the process dies, SIGKILL included, so nothing
// is left to clean up after a crash. The file itself is empty and stays.
//
// flock locks belong to an open file description: a second engine in the
// same process opens LOCK anew and is refused like one in another process.
// A child made by fork() without exec shares the parent's description and
// with it the lock; the descriptor is close-on-exec, so an exec'd program
// never holds it.
#ifndef QUILLON_DB_DIR_LOCK_H_
#define QUILLON_DB_DIR_LOCK_H_

#include <string>

#include "db/status.h"

namespace db {

class DirectoryLock {
 public:
  DirectoryLock() = default;  // holds nothing
  ~DirectoryLock() { Release(); }
  DirectoryLock(DirectoryLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DirectoryLock& operator=(DirectoryLock&& other) noexcept;
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

  // Gives the lock up; nothing happens when none is held.
  void Release();

  bool held() const { return fd_ >= 0; }

 private:
  friend Result<DirectoryLock> LockDirectory(const std::string& dir);
  explicit DirectoryLock(int fd) : fd_(fd) {}

  int fd_ = -1;
};

// Takes the lock of dir (an existing directory), creating dir/LOCK when
// missing, without waiting. Errors: "lock <dir>/LOCK: the data directory is
// in use by another engine" while another engine holds it, else the
// platform's, e.g. "open <dir>/LOCK: permission denied".
Result<DirectoryLock> LockDirectory(const std::string& dir);

}  // namespace db

#endif  // QUILLON_DB_DIR_LOCK_H_
