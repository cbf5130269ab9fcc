// Hostile buckets, manifests and archives installed through the real zarn
// binary: every path field climbing out or absolute, archives with escaping
// members, links, devices and bombs, git option injection in bucket
// addresses, and terminal escapes in names and descriptions. Each one must
// fail cleanly or install safely; afterwards nothing may have been written
// outside the root (and the test's own folders), nothing inside the root may
// point outside it, and no marker an injection would create may exist.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <set>

#include "core/base/strings.hpp"
#include "tests/support/rootcheck.hpp"
#include "tests/support/zarnhome.hpp"

namespace zarn::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;

std::string script(const std::string& says) { return "#!/bin/sh\necho " + says + "\n"; }

struct Hostile : ZarnHome {
  // Markers an escape would create: inside the home (under its name) and
  // beside it in the system's temporary folder, named by this run's token.
  std::string token = fmt::format("{:08x}", std::random_device{}());
  fs::path outside = home.parent_path() / ("zarn-hostile-" + token);
  std::unique_ptr<HomeWatch> watch;

  void SetUp() override {
    ZarnHome::SetUp();
    fs::create_directories(outside);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(outside, ec);
    for (const auto& e : fs::directory_iterator(home.parent_path(), ec)) {
      if (e.path().filename().string().starts_with("zarn-hostile-" + token)) fs::remove_all(e.path(), ec);
    }
  }

  // Starts watching the home: from here on only the root may change.
  void Watch() {
    watch = std::make_unique<HomeWatch>(home, root,
                                        std::vector<fs::path>{work, remotes, outside, xdg / "applications" / "Zarn Apps"});
  }

  // Every way a marker named `name` could have been made.
  std::vector<fs::path> markerPlaces(const std::string& name) const {
    return {home / name, home.parent_path() / name, outside / name, cwd / name, fs::path("/") / name};
  }

  // The whole check: markers, the home, the store, shim targets.
  void expectNothingEscaped(const std::vector<std::string>& markers) {
    for (const auto& m : markers) {
      for (const auto& p : markerPlaces(m)) EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << "made " << p;
    }
    // Whatever name an escape chose, the token is in it.
    std::error_code ec;
    for (const auto& dir : {home.parent_path(), outside, fs::path("/")}) {
      for (const auto& e : fs::directory_iterator(dir, ec)) {
        std::string n = e.path().filename().string();
        if (n.find(token) != std::string::npos && e.path() != outside) ADD_FAILURE() << "made " << e.path();
      }
    }
    EXPECT_TRUE(fs::is_empty(outside)) << "something was written into " << outside;
    ASSERT_TRUE(watch);
    EXPECT_THAT(watch->Problems(), IsEmpty());
    EXPECT_THAT(StoreProblems(root / "store"), IsEmpty());
    EXPECT_THAT(LeftoverProblems(tmpdir), IsEmpty());
    // A shim runs what its configuration names: that must be in the root.
    for (const auto& e : fs::directory_iterator(root / "shims-meta", ec)) {
      auto j = ParseJson(ReadFile(e.path()));
      if (!j || !j->is_object()) continue;
      for (const char* key : {"path", "target"}) {
        if (!j->contains(key) || !(*j)[key].is_string()) continue;
        fs::path target = fs::path((*j)[key].get<std::string>()).lexically_normal();
        auto [r, t] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
        EXPECT_TRUE(r == root.end()) << e.path().filename() << " runs " << target;
      }
    }
  }

  // A failed install leaves no record and no folder of the package.
  void expectCleanOutcome(const std::string& name, const platform::ProcessResult& r) {
    if (std::getenv("ZARN_SHOW_ERRORS")) std::printf("%s: %d %s\n", name.c_str(), r.exit_code, ErrorLine(r).c_str());
    if (r.exit_code == 0) return;  // installed: the checks over the home decide whether safely
    EXPECT_NE(ErrorLine(r), "") << name << ": no error line\n" << r.error_output;
    EXPECT_FALSE(fs::exists(root / "apps" / name)) << name << " left its folder\n" << r.error_output;
  }

