/*
 * Checks what callers rely on in Error: wrapping puts context in front of the text while the kind,
 * the cause and an attached detail stay reachable from the outermost error. It also pins how errno
 * values and standard error codes turn into kinds, with the operation named ahead of the message.
 */
#include "core/apperr/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace zarn {
namespace {

struct Hints : ErrorDetail {
  // Starts at 0, so reading 3 through the wrapper shows that the attached object itself was
  // reached.
  int n = 0;
};

TEST(Error, WrapChainsTextAndKeepsKindReachable) {
  Error leaf("manifest not found", ErrorKind::ManifestNotFound);
  Error mid = Error::Wrap("find manifest", leaf);
  Error top = Error::Wrap("install foo", mid);
  EXPECT_EQ(top.Message(), "install foo: find manifest: manifest not found");
  EXPECT_TRUE(top.Is(ErrorKind::ManifestNotFound));
  EXPECT_FALSE(top.Is(ErrorKind::BucketNotInstalled));
  ASSERT_NE(top.Cause(), nullptr);
  EXPECT_EQ(top.Cause()->Message(), "find manifest: manifest not found");
}

TEST(Error, DetailFoundThroughChain) {
  auto d = std::make_shared<Hints>();
  d->n = 3;
  Error leaf = Error("x").WithDetail(d);
  Error top = Error::Wrap("outer", leaf);
  ASSERT_NE(top.As<Hints>(), nullptr);
  EXPECT_EQ(top.As<Hints>()->n, 3);
  EXPECT_EQ(Error("y").As<Hints>(), nullptr);
}

TEST(Error, FromErrnoMapsKinds) {
  EXPECT_TRUE(Error::FromErrno("open a", ENOENT).Is(ErrorKind::NotExist));
  EXPECT_TRUE(Error::FromErrno("open a", EACCES).Is(ErrorKind::Permission));
  EXPECT_TRUE(Error::FromErrno("write a", ENOSPC).Is(ErrorKind::DiskFull));
  // rfind with start 0 can match only at the front, so this is a starts-with test that leaves the
  // wording after the prefix open.
  EXPECT_EQ(Error::FromErrno("open a", ENOENT).Message().rfind("open a: ", 0), 0u);
  // A standard-library error code: the kind from its portable condition.
  struct Case {
    std::error_code ec;
    ErrorKind want;
  } cases[] = {
      {std::make_error_code(std::errc::permission_denied), ErrorKind::Permission},
#ifdef _WIN32
      // The system's codes there are Windows error numbers, not errno values.
      {std::error_code(ENOSPC, std::generic_category()), ErrorKind::DiskFull},
      {std::error_code(ENOENT, std::generic_category()), ErrorKind::NotExist},
#else
      {std::error_code(ENOSPC, std::system_category()), ErrorKind::DiskFull},
      {std::error_code(ENOENT, std::system_category()), ErrorKind::NotExist},
#endif
      {std::make_error_code(std::errc::io_error), ErrorKind::Generic},
  };
  for (const auto& c : cases) {
    Error e = Error::FromErrorCode("rename a", c.ec);
    EXPECT_EQ(e.Kind(), c.want) << c.ec.message();
    // Compared with the code's own message rather than a literal, because that wording differs
    // between platforms.
    EXPECT_EQ(e.Message(), "rename a: " + c.ec.message());
  }
}

}  // namespace
}  // namespace zarn
