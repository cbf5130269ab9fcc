// Runs the real zarn binary against a temporary HOME and a loopback server:
// `zarn download` stores what it fetched and prints the key, and stores
// nothing when the content does not match --hash.

#include <gtest/gtest.h>

#include <vector>

#include "core/base/json.hpp"
#include "core/downloader/hash.hpp"
#include "core/layout/layout.hpp"
#include "core/platform/platform.hpp"
#include "core/store/store.hpp"
#include "tests/support/httpserver.hpp"
#include "tests/support/process.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::cli {
namespace {

// Downloads payloads from a loopback server with the real binary, then compares the printed key,
// the exit status and the contents of the store. `zarn` runs the command with HOME set to a
// temporary folder, and `objects` opens the store below that same folder through the library.
// Expected keys come from `hexOf`, applied to the same bytes the server was given.
struct CliRun {
  int code = -1;
  std::string out;
  std::string err;
};

std::string hexOf(downloader::HashAlgo algo, std::string_view data) {
  downloader::Digest d(algo);
  d.Update(std::as_bytes(std::span(data.data(), data.size())));
  return d.HexDigest();
}

class DownloadCli : public ::testing::Test {
 protected:
  CliRun zarn(std::vector<std::string> args) {
    args.insert(args.begin(), ZARN_BIN);
    auto r = testing::Run(std::move(args), {.env = {{"HOME", home_.path().string()}}});
    return {r.exit_code, r.output, r.error_output};
  }
  // A scan that fails gives an empty list, the same result as a store without objects.
  std::vector<std::string> objects() {
    std::vector<std::string> keys;
    auto scan = store::Store(layout::RootLayout::ForHome(home_.path()).Store()).ScanObjects();
    if (scan) {
      for (const auto& o : scan->Objects) keys.push_back(o.Key);
    }
    return keys;
  }

  testing::TempDir home_;
  testing::HttpServer srv_;
};

TEST_F(DownloadCli, StoresAndPrintsTheKey) {
  std::string body(300000, 'z');
  srv_.ServePayload("/tool.zip", body);
  std::string key = hexOf(downloader::HashAlgo::Sha256, body);

  auto first = zarn({"download", srv_.Url("/tool.zip")});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.out, key + "\n");
  EXPECT_EQ(objects(), std::vector<std::string>{key});

  // The key stays the SHA-256 although the caller checks with SHA-1: --hash verifies the content
  // and does not choose the key.
  auto again = zarn({"--json", "download", srv_.Url("/tool.zip"), "--hash", "sha1:" + hexOf(downloader::HashAlgo::Sha1, body)});
  ASSERT_EQ(again.code, 0) << again.err;
  auto json = ParseJson(again.out);
  ASSERT_TRUE(json) << again.out;
  EXPECT_EQ((*json)["key"], key);
  EXPECT_EQ((*json)["size"], 300000);
}

TEST_F(DownloadCli, HashMismatchFailsAndStoresNothing) {
  std::string body = "payload bytes";
  srv_.ServePayload("/f.bin", body);
  // 32 digits are the right length for MD5, so the argument is accepted and the run fails at the
  // comparison. The prefix is typed in capitals and reported in lower case.
  std::string wrong(32, '0');
  auto r = zarn({"download", srv_.Url("/f.bin"), "--hash", "MD5:" + wrong});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "zarn: integrity check failed: hash mismatch (expected md5:" + wrong + ", got " +
                       hexOf(downloader::HashAlgo::Md5, body) + ")\n");
  EXPECT_TRUE(objects().empty());
}

TEST_F(DownloadCli, MalformedHashIsRefusedBeforeAnyRequest) {
  srv_.ServePayload("/f.bin", "x");
  // These are bad arguments and give status 2, where the mismatch above is a failed run and gives
  // 1.
  for (const char* hash : {"md5:1234", "crc32:00000000", "sha256:zz"}) {
    auto r = zarn({"download", srv_.Url("/f.bin"), "--hash", hash});
    EXPECT_EQ(r.code, 2) << hash;
    EXPECT_TRUE(r.err.starts_with("zarn: ")) << r.err;
  }
  // No request at all shows that the hash is parsed before the download starts.
  EXPECT_EQ(srv_.Hits("/f.bin"), 0);
}

}  // namespace
}  // namespace zarn::cli
