// Result<T>: a value together with an error message, empty on success.
//
// Every operation in this project that can fail returns one of these instead
// of throwing; callers test ok() and pass error() up unchanged.
#ifndef VEDEVO_INTERNAL_DBFETCH_RESULT_H_
#define VEDEVO_INTERNAL_DBFETCH_RESULT_H_

#include <string>
#include <utility>

namespace dbfetch {

template <typename T>
class Result {
 public:
  // A successful result holding `value`.
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design

  // A failed result; `message` must not be empty.
  static Result Error(std::string message) {
    Result r;
    r.error_ = std::move(message);
    return r;
  }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  T& value() & { return value_; }
  const T& value() const& { return value_; }
  T&& value() && { return std::move(value_); }

 private:
  Result() = default;
  T value_{};
  std::string error_;
};

}  // namespace dbfetch

#endif  // VEDEVO_INTERNAL_DBFETCH_RESULT_H_
