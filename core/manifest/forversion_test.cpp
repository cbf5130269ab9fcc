/*
 * Checks how a manifest for one version is derived from another, starting with the variable table
 * and template replacement and then running ForVersion as a whole. Hash files come from a local
 * HttpServer, and their paths must be registered with Serve before ForVersion runs, because the
 * fetch happens inside that call. Download URLs may point at the reserved .invalid domain, since
 * deriving a version succeeds without reaching them. Each fixture test gets its own server and
 * host setting, so served paths and recorded requests do not carry over.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>

#include "core/manifest/manifest.hpp"
#include "core/manifest/testutil.hpp"
#include "tests/support/httpserver.hpp"

namespace zarn::manifest {
namespace {

using testutil::MustParse;
using testutil::ScopedHost;
using zarn::testing::HttpServer;

// 64 hex digits, which lies inside the 32 to 128 range that hashspec.cpp accepts as a bare digest.
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kDigest2 = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

TEST(VersionSubstitutions, Variables) {
  // Kept non-const because the lookups below use operator[]. That operator inserts "" for an
  // absent name, so the empty $buildVersion check holds whether the key is missing or empty.
  auto v = VersionSubstitutions("1.2.3-beta.4");
  EXPECT_EQ(v["$version"], "1.2.3-beta.4");
  EXPECT_EQ(v["$majorVersion"], "1");
  EXPECT_EQ(v["$minorVersion"], "2");
  EXPECT_EQ(v["$patchVersion"], "3");
  EXPECT_EQ(v["$buildVersion"], "");
  EXPECT_EQ(v["$preReleaseVersion"], "beta.4");
  EXPECT_EQ(v["$cleanVersion"], "123beta4");
  EXPECT_EQ(v["$dotVersion"], "1.2.3.beta.4");
  EXPECT_EQ(v["$underscoreVersion"], "1_2_3_beta_4");
  EXPECT_EQ(v["$dashVersion"], "1-2-3-beta-4");

  // A fourth dotted part becomes the build version. With no "-" in the text, the pre-release
  // variable is the entire version rather than an empty string.
  auto plain = VersionSubstitutions("10.0.19045.1_x");
  EXPECT_EQ(plain["$buildVersion"], "1_x");
  EXPECT_EQ(plain["$preReleaseVersion"], "10.0.19045.1_x");
}

TEST(Substitute, ReplacesKnownNamesOnly) {
  auto vars = VersionSubstitutions("2.5");
  // VersionSubstitutions sees only the version, so the two URL variables are added by hand here.
  vars["$url"] = "http://example.invalid/a.zip";
  vars["$baseurl"] = "http://example.invalid";
  // "2.5" gives major 2 and minor 5, so the adjacent names expand to "25". A name ends at the dot
  // in "$url.sha256", and names absent from the table stay in the text unchanged.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"v$version/app-$dotVersion-$majorVersion$minorVersion.zip", "v2.5/app-2.5-25.zip"},
      {"$baseurl/sums.txt and $url.sha256", "http://example.invalid/sums.txt and http://example.invalid/a.zip.sha256"},
      {"$matchHead-$unknown", "$matchHead-$unknown"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Substitute(c.in, vars), c.want) << c.in;
  EXPECT_EQ(Substitute("$version", {}), "$version");
}

TEST(ForVersion, TrivialCases) {
  auto m = MustParse(R"({"version": "1.0", "url": "http://example.invalid/a.zip", "hash": "ab"})");
  EXPECT_EQ(m.ForVersion("app", "").error().Message(), "version is required");
  // Asking for the version the manifest already has succeeds even though it has no autoupdate
  // block; only a different version needs one.
  auto same = m.ForVersion("app", "1.0");
  ASSERT_TRUE(same);
  // Manifest has no equality operator, so the two records are compared through their encoded
  // documents.
  EXPECT_EQ(Encode(*same), Encode(m));
  auto none = m.ForVersion("app", "2.0");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "manifest does not have autoupdate capability (couldn't install app@2.0)");
  EXPECT_TRUE(none.error().Is(ErrorKind::NoAutoupdate));
}

class ForVersionServed : public ::testing::Test {
 protected:
  ScopedHost host_{"AMD64"};
  HttpServer srv_;

  // Both arguments are spliced in as raw JSON text. `autoupdate` must be one complete value, and a
  // non-empty `extra` must end with a comma because the autoupdate key follows it directly.
  Manifest manifest(const std::string& autoupdate, const std::string& extra = "") {
    return MustParse(R"({"version": "1.0", "url": "http://example.invalid/app-1.0.zip", "hash": "old",
        "extract_dir": "app-1.0", )" + extra + R"("autoupdate": )" + autoupdate + "}");
  }
};

TEST_F(ForVersionServed, TopLevelUrlAndBareDigest) {
  // The blanks, the CRLF and the upper case are deliberate noise: the text is trimmed before the
  // digest check and lower-cased afterwards, so 64 "A" come out as 64 "a".
  srv_.Serve("/app-2.0.zip.sha256", "  " + std::string(kDigest.size(), 'A') + "\r\n");
  auto m = manifest(R"({"url": ")" + srv_.Url("/app-$version.zip") + R"(", "extract_dir": "app-$version",
      "hash": {"url": ")" + srv_.Url("/app-$version.zip.sha256") + R"("}})");
  auto v2 = m.ForVersion("app", "2.0");
  ASSERT_TRUE(v2) << v2.error().Message();
  EXPECT_EQ(v2->Version, "2.0");
  EXPECT_EQ(v2->URL, srv_.Url("/app-2.0.zip"));
  EXPECT_EQ(v2->ExtractDir, "app-2.0");
  EXPECT_EQ(v2->Hash, std::string(kDigest.size(), 'a'));
  EXPECT_EQ(m.Version, "1.0");  // the source manifest is untouched
  EXPECT_EQ(m.Hash, "old");

  auto requests = srv_.Requests();
  // Exactly one request shows that only the hash file is fetched, not the download itself.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("User-Agent"), "zarn/0.1");
}

// The cast to unsigned char is needed because std::toupper is undefined for negative values other
// than EOF.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// 64bit has a rule of its own using $url; 32bit falls back to the shared
// rule, whose $baseurl comes from the block's new URL.
TEST_F(ForVersionServed, ArchitectureBlocksWithUrlVariables) {
  srv_.Serve("/v2.0/app-x64.zip.sha256", kDigest);
  // The second line carries an upper-case prefix and digest. The pattern's \S+ captures
  // "SHA256:FEDC...", and NormalizeHash turns that into kDigest2.
  srv_.Serve("/v2.0/SHA256SUMS", kDigest + "  app-x64.zip\nSHA256:" + upper(kDigest2) + "  app-x86.zip\n");
  // For 32bit the URL becomes ".../v2.0/app-x86.zip?dl=1". Its $baseurl must drop both the file
  // name and the query to reach the served /v2.0/SHA256SUMS.
  std::string base = srv_.Url("/v$version");
  auto m = MustParse(R"({"version": "1.0", "architecture": {
        "64bit": {"url": "http://example.invalid/old64.zip", "hash": "old64"},
        "32bit": {"url": "http://example.invalid/old32.zip", "hash": "old32"}},
      "autoupdate": {
        "architecture": {
          "64bit": {"url": ")" + base + R"(/app-x64.zip", "extract_dir": "x64-$version",
                    "hash": {"url": "$url.sha256"}},
          "32bit": {"url": ")" + base + R"(/app-x86.zip?dl=1"}},
        "hash": {"url": "$baseurl/SHA256SUMS", "find": "(\\S+)  app-x86"}}})");
  auto v2 = m.ForVersion("app", "2.0");
  ASSERT_TRUE(v2) << v2.error().Message();
  EXPECT_EQ(v2->Architecture["64bit"]["url"], srv_.Url("/v2.0/app-x64.zip"));
  EXPECT_EQ(v2->Architecture["64bit"]["extract_dir"], "x64-2.0");
  EXPECT_EQ(v2->Architecture["64bit"]["hash"], kDigest);
  EXPECT_EQ(v2->Architecture["32bit"]["hash"], kDigest2);
  // GetURL takes no architecture, so the host decides; with the fixture's AMD64 it reads the 64bit
  // block.
  EXPECT_EQ(v2->GetURL(), srv_.Url("/v2.0/app-x64.zip"));
}

TEST_F(ForVersionServed, BlockHashIsDroppedWhenUrlsMoveWithoutAHashRule) {
  // Only the 64bit block gets a new URL, and neither the block nor the shared level has a hash
  // rule.
  auto m = MustParse(R"({"version": "1.0", "architecture": {
        "64bit": {"url": "http://example.invalid/old64.zip", "hash": "old64"},
        "32bit": {"url": "http://example.invalid/old32.zip", "hash": "old32"}},
      "autoupdate": {"architecture": {"64bit": {"url": "http://example.invalid/$version/64.zip"}}}})");
  auto v2 = m.ForVersion("app", "2.0");
  ASSERT_TRUE(v2) << v2.error().Message();
  EXPECT_FALSE(v2->Architecture["64bit"].contains("hash"));
  // The 32bit block loses its hash as well, although its URL stays the old one.
  EXPECT_FALSE(v2->Architecture["32bit"].contains("hash"));
  EXPECT_EQ(v2->Architecture["32bit"]["url"], "http://example.invalid/old32.zip");
}

TEST_F(ForVersionServed, HashFailures) {
  srv_.Serve("/gone", "not here", 404);
  srv_.Serve("/page", "<html>release page</html>");
  // The digest is listed for other.zip, so a pattern asking for app.zip finds nothing.
  srv_.Serve("/sums", kDigest + "  other.zip\n");
  std::string gone = srv_.Url("/gone"), page = srv_.Url("/page"), sums = srv_.Url("/sums");
  // The pattern without parentheses does match the text, but it has no group to take the digest
  // from and so reports the same error as a failed match. The look-behind row uses the delimiter
  // R"j( because its pattern contains the characters )" that would end a plain raw string.
  struct Case {
    std::string hash;  // the autoupdate "hash" value
    std::string want;  // the text after "autoupdate app@2.0: hash for app: "
  } cases[] = {
      {R"({"url": ")" + gone + R"("})", "fetch hash: HTTP 404 from " + gone},
      {R"({"url": ")" + page + R"("})", "hash file at " + page + " is not a bare digest (set regex in manifest)"},
      {R"({"url": ")" + sums + R"(", "regex": "([a-f0-9]{64})  app.zip"})", "hash regex did not match in " + sums},
      {R"({"url": ")" + sums + R"(", "regex": "[a-f0-9]{64}"})", "hash regex did not match in " + sums},
      {R"({"url": ")" + sums + R"(", "regex": "([a-f"})", "invalid hash regex: missing ]: [a-f"},
      {R"({"url": ")" + sums + R"j(", "regex": "(?<=x)([a-f0-9]{64})"})j", "invalid hash regex: "},
      {R"({"regex": "x"})", "autoupdate hash missing url"},
      {R"({"url": ""})", "autoupdate hash missing url"},
      {R"("  ")", "empty hash template"},
      {R"(12)", "unsupported autoupdate hash type float64"},
      {R"([])", "unsupported autoupdate hash type []interface {}"},
  };
  for (const auto& c : cases) {
    auto m = manifest(R"({"url": "http://example.invalid/$version.zip", "hash": )" + c.hash + "}");
    auto v2 = m.ForVersion("app", "2.0");
    ASSERT_FALSE(v2) << c.hash;
    std::string prefix = "autoupdate app@2.0: hash for app: ";
    // Only the start is compared, so the look-behind row can leave out the wording that RE2
    // appends.
    EXPECT_TRUE(v2.error().Message().starts_with(prefix + c.want)) << v2.error().Message();
  }
}

// Named groups in the common (?<name>...) spelling work, as in real buckets.
TEST_F(ForVersionServed, NamedGroupPattern) {
  srv_.Serve("/sums", kDigest + "  app.zip\n");
  // JSON halves the doubled backslashes, so RE2 gets \s+app\.zip after the group.
  auto m = MustParse(R"({"version": "1.0", "url": "http://example.invalid/1.zip", "hash": "x",
      "autoupdate": {"url": "http://example.invalid/$version.zip",
        "hash": {"url": ")" + srv_.Url("/sums") + R"(", "regex": "(?<sha>[a-f0-9]{64})\\s+app\\.zip"}}})");
  auto v2 = m.ForVersion("app", "2.0");
  ASSERT_TRUE(v2) << v2.error().Message();
  EXPECT_EQ(v2->GetHash(), kDigest);
}

TEST_F(ForVersionServed, BlockHashFailureNamesTheArchitecture) {
  srv_.Serve("/gone", "", 404);
  // The autoupdate block has no URL, yet its shared hash rule is still applied to the existing
  // 64bit block. The label "app (64bit)" sets this error apart from the top-level "app".
  auto m = MustParse(R"({"version": "1.0", "architecture": {"64bit": {"url": "http://example.invalid/64.zip"}},
      "autoupdate": {"hash": {"url": ")" + srv_.Url("/gone") + R"("}}})");
  auto v2 = m.ForVersion("app", "2.0");
  ASSERT_FALSE(v2);
  EXPECT_EQ(v2.error().Message(), "autoupdate app@2.0: hash for app (64bit): fetch hash: HTTP 404 from " + srv_.Url("/gone"));
}

TEST_F(ForVersionServed, ValueShapeErrorsAndMissingUrl) {
  // One bad array element fails the whole derivation even when the others are fine. An empty URL
  // has a valid type, so it gets past the shape checks and fails later for lack of a download.
  struct Case {
    const char* autoupdate;
    const char* want;
  } cases[] = {
      {R"({"url": 5})", "autoupdate app@2.0: unsupported autoupdate value type float64"},
      {R"({"url": ["http://example.invalid/a", 5]})", "autoupdate app@2.0: unsupported array element type float64"},
      {R"({"url": null})", "autoupdate app@2.0: unsupported autoupdate value type <nil>"},
      {R"({"extract_dir": {"a": 1}})", "autoupdate app@2.0: unsupported autoupdate value type map[string]interface {}"},
      {R"({"url": ""})", "autoupdate produced no download URL for app@2.0"},
  };
  for (const auto& c : cases) {
    // The manifest is a temporary, which is fine because ForVersion returns its result by value.
    auto v2 = manifest(c.autoupdate).ForVersion("app", "2.0");
    ASSERT_FALSE(v2) << c.autoupdate;
    EXPECT_EQ(v2.error().Message(), c.want);
  }
  // A list of folders from the template stays a list: each URL its own.
  auto listed = manifest(R"({"url": ["http://example.invalid/$version.zip", "http://example.invalid/d-$version.zip"],
                             "extract_dir": ["app-$version", "data-$version"], "hash": "ABC"})")
                    .ForVersion("app", "2.0");
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_EQ(listed->GetExtractDirsForInstall(""), (std::vector<std::string>{"app-2.0", "data-2.0"}));
  // A literal hash needs no fetch; it is only trimmed and lower-cased, so "ABC" becomes "abc".
  EXPECT_EQ(listed->Hash, "abc");
}

// A pattern with nested repetition on a long non-matching text finishes at
// once in RE2, where a backtracking engine would not return.
TEST_F(ForVersionServed, PathologicalPatternRunsInLinearTime) {
  // 200,000 bytes is below the 4 MiB fetch limit, so the pattern really runs on the full text.
  // There is no "b" in it, so no match can succeed.
  srv_.Serve("/aaaa", std::string(200000, 'a'));
  auto m = manifest(R"({"url": "http://example.invalid/$version.zip",
      "hash": {"url": ")" + srv_.Url("/aaaa") + R"(", "regex": "((a+)+)b"}})");
  // The steady clock is not affected by system time changes. The measured span includes the local
  // fetch, hence the wide five-second bound.
  auto started = std::chrono::steady_clock::now();
  auto v2 = m.ForVersion("app", "2.0");
  ASSERT_FALSE(v2);
  EXPECT_NE(v2.error().Message().find("hash regex did not match"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

}  // namespace
}  // namespace zarn::manifest