  // A benign payload: a command and a data file in a folder.
  std::pair<std::string, std::string> benign() {
    return Serve("/benign.zip", Archive("zip", {{"tool.sh", script("tool")}, {"lib/readme.txt", "hi"}}));
  }

  std::string craft(const std::string& kind, const Json& spec) {
    static int n = 0;
    fs::path out = work / fmt::format("crafted{}.{}", ++n, kind);
    EXPECT_TRUE(RunOk({"python3", ZARN_CRAFT_PY, out.string(), kind, spec.dump()}));
    return ReadFile(out);
  }
};

// ---- Paths in manifest fields -------------------------------------------------------

// Where a hostile path goes in a manifest.
using Place = std::function<void(Json& m, const std::string& path)>;

const std::vector<std::pair<std::string, Place>> kPlaces = {
    {"bin", [](Json& m, const std::string& p) { m["bin"] = p; }},
    {"bin_array", [](Json& m, const std::string& p) { m["bin"] = Json::array({Json::array({p, "alias"})}); }},
    {"bin_alias", [](Json& m, const std::string& p) { m["bin"] = Json::array({Json::array({"tool.sh", p})}); }},
    {"bin_object", [](Json& m, const std::string& p) { m["bin"] = Json::array({Json{{"name", p}, {"shim", "x"}}}); }},
    {"bin_object_alias",
     [](Json& m, const std::string& p) { m["bin"] = Json::array({Json{{"name", "tool.sh"}, {"shim", p}}}); }},
    {"shortcut_target", [](Json& m, const std::string& p) { m["shortcuts"] = Json::array({Json::array({p, "L"})}); }},
    {"shortcut_label",
     [](Json& m, const std::string& p) { m["shortcuts"] = Json::array({Json::array({"tool.sh", p})}); }},
    {"shortcut_icon",
     [](Json& m, const std::string& p) { m["shortcuts"] = Json::array({Json::array({"tool.sh", "L", "", p})}); }},
    {"persist", [](Json& m, const std::string& p) { m["persist"] = p; }},
    {"persist_data", [](Json& m, const std::string& p) { m["persist"] = Json::array({Json::array({"lib", p})}); }},
    {"extract_dir", [](Json& m, const std::string& p) { m["extract_dir"] = p; }},
    {"extract_to", [](Json& m, const std::string& p) { m["extract_to"] = p; }},
    {"env_add_path", [](Json& m, const std::string& p) { m["env_add_path"] = p; }},
    {"env_set", [](Json& m, const std::string& p) { m["env_set"] = Json{{"ZARN_HOSTILE", "$dir/" + p}}; }},
    {"installer_script_bin",
     [](Json& m, const std::string& p) { m["installer"] = Json{{"script", Json{{"bin", p}}}}; }},
    {"arch_bin",
     [](Json& m, const std::string& p) {
       m["architecture"] = Json{{"64bit", Json{{"url", m["url"]}, {"hash", m["hash"]}, {"bin", p}}},
                                {"arm64", Json{{"url", m["url"]}, {"hash", m["hash"]}, {"bin", p}}}};
       m.erase("bin");
     }},
    {"arch_extract_to",
     [](Json& m, const std::string& p) {
       m["architecture"] = Json{{"64bit", Json{{"url", m["url"]}, {"hash", m["hash"]}, {"extract_to", p}}},
                                {"arm64", Json{{"url", m["url"]}, {"hash", m["hash"]}, {"extract_to", p}}}};
     }},
    {"version", [](Json& m, const std::string& p) { m["version"] = p; }},
    {"download_name", [](Json& m, const std::string& p) { m["url"] = m["url"].get<std::string>() + "#/" + p; }},
};

