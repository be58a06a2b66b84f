/*
 * Checks that each Wrap puts its context in front as "context: " while the root error's kind
 * survives, and that FromErrno turns an errno into the system's message text and a matching kind.
 */
#include "common/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace postwick {
namespace {

TEST(Error, WrapKeepsMessageChainAndRootKind) {
  Error root("i/o timeout", ErrorKind::Timeout);
  Error wrapped = Wrap("read config", Wrap("lookup ip", root));
  EXPECT_EQ(wrapped.Message(), "read config: lookup ip: i/o timeout");
  EXPECT_TRUE(wrapped.Is(ErrorKind::Timeout));
}

TEST(Error, FromErrnoNamesTheOperation) {
  Error e = Error::FromErrno("open /x", ENOENT);
  EXPECT_EQ(e.Message(), "open /x: No such file or directory");
  EXPECT_TRUE(Error::FromErrno("read", ETIMEDOUT).Is(ErrorKind::Timeout));
}

}  // namespace
}  // namespace postwick
