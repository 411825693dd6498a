// Status and Result<T>: how every fallible operation of the engine reports its
// outcome. Errors are values carrying a message text; nothing throws across the
// interface and nothing ends the process.
#ifndef QUILLON_DB_STATUS_H_
#define QUILLON_DB_STATUS_H_

#include <cassert>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace db {

// The outcome of an operation: OK, or an error with a message such as
// "open cli_data/values.data: permission denied". Cheap to make and copy
// when OK (no allocation).
class Status {
 public:
  Status() = default;  // OK
  static Status OK() { return Status(); }
  static Status Error(std::string message) { return Status(std::move(message)); }

  bool ok() const { return !failed_; }
  // The error's text; empty when OK.
  const std::string& message() const { return message_; }

 private:
  explicit Status(std::string message) : failed_(true), message_(std::move(message)) {}

  bool failed_ = false;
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
