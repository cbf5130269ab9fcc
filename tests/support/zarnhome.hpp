#pragma once
// Fixture for end-to-end tests that run the real zarn binary (ZARN_BIN) in
// a private home: a bucket in a real git repository, payloads built by the
// test and served on 127.0.0.1, and every place the program may touch under
// the test's eye (HOME, TMPDIR, XDG_DATA_HOME and its working folder are all
// inside the temporary home).

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/base/json.hpp"
#include "core/crypto/crypto.hpp"
#include "tests/support/gitrepo.hpp"
#include "tests/support/httpserver.hpp"
#include "tests/support/process.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::testing {

struct ZarnHome : ::testing::Test {
  TempDir tmp;
  std::filesystem::path home = tmp.path();
  std::filesystem::path root = home / ".zarn";
  std::filesystem::path work = home / "work";        // archives the test builds
  std::filesystem::path remotes = home / "remotes";  // bucket repositories
  std::filesystem::path cwd = home / "cwd";          // the program's working folder
  std::filesystem::path tmpdir = home / "tmp";       // the program's TMPDIR
  std::filesystem::path xdg = home / "xdg";          // XDG_DATA_HOME (Start menu stand-in)
  HttpServer srv;
  std::unique_ptr<GitRemote> bucket;

  void SetUp() override {
    IsolateGit();
    for (const auto& d : {work, remotes, cwd, tmpdir, xdg}) std::filesystem::create_directories(d);
    bucket = std::make_unique<GitRemote>(remotes, "main");
  }

  std::map<std::string, std::string> env() const {
    return {{"HOME", home.string()}, {"TMPDIR", tmpdir.string()}, {"XDG_DATA_HOME", xdg.string()},
            {"XDG_CONFIG_HOME", (home / ".config").string()}, {"XDG_CACHE_HOME", (home / ".cache").string()}};
  }

  // zarn with `args`; `wrapper` runs it through another program (a limit,
  // a preload); `extra` adds variables.
  platform::ProcessResult zarn(std::vector<std::string> args, std::vector<std::string> wrapper = {},
                               std::map<std::string, std::string> extra = {}) {
    args.insert(args.begin(), ZARN_BIN);
    args.insert(args.begin(), wrapper.begin(), wrapper.end());
    auto e = env();
    for (auto& [k, v] : extra) e[k] = v;
    return zarn::testing::Run(std::move(args), {.cwd = cwd, .env = std::move(e), .timeout = std::chrono::minutes(2)});
  }

  // The line the program ends a failure with: "zarn: ..." on stderr.
  static std::string ErrorLine(const platform::ProcessResult& r) {
    size_t at = r.error_output.rfind("zarn: ");
    if (at == std::string::npos) return {};
    return r.error_output.substr(at, r.error_output.find('\n', at) - at);
  }

  // An archive of `files` (paths inside the archive) built with 7-Zip or
  // tar; kind: zip, 7z, tar.gz.
  std::string Archive(const std::string& kind, const std::map<std::string, std::string>& files) {
    static int n = 0;
    std::filesystem::path dir = work / fmt::format("tree{}", ++n);
    for (const auto& [rel, body] : files) WriteFile(dir / rel, body);
    std::filesystem::path out = work / fmt::format("out{}.{}", n, kind);
    std::vector<std::string> cmd = kind == "tar.gz"
                                       ? std::vector<std::string>{"tar", "czf", out.string(), "-C", dir.string(), "."}
                                       : std::vector<std::string>{"7zz", "a", "-t" + kind, out.string(), dir.string() + "/*"};
    EXPECT_TRUE(RunOk(cmd));
    return ReadFile(out);
  }

  // Serves `bytes` at `path`; the manifest's url and hash.
  std::pair<std::string, std::string> Serve(const std::string& path, const std::string& bytes,
                                            PayloadOptions options = {}) {
    srv.ServePayload(path, bytes, options);
    return {srv.Url(path), crypto::Sha256Hex(bytes)};
  }

  // Commits the manifests (name -> document) to the bucket and brings the
  // root's clone up to date, adding it on first use.
  void Publish(const std::map<std::string, Json>& manifests) {
    std::map<std::string, std::string> files;
    for (const auto& [name, m] : manifests) files["bucket/" + name + ".json"] = m.dump(2);
    PublishRaw(files);
  }
  void PublishRaw(const std::map<std::string, std::string>& files) {
    bucket->Commit(files);
    bool added = std::filesystem::exists(root / "buckets" / "main");
    // A file URL, not a bare path: git links a local path's objects into
    // the clone instead of copying them.
    auto r = added ? zarn({"bucket", "update"}) : zarn({"bucket", "add", "main", FileURL(bucket->Bare())});
    ASSERT_EQ(r.exit_code, 0) << r.error_output;
  }

  // Names of the installed packages as `zarn list --json` gives them.
  std::vector<std::string> Installed() {
    auto r = zarn({"--json", "list"});
    EXPECT_EQ(r.exit_code, 0) << r.error_output;
    std::vector<std::string> out;
    if (auto j = ParseJson(r.output); j && j->is_array()) {
      for (const auto& p : *j) out.push_back(p.value("name", ""));
    }
    return out;
  }
};

}  // namespace zarn::testing