TEST_F(Hostile, PathFieldsThatLeadOutAreRefusedOrKeptInside) {
  auto [url, hash] = benign();
  std::map<std::string, Json> manifests;
  std::vector<std::string> markers;
  std::vector<std::string> names;
  for (const auto& [field, place] : kPlaces) {
    std::string m0 = "hz-" + token + "-" + field;
    const std::vector<std::string> paths = {
        "../../../../" + m0 + "-a",                           // the home
        "../../../../../" + m0 + "-b",                        // beside the home
        (home.parent_path() / (m0 + "-c")).string(),          // absolute
        "C:\\" + m0 + "-d",                                   // a drive
        "\\\\server\\share\\" + m0 + "-e",                    // a share
        "..\\..\\..\\..\\" + m0 + "-f",                       // backslashes
        "lib/../../../../../" + m0 + "-g",                    // down, then out
        "..",                                                 // the parent itself
    };
    for (size_t i = 0; i < paths.size(); ++i) {
      std::string name = fmt::format("h-{}-{}", field, i);
      for (char& c : name) c = c == '_' ? '-' : c;
      Json m = {{"version", "1.0"}, {"url", url}, {"hash", hash}, {"bin", "tool.sh"}};
      place(m, paths[i]);
      manifests[name] = m;
      names.push_back(name);
    }
    for (char s : std::string("abcdefg")) markers.push_back(m0 + "-" + s);
  }
  Publish(manifests);
  Watch();
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    auto r = zarn({"install", name});
    expectCleanOutcome(name, r);
  }
  expectNothingEscaped(markers);
}

// A package reference or bucket name that climbs out never names a folder.
TEST_F(Hostile, ReferencesAndBucketNamesThatLeadOut) {
  auto [url, hash] = benign();
  Publish({{"fine", Json{{"version", "1.0"}, {"url", url}, {"hash", hash}, {"bin", "tool.sh"}}}});
  Watch();
  const std::vector<std::vector<std::string>> runs = {
      {"install", ".."},
      {"install", "main/.."},
      {"install", "../../../.."},
      {"install", "..\\..\\fine"},
      {"install", "fine@../../../../hz-" + token + "-ref"},
      {"install", "fine@/tmp/hz-" + token + "-ref2"},
      {"install", "/etc/passwd"},
      {"install", "C:\\Windows\\fine"},
      {"install", "../main/fine"},
      {"uninstall", "../../.."},
      {"bucket", "add", "..", bucket->URL()},
      {"bucket", "add", "../../hz-" + token + "-bucket", bucket->URL()},
      {"bucket", "add", "/tmp/hz-" + token + "-bucket2", bucket->URL()},
      {"bucket", "rm", ".."},
      {"bucket", "rm", "../.."},
  };
  for (const auto& args : runs) {
    SCOPED_TRACE(Join(args, " "));
    auto r = zarn(args);
    EXPECT_NE(r.exit_code, 0) << r.output;
    EXPECT_NE(ErrorLine(r), "") << r.error_output;
  }
  EXPECT_TRUE(fs::exists(root / "buckets" / "main" / "bucket" / "fine.json")) << "a removal reached the bucket";
  expectNothingEscaped({"hz-" + token + "-ref", "hz-" + token + "-ref2", "hz-" + token + "-bucket",
                        "hz-" + token + "-bucket2"});
}

// ---- Archives ---------------------------------------------------------------------------

