#pragma once
// Fixture for end-to-end tests of installing and removing packages: a
// bucket in a real git repository, payloads built with 7-Zip and tar and
// served by a loopback HTTP server, and the installed shims run as
// processes.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>

#include "cli/clitest.hpp"
#include "core/base/json.hpp"
#include "core/crypto/crypto.hpp"
#include "core/store/store.hpp"
#include "tests/support/gitrepo.hpp"
#include "tests/support/httpserver.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::cli {

namespace fs = std::filesystem;
using zarn::testing::ReadFile;
using zarn::testing::WriteFile;

// A shell script that names itself: what every installed command runs.
inline std::string script(const std::string& says) { return "#!/bin/sh\necho " + says + " \"$@\"\n"; }

struct InstallCli : ZarnCliTest {
  testing::HttpServer srv;
  std::unique_ptr<testing::GitRemote> bucket;
  fs::path work = home / "work";

  void SetUp() override {
    testing::IsolateGit();
    bucket = std::make_unique<testing::GitRemote>(home / "remotes", "main");
  }

  // Builds an archive of `files` (paths relative to the archive root) and
  // returns its bytes. kind: zip, 7z, tar.gz.
  std::string archive(const std::string& kind, const std::map<std::string, std::string>& files) {
    static int n = 0;
    fs::path dir = work / fmt::format("tree{}", ++n);
    for (const auto& [rel, body] : files) {
      WriteFile(dir / rel, body);
      if (rel.ends_with(".sh")) fs::permissions(dir / rel, fs::perms(0755));
    }
    fs::path out = work / fmt::format("out{}.{}", n, kind);
    std::vector<std::string> cmd;
    if (kind == "tar.gz") {
      cmd = {"tar", "czf", out.string(), "-C", dir.string(), "."};
    } else {
      cmd = {"7zz", "a", "-t" + kind, out.string(), dir.string() + "/*"};
    }
    auto r = testing::Run(cmd);
    EXPECT_EQ(r.exit_code, 0) << r.output << r.error_output;
    return ReadFile(out);
  }

  // Serves bytes at `path`; returns the manifest's url and hash.
  std::pair<std::string, std::string> serve(const std::string& path, const std::string& bytes) {
    srv.ServePayload(path, bytes);
    return {srv.Url(path), crypto::Sha256Hex(bytes)};
  }

  void publish(const std::map<std::string, Json>& manifests) {
    std::map<std::string, std::string> files;
    for (const auto& [name, m] : manifests) files["bucket/" + name + ".json"] = m.dump(2);
    bucket->Commit(files);
    if (!fs::exists(root / "buckets" / "main")) {
      auto r = zarn({"bucket", "add", "main", bucket->URL()});
      ASSERT_EQ(r.exit_code, 0) << r.error_output;
    } else {
      auto r = zarn({"bucket", "update"});
      ASSERT_EQ(r.exit_code, 0) << r.error_output;
    }
  }

  platform::ProcessResult shim(const std::string& name, std::vector<std::string> args = {}) {
    args.insert(args.begin(), (root / "shims" / name).string());
    return testing::Run(std::move(args), {.env = {{"HOME", home.path().string()}}});
  }

  bool installedDir(const std::string& name, const std::string& version) {
    return fs::exists(root / "apps" / name / version);
  }
  std::set<std::string> cachedNames() {
    std::set<std::string> out;
    for (const auto& p : zarnJson({"--json", "cache", "list"})) out.insert(p["name"].get<std::string>());
    return out;
  }
  // An MSI (built by wixl) that installs mtool.sh, a command saying "msi-tool".
  std::string msi() {
    fs::path dir = work / "msi";
    WriteFile(dir / "mtool.sh", script("msi-tool"));
    // The cabinet names files by their id: the same as the name, so the
    // store path sees "mtool.sh" too.
    WriteFile(dir / "m.wxs", testing::OneFileMsiSource("MTool", "MTool", "mtool.sh", "mtool.sh"));
    auto built = testing::Run({"wixl", "-o", (dir / "m.msi").string(), (dir / "m.wxs").string()}, {.cwd = dir});
    EXPECT_EQ(built.exit_code, 0) << built.error_output;
    return ReadFile(dir / "m.msi");
  }

  bool inStore(const std::string& key) {
    auto p = store::Store(root / "store").ObjectPath(key);
    return p && fs::exists(*p);
  }
};

}  // namespace zarn::cli
