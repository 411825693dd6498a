/*
 * Moves whole ranges with pread and pwrite, looping over partial transfers and interrupted calls
 * and returning 0 or an errno value. PreadGrowing builds on PreadFull to extend a string in steps.
 * Offsets are passed explicitly, so the descriptor's own position is neither used nor moved.
 */
#include "db/file_io.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "db/posix_error.h"

namespace db {

Status ShortRead(int err, uint64_t got, const std::string& path) {
  if (err != 0) return PosixError("read", path, err);
  return Status::Error(got == 0 ? "EOF" : "unexpected EOF");
}

int PwriteFull(int fd, const char* data, std::size_t n, int64_t off, std::size_t* written) {
  *written = 0;
  while (*written < n) {
    ssize_t r = ::pwrite(fd, data + *written, n - *written, off + static_cast<int64_t>(*written));
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A zero return sets no errno, and retrying it could loop forever.
    if (r == 0) return EIO;
    *written += static_cast<std::size_t>(r);
  }
  return 0;
}

int PreadFull(int fd, char* dst, std::size_t n, int64_t off, std::size_t* got) {
  *got = 0;
  while (*got < n) {
    ssize_t r = ::pread(fd, dst + *got, n - *got, off + static_cast<int64_t>(*got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // End of file is not an error here: the result is 0 and *got falls short of n.
    if (r == 0) break;
    *got += static_cast<std::size_t>(r);
  }
  return 0;
}

int PreadGrowing(int fd, std::string* dst, uint64_t n, int64_t off, uint64_t expected) {
  uint64_t done = dst->size();
  // With an empty dst, n 100 and expected 40, the first read asks for 40 bytes; only if all arrive
  // does dst grow further, by at most kGrowthStep a round.
  uint64_t target = std::max(done, std::min(n, expected));
  for (;;) {
    dst->resize(static_cast<std::size_t>(target));
    std::size_t got = 0;
    const int err = PreadFull(fd, dst->data() + done, static_cast<std::size_t>(target - done),
                              off + static_cast<int64_t>(done), &got);
    done += got;
    if (err != 0) {
      dst->resize(static_cast<std::size_t>(done));
      return err;
    }
    if (done < target || done == n) break;
    target = done + std::min(n - done, kGrowthStep);
  }
  dst->resize(static_cast<std::size_t>(done));
  return 0;
}

uint64_t BytesFrom(int fd, uint64_t from) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return 0;
  const auto size = static_cast<uint64_t>(st.st_size);
  return size > from ? size - from : 0;
}

}  // namespace db
