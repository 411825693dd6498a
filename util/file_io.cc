/*
 * Loops pread and pwrite until the wanted byte count is met, the file ends or a call fails.
 * PreadFull is the base of the reads: PreadGrowing calls it on a growing buffer, and CopyRange
 * alternates it with PwriteFull. The end of the file is no error to them; it shows as a count
 * below the one asked for, which ShortRead can turn into a Status.
 */
#include "util/file_io.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "util/posix_error.h"

namespace db {

Status ShortRead(int err, uint64_t got, const std::string& path) {
  if (err != 0) return PosixError("read", path, err);
  // Under the engine a read runs short only where a record it knows of
  // should be: the log lost bytes it held.
  return Status::Corruption(got == 0 ? "EOF" : "unexpected EOF");
}

int PwriteFull(int fd, const char* data, std::size_t n, int64_t off, std::size_t* written) {
  *written = 0;
  while (*written < n) {
    ssize_t r = ::pwrite(fd, data + *written, n - *written, off + static_cast<int64_t>(*written));
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // No progress and no errno to report: looping on could spin forever, so it becomes EIO.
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
    if (r == 0) break;
    *got += static_cast<std::size_t>(r);
  }
  return 0;
}

int PreadGrowing(int fd, std::string* dst, uint64_t n, int64_t off, uint64_t expected) {
  uint64_t done = dst->size();
  // With 10 bytes held, n = 200000 and expected = 100000, target runs 100000, 165536, 200000. If
  // expected is no more than what dst holds, the first pass reads nothing and the steps below do
  // the work.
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
    // Falling short of target without an error means the file ended; the resize below then cuts
    // the unread tail.
    if (done < target || done == n) break;
    target = done + std::min(n - done, kGrowthStep);
  }
  dst->resize(static_cast<std::size_t>(done));
  return 0;
}

Status CopyRange(int fd, const std::string& path, int out, const std::string& out_path,
                 int64_t from, int64_t to) {
  constexpr std::size_t kChunk = 1 << 16;
  std::unique_ptr<char[]> chunk(new char[kChunk]);
  for (int64_t pos = from; pos < to;) {
    const auto want = static_cast<std::size_t>(std::min<int64_t>(to - pos, kChunk));
    std::size_t got = 0;
    if (int err = PreadFull(fd, chunk.get(), want, pos, &got); err != 0) {
      return PosixError("read", path, err);
    }
    if (got == 0) break;  // the file is shorter than it was: nothing more to copy
    std::size_t written = 0;
    // With from = 4096, the chunk read at 69632 lands at 65536 in out.
    if (int err = PwriteFull(out, chunk.get(), got, pos - from, &written); err != 0) {
      return PosixError("write", out_path, err);
    }
    pos += static_cast<int64_t>(got);
  }
  return Status::OK();
}

uint64_t BytesFrom(int fd, uint64_t from) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return 0;
  const auto size = static_cast<uint64_t>(st.st_size);
  // The comparison keeps the unsigned subtraction from wrapping when from lies past the end.
  return size > from ? size - from : 0;
}

}  // namespace db
