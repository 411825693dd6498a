// Reads the console's input one line at a time from a file descriptor,
// through one fixed buffer of kMaxLineBytes + 1 bytes, so that memory stays
// bounded whatever arrives on the descriptor.
//
// A line ends at a line feed; the line feed, and a carriage return right
// before it, are not part of the line. A last line without a line feed still
// counts, and a carriage return at its end is dropped too. A line with more
// than kMaxLineBytes bytes before its line feed (a dropped carriage return
// counts among them), or a last line that long, ends the input just as the
// end of the descriptor does. A read error also counts as the end.
//
// Not thread-safe: one reader per descriptor, used from one thread.
#ifndef QUILLON_EXAMPLE_CLI_LINE_READER_H_
#define QUILLON_EXAMPLE_CLI_LINE_READER_H_

#include <cstddef>
#include <memory>
#include <string_view>

namespace cli {

class LineReader {
 public:
  static constexpr std::size_t kMaxLineBytes = 65535;

  // Reads from fd, which the caller keeps open and owns.
  explicit LineReader(int fd);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Sets *line to the next line and returns true; returns false at the end
  // of input, at a read error and at an over-long line, and then on every
  // later call. *line stays valid until the next call.
  bool ReadLine(std::string_view* line);

  // Once ReadLine gave false: whether an over-long line ended the input,
  // and the errno of the read error that did (0 when none did).
  bool StoppedAtLongLine() const { return long_line_; }
  int ReadError() const { return read_error_; }

 private:
  static constexpr std::size_t kBufferBytes = kMaxLineBytes + 1;

  // Reads more bytes behind end_; false at end of input or a read error.
  bool Fill();

  const int fd_;
  std::unique_ptr<char[]> buffer_;
  std::size_t start_ = 0;  // first byte not yet handed out
  std::size_t end_ = 0;    // one past the last byte read
  bool done_ = false;
  bool long_line_ = false;
  int read_error_ = 0;
};

}  // namespace cli

#endif  // QUILLON_EXAMPLE_CLI_LINE_READER_H_
