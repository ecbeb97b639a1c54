// Status and Result<T>: how every operation in this project that can fail
// reports it, instead of throwing.
//
// A Status is success, or an error with a message; a Result<T> is a value, or
// an error with a message. The message of an error is never empty, so an
// error can never pass for success. Both are [[nodiscard]]: a caller must
// look at what it got. Callers test ok() and pass error() up unchanged.
#ifndef VEDEVO_INTERNAL_DBFETCH_RESULT_H_
#define VEDEVO_INTERNAL_DBFETCH_RESULT_H_

#include <cassert>
#include <optional>
#include <string>
#include <utility>

namespace dbfetch {

namespace internal {
// The message of an error: never empty, whatever the caller passed.
inline std::string ErrorText(std::string message) {
  return message.empty() ? std::string("unknown error") : std::move(message);
}
}  // namespace internal

class [[nodiscard]] Status {
 public:
  static Status OK() { return Status(); }
  static Status Error(std::string message) { return Status(internal::ErrorText(std::move(message))); }

  bool ok() const { return error_.empty(); }
  // The message; empty only on success.
  const std::string& error() const { return error_; }

 private:
  Status() = default;
  explicit Status(std::string error) : error_(std::move(error)) {}
  std::string error_;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  // A successful result holding `value`.
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design

  static Result Error(std::string message) { return Result(internal::ErrorText(std::move(message)), 0); }
  // The error of a failed Status, carried on.
  static Result Error(const Status& status) { return Error(status.error()); }

  bool ok() const { return value_.has_value(); }
  // The message; empty only on success.
  const std::string& error() const { return error_; }

  // The value; only on success.
  T& value() & {
    assert(ok());
    return *value_;
  }
  const T& value() const& {
    assert(ok());
    return *value_;
  }
  T&& value() && {
    assert(ok());
    return std::move(*value_);
  }

 private:
  Result(std::string error, int) : error_(std::move(error)) {}
  std::optional<T> value_;
  std::string error_;
};

}  // namespace dbfetch

#endif  // VEDEVO_INTERNAL_DBFETCH_RESULT_H_
