// SequentialReader: reads a file front to back through a fixed buffer, for
// the replay of the value log.
//
// It reads from the descriptor's current position with read(2); the
// descriptor stays the caller's and nothing else may move its position
// while the reader is in use. A reader belongs to one thread. Peek and Skip
// are inline since the replay calls them once per record.
#ifndef QUILLON_DB_SEQUENTIAL_READER_H_
#define QUILLON_DB_SEQUENTIAL_READER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace db {

class SequentialReader {
 public:
  // The buffer's size: requests of at least this many bytes go straight
  // into the caller's memory.
  static constexpr std::size_t kBufferSize = 4096;

  explicit SequentialReader(int fd) : fd_(fd) {}
  SequentialReader(const SequentialReader&) = delete;
  SequentialReader& operator=(const SequentialReader&) = delete;

  // Copies up to n bytes into dst and returns how many; fewer than n means
  // the file ended (err() == 0) or a read failed (err() is its errno).
  std::size_t Read(char* dst, std::size_t n);

  // The buffered bytes ahead, at least n of them (n at most kBufferSize)
  // unless the file ends or a read fails first. The view lasts until the
  // next call.
  std::string_view Peek(std::size_t n) {
    if (end_ - pos_ < n) Fill(n);
    return std::string_view(buf_ + pos_, end_ - pos_);
  }

  // Passes over n bytes that Peek has shown.
  void Skip(std::size_t n) { pos_ += n; }

  int err() const { return err_; }

 private:
  // Moves the unread bytes to the front and reads until n are buffered.
  void Fill(std::size_t n);

  const int fd_;
  int err_ = 0;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  char buf_[kBufferSize];
};

// Reads n bytes from in into *dst, which ends up holding exactly the bytes
// read; returns how many. The buffer first grows to at most `expected`
// bytes (what the file should still hold), then step by step as bytes
// actually arrive, so a damaged length field cannot reserve memory that
// the file does not back.
uint64_t ReadGrowing(SequentialReader& in, std::string* dst, uint64_t n, uint64_t expected);

}  // namespace db

#endif  // QUILLON_DB_SEQUENTIAL_READER_H_
