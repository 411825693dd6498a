/*
 * Serves reads in file order from a buffer whose unread bytes lie between pos_ and end_. Read and
 * Fill top it up with read(2), retry on EINTR and stop for good once err_ is set; ReadGrowing sits
 * on Read.
 */
#include "db/sequential_reader.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "util/file_io.h"

namespace db {

std::size_t SequentialReader::Read(char* dst, std::size_t n) {
  std::size_t done = 0;
  while (done < n && err_ == 0) {
    if (pos_ == end_) {
      // The buffer is empty here, so bypassing it keeps byte order: with 100 bytes buffered and n
      // = 10000, 100 are copied, then up to 9900 read directly.
      const bool direct = n - done >= sizeof(buf_);
      ssize_t r = ::read(fd_, direct ? dst + done : buf_, direct ? n - done : sizeof(buf_));
      if (r < 0) {
        if (errno != EINTR) err_ = errno;
        continue;
      }
      if (r == 0) break;
      if (direct) {
        done += static_cast<std::size_t>(r);
        continue;
      }
      pos_ = 0;
      end_ = static_cast<std::size_t>(r);
    }
    const std::size_t take = std::min(n - done, end_ - pos_);
    std::memcpy(dst + done, buf_ + pos_, take);
    pos_ += take;
    done += take;
  }
  return done;
}

void SequentialReader::Fill(std::size_t n) {
  // Frees the tail so n bytes fit; the ranges may overlap, hence memmove.
  std::memmove(buf_, buf_ + pos_, end_ - pos_);
  end_ -= pos_;
  pos_ = 0;
  while (end_ < n && err_ == 0) {
    ssize_t r = ::read(fd_, buf_ + end_, sizeof(buf_) - end_);
    if (r < 0) {
      if (errno != EINTR) err_ = errno;
      continue;
    }
    if (r == 0) break;
    end_ += static_cast<std::size_t>(r);
  }
}

uint64_t ReadGrowing(SequentialReader& in, std::string* dst, uint64_t n, uint64_t expected) {
  uint64_t done = 0;
  uint64_t target = std::min(n, expected);
  for (;;) {
    dst->resize(static_cast<std::size_t>(target));
    done += in.Read(dst->data() + done, static_cast<std::size_t>(target - done));
    // A short count means end of file or an error, so growth stops there.
    if (done < target || done == n) break;
    target = done + std::min(n - done, kGrowthStep);
  }
  dst->resize(static_cast<std::size_t>(done));
  return done;
}

}  // namespace db
