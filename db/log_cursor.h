// LogCursor: walks the records of a byte range of a value log front to back,
// giving each one's header and key but not its value, for Compact, which
// finds the live records and the writes made while it copies them this way.
//
// It reads with pread through a buffer of its own on a descriptor it opens,
// so it shares no file position and no lock with the log's writer. Values
// that do not fit the buffer are skipped, not read. Nothing is checked
// against the checksum here: a caller that needs a record's value reads it
// with Storage::ReadValueUncached, which checks it. A cursor belongs to one
// thread.
#ifndef QUILLON_DB_LOG_CURSOR_H_
#define QUILLON_DB_LOG_CURSOR_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "db/status.h"

namespace db {

// What the cursor gives for one record. Key is valid until the next call.
struct RecordHead {
  uint8_t Type = 0;
  std::string_view Key;
  int64_t Offset = 0;
  uint64_t CommitIndex = 0;
  uint64_t Size = 0;  // header, key and value
};

class LogCursor {
 public:
  // Opens path for reading. Errors: "open <path>: <reason>".
  static Result<LogCursor> Open(const std::string& path);

  LogCursor(LogCursor&& other) noexcept;
  LogCursor& operator=(LogCursor&&) = delete;
  LogCursor(const LogCursor&) = delete;
  ~LogCursor();

  // Places the cursor at offset from, to walk the records that lie wholly
  // below to.
  void Seek(int64_t from, int64_t to);

  // The next record, false at the end of the range or when it cannot go on:
  // status() then tells which. A record that does not end within the range
  // is "damaged record at offset N"; a failed read "read <path>: <reason>".
  bool Next(RecordHead* head);

  // The offset of the next record Next gives.
  int64_t Position() const { return pos_; }

  // OK while the walk reached the end of its range.
  const Status& status() const { return status_; }

 private:
  LogCursor(int fd, std::string path);
  // Makes the n bytes at off the front of the buffer; false when the file
  // could not give them.
  bool fill(int64_t off, std::size_t n);

  int fd_;
  std::string path_;
  std::string buf_;
  int64_t bufStart_ = 0;  // file offset of buf_[0]
  int64_t pos_ = 0;
  int64_t end_ = 0;
  Status status_;
};

}  // namespace db

#endif  // QUILLON_DB_LOG_CURSOR_H_
