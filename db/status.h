// Status and Result<T>: how every fallible operation of the engine reports its
// outcome. Errors are values carrying a code and a message text; nothing
// throws across the interface and nothing ends the process.
#ifndef QUILLON_DB_STATUS_H_
#define QUILLON_DB_STATUS_H_

#include <cassert>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace db {

// What kind of failure an error is, so that a caller can tell them apart
// without reading the message:
//   kInvalidArgument  the call cannot be made as asked: "invalid query",
//                     "key too large", "value too large", a call after
//                     Close ("engine is closed"), a snapshot under one of the
//                     engine's own names, a restore from something that is
//                     not a regular file;
//   kNotFound         a file or directory the call names does not exist
//                     (the platform's ENOENT), e.g. a restore from a
//                     missing backup;
//   kCorruption       stored bytes are not what was written: "data
//                     corruption detected at offset N", a record cut short
//                     ("EOF", "unexpected EOF"), a backup that is damaged or
//                     not complete;
//   kIOError          the platform refused: every other system call error,
//                     and "out of memory";
//   kBusy             another engine holds the data directory's lock.
// A missing key is not an error: Get and Delete answer it as a value.
enum class StatusCode { kOk, kInvalidArgument, kNotFound, kCorruption, kIOError, kBusy };

// The outcome of an operation: OK, or an error with a code and a message
// such as "open cli_data/values.data: permission denied". Cheap to make and
// copy when OK (no allocation).
class Status {
 public:
  Status() = default;  // OK
  static Status OK() { return Status(); }
  static Status InvalidArgument(std::string message) {
    return Status(StatusCode::kInvalidArgument, std::move(message));
  }
  static Status NotFound(std::string message) {
    return Status(StatusCode::kNotFound, std::move(message));
  }
  static Status Corruption(std::string message) {
    return Status(StatusCode::kCorruption, std::move(message));
  }
  static Status IOError(std::string message) {
    return Status(StatusCode::kIOError, std::move(message));
  }
  static Status Busy(std::string message) { return Status(StatusCode::kBusy, std::move(message)); }
  // An error of code, which must not be kOk.
  static Status Error(StatusCode code, std::string message) {
    assert(code != StatusCode::kOk && "an error needs an error code");
    return Status(code, std::move(message));
  }
  // An error of the embedding program's own, which the engine never makes;
  // its code is kIOError.
  static Status Error(std::string message) { return IOError(std::move(message)); }

  bool ok() const { return code_ == StatusCode::kOk; }
  StatusCode code() const { return code_; }
  // The error's text; empty when OK.
  const std::string& message() const { return message_; }

 private:
  Status(StatusCode code, std::string message) : code_(code), message_(std::move(message)) {}

  StatusCode code_ = StatusCode::kOk;
  std::string message_;
};

// A value of type T, or the Status of the error that prevented it.
template <typename T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Status status) : v_(std::move(status)) {  // NOLINT
    assert(!std::get<Status>(v_).ok() && "a Result made from a Status must hold an error");
  }

  bool ok() const { return std::holds_alternative<T>(v_); }
  // OK when a value is held, else the error.
  Status status() const { return ok() ? Status::OK() : std::get<Status>(v_); }

  // The value; only valid when ok().
  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Status> v_;
};

}  // namespace db

#endif  // QUILLON_DB_STATUS_H_
