/*
 * Builds Error values from a failed system call's errno, giving time-outs and broken connections
 * their own kinds. Wrap adds context to an error and keeps its kind.
 */
#include "common/error.hpp"

#include <cstring>

namespace postwick {

Error Error::FromErrno(std::string_view op, int err) {
  std::string msg(op);
  msg += ": ";
  msg += std::strerror(err);
  ErrorKind kind = ErrorKind::Generic;
  if (err == ETIMEDOUT || err == EAGAIN) kind = ErrorKind::Timeout;
  // This test comes after the time-out test, but the two sets share no value, so their order does
  // not matter.
  if (err == EPIPE || err == ECONNRESET) kind = ErrorKind::Closed;
  return Error(std::move(msg), kind);
}

Error Wrap(std::string_view context, const Error& cause) {
  std::string msg(context);
  msg += ": ";
  msg += cause.Message();
  return Error(std::move(msg), cause.Kind());
}

}  // namespace postwick
