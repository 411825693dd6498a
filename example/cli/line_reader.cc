#include "example/cli/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace cli {

namespace {

std::string_view DropCarriageReturn(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

LineReader::LineReader(int fd) : fd_(fd), buffer_(new char[kBufferBytes]) {}

bool LineReader::Fill() {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer_.get() + end_, kBufferBytes - end_);
    if (n > 0) {
      end_ += static_cast<std::size_t>(n);
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) read_error_ = errno;
    return false;
  }
}

bool LineReader::ReadLine(std::string_view* line) {
  if (done_) return false;
  std::size_t scanned = start_;  // bytes before this hold no line feed
  for (;;) {
    const void* lf = std::memchr(buffer_.get() + scanned, '\n', end_ - scanned);
    if (lf != nullptr) {
      const std::size_t at = static_cast<const char*>(lf) - buffer_.get();
      *line = DropCarriageReturn(std::string_view(buffer_.get() + start_, at - start_));
      start_ = at + 1;
      return true;
    }
    scanned = end_;
    if (end_ - start_ == kBufferBytes) {  // a full buffer without a line feed
      long_line_ = true;
      break;
    }
    if (start_ > 0) {
      // Move the partial line to the front so that the buffer can take the
      // rest of it.
      std::memmove(buffer_.get(), buffer_.get() + start_, end_ - start_);
      end_ -= start_;
      scanned -= start_;
      start_ = 0;
    }
    if (!Fill()) {
      if (start_ == end_) break;
      *line = DropCarriageReturn(std::string_view(buffer_.get() + start_, end_ - start_));
      start_ = end_;
      done_ = true;
      return true;
    }
  }
  done_ = true;
  return false;
}

}  // namespace cli
