#include "core/apperr/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace zarn {
namespace {

struct Hints : ErrorDetail {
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
  EXPECT_EQ(Error::FromErrno("open a", ENOENT).Message().rfind("open a: ", 0), 0u);
}

}  // namespace
}  // namespace zarn