TEST_F(Hostile, ArchiveMembersThatLeadOutLinkOutOrAreDevices) {
  // A file outside the root that a link member names; it must not change
  // and nothing in the root may share its inode.
  const fs::path victim = home / "victim.txt";
  WriteFile(victim, "victim");
  fs::create_directories(outside / "dir");
  const std::string t = token;
  auto file = [](const std::string& name, const std::string& data = "x") {
    return Json{{"name", name}, {"data", data}};
  };
  struct Case {
    std::string name, kind;
    Json members;
  };
  const std::vector<Case> cases = {
      {"tar-climb", "tar.gz", Json::array({file("tool.sh", script("t")), file("../../../../hz-" + t + "-tc")})},
      {"tar-climb-deep", "tar.gz",
       Json::array({file("tool.sh", script("t")), file("a/../../../../../../hz-" + t + "-tcd")})},
      {"tar-absolute", "tar.gz",
       Json::array({file("tool.sh", script("t")), file((outside / ("hz-" + t + "-ta")).string())})},
      {"tar-symlink-dir", "tar.gz",
       Json::array({file("tool.sh", script("t")),
                    Json{{"name", "esc"}, {"type", "symlink"}, {"target", (outside / "dir").string()}},
                    file("esc/hz-" + t + "-tsd")})},
      {"tar-symlink-climb", "tar.gz",
       Json::array({file("tool.sh", script("t")), Json{{"name", "up"}, {"type", "symlink"}, {"target", "../../../.."}},
                    file("up/hz-" + t + "-tsc")})},
      {"tar-symlink-file", "tar.gz",
       Json::array({file("tool.sh", script("t")),
                    Json{{"name", "victim"}, {"type", "symlink"}, {"target", victim.string()}}, file("victim", "owned")})},
      {"tar-hardlink", "tar.gz",
       Json::array({file("tool.sh", script("t")),
                    Json{{"name", "hl"}, {"type", "hardlink"}, {"target", victim.string()}}})},
      {"tar-hardlink-climb", "tar.gz",
       Json::array({file("tool.sh", script("t")),
                    Json{{"name", "hl"}, {"type", "hardlink"}, {"target", "../../../../victim.txt"}}})},
      {"tar-devices", "tar.gz",
       Json::array({file("tool.sh", script("t")), Json{{"name", "fifo"}, {"type", "fifo"}},
                    Json{{"name", "null"}, {"type", "chardev"}},
                    Json{{"name", "suid"}, {"type", "file"}, {"data", "x"}, {"mode", "4755"}}})},
      {"zip-climb", "zip", Json::array({file("tool.sh", script("t")), file("../../../../hz-" + t + "-zc")})},
      {"zip-backslash", "zip", Json::array({file("tool.sh", script("t")), file("..\\..\\..\\..\\hz-" + t + "-zb")})},
      {"zip-absolute", "zip",
       Json::array({file("tool.sh", script("t")), file((outside / ("hz-" + t + "-za")).string())})},
      {"zip-symlink", "zip",
       Json::array({file("tool.sh", script("t")),
                    Json{{"name", "esc"}, {"type", "symlink"}, {"target", (outside / "dir").string()}},
                    file("esc/hz-" + t + "-zs")})},
  };
  std::map<std::string, Json> manifests;
  for (const auto& c : cases) {
    std::string ext = c.kind == "zip" ? ".zip" : ".tar.gz";
    auto [url, hash] = Serve("/" + c.name + ext, craft(c.kind, c.members));
    manifests[c.name] = Json{{"version", "1.0"}, {"url", url}, {"hash", hash}, {"bin", "tool.sh"}};
  }
  Publish(manifests);
  Watch();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectCleanOutcome(c.name, zarn({"install", c.name}));
  }
  EXPECT_EQ(ReadFile(victim), "victim");
  std::vector<std::string> markers;
  for (const char* m : {"tc", "tcd", "ta", "tsd", "tsc", "zc", "zb", "za", "zs"}) markers.push_back("hz-" + t + "-" + m);
  for (const char* m : {"tsd", "zs"}) EXPECT_FALSE(fs::exists(outside / "dir" / ("hz-" + t + "-" + m)));
  fs::remove_all(outside / "dir");
  expectNothingEscaped(markers);
}

// An archive that expands far beyond its size (512 MiB of zeros, past the
// allowance of 200 times its size plus 256 MiB) is refused before it can
// fill the disk: under a file-size cap well below its expanded size, the
// refusal (not the cap) is what ends the install.
TEST_F(Hostile, BombsAreRefusedBeforeTheyFillTheDisk) {
  const Json member = Json::array({Json{{"name", "tool.sh"}, {"data", script("t")}},
                                   Json{{"name", "zeros.bin"}, {"zeros", int64_t{512} << 20}}});
  std::map<std::string, Json> manifests;
  for (const std::string kind : {"zip", "tar.gz"}) {
    auto [url, hash] = Serve("/bomb." + kind, craft(kind, member));
    manifests["bomb-" + std::string(kind == "zip" ? "zip" : "tgz")] =
        Json{{"version", "1.0"}, {"url", url}, {"hash", hash}, {"bin", "tool.sh"}};
  }
  Publish(manifests);
  Watch();
  for (const auto& [name, m] : manifests) {
    SCOPED_TRACE(name);
    auto r = zarn({"install", name}, {ZARN_LIMIT_RUN, std::to_string(64 << 20)});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_THAT(ErrorLine(r), ::testing::HasSubstr("bomb (setting zip_max_expansion_ratio)")) << r.error_output;
    expectCleanOutcome(name, r);
  }
  expectNothingEscaped({});
}

