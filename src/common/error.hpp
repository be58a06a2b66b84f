#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace postwick {

// What kind of failure sits at the root of an error chain. Wrapping keeps it,
// so a caller can ask "was this a time-out?" however deep the error came from.
enum class ErrorKind {
  Generic,
  Timeout,   // an I/O or wait limit passed
  Closed,    // the peer or the resource is gone
  NoScript,  // the store does not know a script digest
  Shutdown,  // the component was stopped on purpose
  Unavailable,  // a dependency is failing and calls to it fail fast for a while
};

// An error message with its root kind. Wrap("lookup ip", err) yields
// "lookup ip: <cause>" and keeps the cause's kind.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Generic)
      : message_(std::move(message)), kind_(kind) {}

  const std::string& Message() const noexcept { return message_; }
  ErrorKind Kind() const noexcept { return kind_; }
  bool Is(ErrorKind kind) const noexcept { return kind_ == kind; }

  // An error from a failed system call: "<op>: <strerror(err)>".
  static Error FromErrno(std::string_view op, int err);

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::Generic;
};

Error Wrap(std::string_view context, const Error& cause);

template <class T>
using Result = std::expected<T, Error>;

// Result of an operation that yields nothing on success.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::Generic) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

}  // namespace postwick
