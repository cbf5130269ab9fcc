// A full disk while zarn downloads, extracts and links an upgrade: the
// install stops with one clear line, the version that was active stays
// active and recorded, the store holds only whole objects, nothing is left
// half-made, and once the disk has room again the same install completes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "core/apps/apps.hpp"
#include "tests/support/rootcheck.hpp"
#include "tests/support/zarnhome.hpp"

namespace zarn::testing {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kLimit = 1 << 20;  // the largest file the full disk still takes

std::string noise(size_t n) {
  std::mt19937_64 rng(n);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::string script(const std::string& says) { return "#!/bin/sh\necho " + says + "\n"; }

struct DiskFull : ZarnHome {
  // Version 1.0 of "app", installed on a healthy disk.
  void installFirst() {
    auto [url, hash] = Serve("/app-1.0.zip", Archive("zip", {{"app.sh", script("one")}}));
    Publish({{"app", Json{{"version", "1.0"}, {"url", url}, {"hash", hash}, {"bin", "app.sh"}}}});
    auto r = zarn({"install", "app"});
    ASSERT_EQ(r.exit_code, 0) << r.error_output;
  }

  std::string activeVersion() {
    auto r = zarn({"--json", "list"});
    auto j = ParseJson(r.output);
    if (!j || !j->is_array()) return "?";
    for (const auto& p : *j) {
      if (p.value("name", "") == "app") return p.value("version", "");
    }
    return "";
  }

  // What a failed upgrade must leave: 1.0 active and recorded, no trace of
  // 2.0, whole objects only, no temporaries.
  void expectUntouched() {
    EXPECT_EQ(activeVersion(), "1.0");
    auto cur = apps::ReadCurrent(root / "apps" / "app");
    EXPECT_TRUE(cur && *cur == "1.0");
    EXPECT_FALSE(fs::exists(root / "apps" / "app" / "2.0"));
    auto shim = zarn::testing::Run({(root / "shims" / "app").string()}, {.env = env()});
    EXPECT_EQ(shim.output, "one\n") << shim.error_output;
    EXPECT_THAT(StoreProblems(root / "store"), ::testing::IsEmpty());
    EXPECT_THAT(LeftoverProblems(tmpdir), ::testing::IsEmpty());
    for (const auto& e : fs::recursive_directory_iterator(root / "apps")) {
      EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
    }
  }

  void expectUpgradeCompletes() {
    auto r = zarn({"install", "app"});
    ASSERT_EQ(r.exit_code, 0) << r.error_output;
    EXPECT_EQ(activeVersion(), "2.0");
    EXPECT_THAT(StoreProblems(root / "store"), ::testing::IsEmpty());
    EXPECT_THAT(LeftoverProblems(tmpdir), ::testing::IsEmpty());
  }
};

// The upgrade's payload and how the disk is full when it comes.
struct Case {
  std::string name;
  std::string file;  // download name
  std::function<std::string(DiskFull&)> payload;
  PayloadOptions serve;
  std::string bin;
  std::vector<std::string> wrapper;          // how the disk is full
  std::map<std::string, std::string> extra;  // and its variables
  std::string error;                         // in the one line the failure ends with
  bool hint = true;                          // the line ends with the full-disk hint
};

std::string bigArchive(DiskFull& t, const std::string& kind) {
  return t.Archive(kind, {{"app.sh", script("two")}, {"big.dat", std::string(3 << 20, 'z')}});
}

const std::vector<std::string> kFileSizeLimit = {ZARN_LIMIT_RUN, std::to_string(kLimit)};

const Case kCases[] = {
    // Streamed straight into the store.
    {"download", "app-2.0.bin", [](DiskFull&) { return noise(3 << 20); }, {}, "", kFileSizeLimit, {},
     "File too large"},
    // No declared length: brought into a partial file first.
    {"partial_download", "app-2.0.bin", [](DiskFull&) { return noise(3 << 20); }, {.declare_length = false}, "",
     kFileSizeLimit, {}, "File too large"},
    // Members of a zip go into the store while it downloads.
    {"zip_members", "app-2.0.zip", [](DiskFull& t) { return bigArchive(t, "zip"); }, {}, "app.sh", kFileSizeLimit,
     {}, "File too large"},
    // 7-Zip writes the members into the version folder.
    {"7z_extraction", "app-2.0.7z", [](DiskFull& t) { return bigArchive(t, "7z"); }, {}, "app.sh", kFileSizeLimit,
     {}, "7z extract failed"},
    // The inner tar of a .tar.gz is larger than the disk takes.
    {"tar_gz_extraction", "app-2.0.tar.gz", [](DiskFull& t) { return bigArchive(t, "tar.gz"); }, {}, "app.sh",
     kFileSizeLimit, {}, "7z extract failed"},
    // The download and its members are in the store; the version folder's
    // disk takes no link, no folder and no copy.
    {"linking", "app-2.0.zip",
     [](DiskFull& t) { return t.Archive("zip", {{"app.sh", script("two")}, {"lib/data.txt", "data"}}); }, {},
     "app.sh", {}, {{"LD_PRELOAD", ZARN_FAULTFS}, {"ZARN_FAULTFS_ENOSPC", "/apps/app/2.0/"}},
     "No space left on device", false},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

struct DiskFullCase : DiskFull, ::testing::WithParamInterface<Case> {};

TEST_P(DiskFullCase, UpgradeFailsCleanlyAndCompletesOnceThereIsRoom) {
  const Case& c = GetParam();
  installFirst();
  ASSERT_FALSE(HasFatalFailure());
  auto [url, hash] = Serve("/" + c.file, c.payload(*this), c.serve);
  Json m = {{"version", "2.0"}, {"url", url}, {"hash", hash}};
  m["bin"] = c.bin.empty() ? Json(Json::array({Json::array({c.file, "app"})})) : Json(c.bin);
  Publish({{"app", m}});

  auto r = zarn({"install", "app"}, c.wrapper, c.extra);
  EXPECT_NE(r.exit_code, 0) << r.output;
  std::string line = ErrorLine(r);
  RecordProperty("error", line);
  if (std::getenv("ZARN_SHOW_ERRORS")) std::printf("%s: %s\n", c.name.c_str(), line.c_str());
  EXPECT_NE(line.find(c.error), std::string::npos) << r.error_output;
  if (c.hint) EXPECT_TRUE(line.ends_with("Free disk space (zarn cache gc removes what nothing uses), then retry")) << line;
  expectUntouched();

  // A partial download is either gone or resumed from where it stopped.
  bool had_partial = !fs::is_empty(root / "store" / ".partial");
  int requests = static_cast<int>(srv.Requests().size());
  expectUpgradeCompletes();
  if (had_partial) {
    auto reqs = srv.Requests();
    bool resumed = std::any_of(reqs.begin() + requests, reqs.end(), [](const HttpRequest& q) {
      return q.path == "/app-2.0.bin" && q.Header("Range").starts_with("bytes=") && q.Header("Range") != "bytes=0-0";
    });
    EXPECT_TRUE(resumed) << "the partial download was kept but not resumed";
  }
}

INSTANTIATE_TEST_SUITE_P(Phases, DiskFullCase, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zarn::testing