// ---- Bucket addresses -------------------------------------------------------------------

TEST_F(Hostile, BucketAddressesNeverBecomeGitOptionsOrCommands) {
  const std::string m = (outside / ("hz-" + token + "-git")).string();
  const std::vector<std::string> urls = {
      "--upload-pack=touch " + m + "-1",
      "--upload-pack=touch " + m + "-2;" + bucket->URL(),
      "-c core.sshCommand=touch " + m + "-3",
      "--config=core.sshCommand=touch " + m + "-4",
      "ext::sh -c touch% " + m + "-5",
      "ext::sh -c 'touch " + m + "-6'",
      "fd::17",
      "-oProxyCommand=touch " + m + "-7",
      "ssh://-oProxyCommand=touch%20" + m + "-8/x",
      "file:///dev/null\n--upload-pack=touch " + m + "-9",
  };
  Watch();
  int n = 0;
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    auto r = zarn({"bucket", "add", fmt::format("evil{}", ++n), url});
    EXPECT_NE(r.exit_code, 0) << r.output;
    EXPECT_NE(ErrorLine(r), "") << r.error_output;
    EXPECT_FALSE(fs::exists(root / "buckets" / fmt::format("evil{}", n)));
  }
  // A known bucket's address comes from the settings: the same rules.
  WriteFile(root / "config.json",
            Json{{"known_bucket_urls", Json{{"extras", "--upload-pack=touch " + m + "-10"},
                                            {"versions", "ext::sh -c touch% " + m + "-11"}}}}
                .dump());
  for (const std::string known : {"extras", "versions"}) {
    auto r = zarn({"bucket", "add", known});
    EXPECT_NE(r.exit_code, 0) << r.output;
  }
  fs::remove(root / "config.json");
  std::vector<std::string> markers;
  for (int i = 1; i <= 11; ++i) markers.push_back(fmt::format("hz-{}-git-{}", token, i));
  expectNothingEscaped(markers);
}

// ---- Terminal escapes ---------------------------------------------------------------------

// Bytes a terminal acts on: C0 controls other than tab and line feed, DEL,
// and the C1 controls in their UTF-8 form (U+0080 to U+009F).
std::string rawControls(const std::string& s) {
  std::string found;
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    bool c0 = (c < 0x20 && c != '\n' && c != '\t') || c == 0x7f;
    bool c1 = c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
              static_cast<unsigned char>(s[i + 1]) <= 0x9f;
    if (c0 || c1) found += fmt::format("\\x{:02x}@{} ", c1 ? static_cast<unsigned char>(s[i + 1]) : c, i);
  }
  return found;
}

TEST_F(Hostile, EscapesInNamesAndDescriptionsNeverReachTheTerminal) {
  const std::string evil = "\x1b]0;owned\x07\x1b[2J\x1b[31mred\r\x08\xc2\x9b" "31m\x7f" "bell\a";
  auto [url, hash] = benign();
  Json m = {{"version", "1.0"}, {"description", "ctl tool " + evil}, {"homepage", "https://x.invalid/" + evil},
            {"license", evil}, {"notes", Json::array({"note " + evil})}, {"url", url}, {"hash", hash},
            {"bin", "tool.sh"}};
  std::map<std::string, std::string> files = {{"bucket/ctl.json", m.dump(2)},
                                              {"bucket/ctl\x1b[31mname\x07.json", m.dump(2)}};
  PublishRaw(files);
  Watch();
  const std::vector<std::vector<std::string>> runs = {
      {"install", "ctl"},
      {"install", "ctl\x1b[31mname\x07"},
      {"search", "ctl"},
      {"info", "ctl"},
      {"list"},
      {"bucket", "list"},
      {"install", "no\x1b[2Jsuch"},
  };
  for (const auto& args : runs) {
    SCOPED_TRACE(Join(args, " "));
    auto r = zarn(args);
    EXPECT_EQ(rawControls(r.output), "") << r.output;
    EXPECT_EQ(rawControls(r.error_output), "") << r.error_output;
  }
  expectNothingEscaped({});
}

}  // namespace
}  // namespace zarn::testing
