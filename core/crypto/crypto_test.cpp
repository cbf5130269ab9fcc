/*
 * Checks the digest and random helpers through their public interface. Published digests pin the
 * algorithms, a file digest is compared with the in-memory digest of the same bytes, and random
 * strings are checked for length and repeats.
 */
#include "core/crypto/crypto.hpp"

#include <gtest/gtest.h>

#include <set>

#include "tests/support/testsupport.hpp"

namespace zarn::crypto {
namespace {

// Known answers for "abc", fed in two pieces so Update is exercised.
TEST(Hasher, KnownDigests) {
  struct Case {
    Algo algo;
    std::string want;
  };
  const Case cases[] = {
      {Algo::Sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {Algo::Sha1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {Algo::Md5, "900150983cd24fb0d6963f7d28e17f72"},
      {Algo::Sha512,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e"
       "2a9ac94fa54ca49f"},
  };
  for (const auto& c : cases) {
    auto h = Hasher::Create(c.algo);
    ASSERT_TRUE(h);
    h->Update(std::string_view("a"));
    h->Update(std::string_view("bc"));
    std::string got = h->HexDigest();
    EXPECT_EQ(got, c.want);
    // HexLength is checked against real output, so the two cannot drift apart when an algorithm is
    // added here.
    EXPECT_EQ(got.size(), HexLength(c.algo));
  }
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sha256File, MatchesTheBytesAndFailsForAMissingFile) {
  testing::TempDir dir;
  std::string big(200000, 'x');
  testing::WriteFile(dir / "f", big);
  EXPECT_EQ(Sha256File(dir / "f").value(), Sha256Hex(big));
  EXPECT_FALSE(Sha256File(dir / "missing"));
}

TEST(Random, HexOfTheAskedLengthAndNeverRepeating) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string h = RandomHex(8);
    EXPECT_EQ(h.size(), 16u);
    seen.insert(h);
  }
  // With 64 random bits per string, a chance repeat among 100 is negligible, so a smaller set
  // means the source repeats itself.
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace zarn::crypto
