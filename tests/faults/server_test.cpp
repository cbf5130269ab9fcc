// Servers that misbehave while zarn downloads an install: connections
// dropped mid-body or before any answer, a declared length that is too long
// or too short, a body that stalls and a server that never answers. The
// downloader's retries and its stall limit (one second here, through the
// setting) end the install with one clear line and nothing half-installed;
// the same install from a good server then completes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "tests/support/rootcheck.hpp"
#include "tests/support/zarnhome.hpp"

namespace zarn::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string noise(size_t n) {
  std::mt19937_64 rng(n + 7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

const std::string kPayload = noise(1 << 20);

struct ServerCase {
  std::string name;
  PayloadOptions bad;                                 // the payload route misbehaving...
  std::optional<DropServer::Mode> drop;               // ...or a server that is no HTTP server at all
  std::vector<std::string> error;                     // parts of the one line the failure ends with
};

const ServerCase kServerCases[] = {
    {"drops_mid_body", {.ranges = false, .cut_after = 200 << 10}, {}, {"download failed after trying 1 URL(s)"}},
    {"declares_more_than_it_sends", {.ranges = false, .extra_length = 4096}, {}, {"download failed after trying 1 URL(s)"}},
    {"declares_less_than_it_sends", {.extra_length = -4096}, {}, {"hash"}},
    {"stalls_mid_body", {.ranges = false, .stall_after = 200 << 10}, {}, {"download failed after trying 1 URL(s)"}},
    {"resets_every_connection", {}, DropServer::Mode::Reset, {"download failed after trying 1 URL(s)"}},
    {"never_answers", {}, DropServer::Mode::Hold, {"download failed after trying 1 URL(s)"}},
};

void PrintTo(const ServerCase& c, std::ostream* os) { *os << c.name; }

struct ServerFault : ZarnHome, ::testing::WithParamInterface<ServerCase> {};

TEST_P(ServerFault, InstallEndsCleanlyAndCompletesFromAGoodServer) {
  const ServerCase& c = GetParam();
  ASSERT_EQ(zarn({"config", "set", "download_stall_timeout", "1"}).exit_code, 0);
  auto payload = srv.ServePayload("/srv.bin", kPayload, c.bad);
  std::unique_ptr<DropServer> dropper;
  if (c.drop) dropper = std::make_unique<DropServer>(*c.drop);
  std::string bad_url = dropper ? dropper->Url("/srv.bin") : srv.Url("/srv.bin");
  const std::string hash = crypto::Sha256Hex(kPayload);
  Publish({{"srv", Json{{"version", "1.0"}, {"url", bad_url}, {"hash", hash}}}});

  auto r = zarn({"install", "srv"});
  EXPECT_NE(r.exit_code, 0) << r.output;
  std::string line = ErrorLine(r);
  RecordProperty("error", line);
  if (std::getenv("ZARN_SHOW_ERRORS")) std::printf("%s: %s\n", c.name.c_str(), line.c_str());
  for (const auto& part : c.error) EXPECT_THAT(line, HasSubstr(part)) << r.error_output;
  EXPECT_THAT(Installed(), ::testing::IsEmpty());
  EXPECT_FALSE(fs::exists(root / "apps" / "srv"));
  EXPECT_THAT(StoreProblems(root / "store"), ::testing::IsEmpty());
  EXPECT_THAT(LeftoverProblems(tmpdir), ::testing::IsEmpty());

  // The server mends (or the bucket moves to one that works).
  payload->SetOptions({});
  if (dropper) Publish({{"srv", Json{{"version", "1.0"}, {"url", srv.Url("/srv.bin")}, {"hash", hash}}}});
  auto again = zarn({"install", "srv"});
  ASSERT_EQ(again.exit_code, 0) << again.error_output;
  EXPECT_EQ(ReadFile(root / "apps" / "srv" / "current" / "srv.bin"), kPayload);
  EXPECT_THAT(StoreProblems(root / "store"), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerFault, ::testing::ValuesIn(kServerCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zarn::testing
