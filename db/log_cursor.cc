/*
 * Steps through the records of a log file, yielding header fields and key but skipping over the
 * value. Seek sets the byte range, and each Next decodes the record at pos_ from a buffer that
 * fill tops up. Next returns false both at the range's end and on failure; status_ tells them
 * apart and blocks further reads until another Seek.
 */
#include "db/log_cursor.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "db/record_format.h"
#include "util/file_io.h"
#include "util/posix_error.h"

namespace db {

namespace {
// Large enough that a log of small records costs one read per some thousand
// records, small enough to stay in the cache.
constexpr std::size_t kCursorBuffer = 1 << 16;
}  // namespace

Result<LogCursor> LogCursor::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PosixError("open", path, errno);
  return LogCursor(fd, path);
}

LogCursor::LogCursor(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

// Leaves -1 behind, so the moved-from cursor does not close the descriptor.
LogCursor::LogCursor(LogCursor&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      buf_(std::move(other.buf_)),
      bufStart_(other.bufStart_),
      pos_(other.pos_),
      end_(other.end_),
      status_(std::move(other.status_)) {}

LogCursor::~LogCursor() {
  if (fd_ >= 0) ::close(fd_);
}

void LogCursor::Seek(int64_t from, int64_t to) {
  pos_ = from;
  end_ = to;
  status_ = Status::OK();
  // What the buffer holds stays usable: the bytes below a log's end never
  // change once written.
}

bool LogCursor::fill(int64_t off, std::size_t n) {
  const int64_t have_end = bufStart_ + static_cast<int64_t>(buf_.size());
  if (off >= bufStart_ && off + static_cast<int64_t>(n) <= have_end) return true;
  // Reads ahead within the range: with 100 bytes left and n at 20 it asks for 100, while an n
  // above kCursorBuffer is read whole.
  const std::size_t want =
      std::max(n, static_cast<std::size_t>(std::min<int64_t>(kCursorBuffer, end_ - off)));
  buf_.resize(want);
  std::size_t got = 0;
  const int err = PreadFull(fd_, buf_.data(), want, off, &got);
  buf_.resize(got);
  bufStart_ = off;
  // A read-ahead cut short still serves if the n needed bytes arrived.
  if (got >= n) return true;
  status_ = err != 0 ? PosixError("read", path_, err) : ShortRead(0, got, path_);
  return false;
}

bool LogCursor::Next(RecordHead* head) {
  if (!status_.ok() || pos_ >= end_) return false;
  const auto damaged = [this] {
    status_ = Status::Corruption("damaged record at offset " + std::to_string(pos_));
    return false;
  };
  if (end_ - pos_ < static_cast<int64_t>(HeaderSize)) return damaged();
  if (!fill(pos_, HeaderSize)) return false;
  const Header h = DecodeHeader(buf_.data() + (pos_ - bufStart_));
  const uint64_t size = HeaderSize + uint64_t{h.key_size} + h.value_size;
  // Checked before the key is read, so a bad length neither sizes the buffer nor carries pos_ past
  // end_.
  if (size > static_cast<uint64_t>(end_ - pos_)) return damaged();
  if (!fill(pos_, HeaderSize + h.key_size)) return false;
  head->Type = h.type;
  // Points into buf_, so the key must be used or copied before the next call, which may refill it.
  head->Key = std::string_view(buf_.data() + (pos_ - bufStart_) + HeaderSize, h.key_size);
  head->Offset = pos_;
  head->CommitIndex = h.commit_index;
  head->Size = size;
  pos_ += static_cast<int64_t>(size);
  return true;
}

}  // namespace db
