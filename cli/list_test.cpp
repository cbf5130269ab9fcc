// zarn list, status, hold/unhold and versions end to end: packages installed
// by the real binary from a local git bucket over loopback HTTP.

#include <gtest/gtest.h>

#include <functional>

#include "cli/install_fixture.hpp"
#include "core/base/strings.hpp"

namespace zarn::cli {
namespace {

// Tests drive the zarn binary through zarn() and zarnJson() and judge it by exit code, printed
// text and the files under root. The usual path is manifest() to serve an archive, publish() to
// offer it and install() to put it on disk, after which the different views of that state have to
// agree.
struct ListCli : InstallCli {
  // The url and hash come from the same serve() call, so they belong to the same archive.
  // manifest("foo", "1.0") serves /foo-1.0.zip with foo.sh inside; the version in the path keeps
  // it apart from a later foo 1.10.
  Json manifest(const std::string& name, const std::string& version) {
    auto [url, hash] =
        serve("/" + name + "-" + version + ".zip", archive("zip", {{name + ".sh", script(name + version)}}));
    return Json{
        {"version", version}, {"description", name + " tool"}, {"url", url}, {"hash", hash}, {"bin", name + ".sh"}};
  }
  // ASSERT_EQ returns from this helper only: a failed install marks the test as failed, but the
  // caller carries on with its next line.
  void install(const std::string& ref) {
    auto r = zarn({"install", ref});
    ASSERT_EQ(r.exit_code, 0) << r.output << r.error_output;
  }
  // Looks the package up by name, so callers do not depend on the order of the list. A missing
  // name records a failure and yields an empty object, on which ["version"] reads as null and the
  // caller's comparison fails too.
  Json entry(const Json& list, const std::string& name) {
    for (const auto& p : list) {
      if (p["name"] == name) return p;
    }
    ADD_FAILURE() << name << " not listed: " << list.dump();
    return Json::object();
  }
};

TEST_F(ListCli, NothingInstalledYet) {
  auto r = zarn({"list"});
  EXPECT_EQ(r.exit_code, 0) << r.error_output;
  EXPECT_EQ(r.output, "No packages installed.\n");
  // With nothing to update the key still holds an empty array; a missing key would read as null
  // and fail here.
  EXPECT_EQ(zarnJson({"--json", "status"})["updates"], Json::array());
  EXPECT_FALSE(fs::exists(root));  // reading never creates the root
  // Unlike the bare list above, which succeeds on an empty system, a command that names a package
  // fails when that package is absent.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"hold", "foo"}, {"versions", "foo"}, {"list", "foo"}}) {
    auto miss = zarn(args);
    EXPECT_EQ(miss.exit_code, 3) << args[0];
    EXPECT_EQ(miss.error_output, "zarn: foo is not installed\n");
  }
}

// The everyday round: what is installed, what is out of date, what was
// updated outside zarn, what is broken, and holding a package back.
TEST_F(ListCli, ListStatusHoldAndVersions) {
  publish({{"foo", manifest("foo", "1.0")}, {"bar", manifest("bar", "13.0")}, {"baz", manifest("baz", "1.0")}});
  install("foo");
  install("bar");
  install("baz");
  // bar updated itself; baz lost its install record.
  WriteFile(root / "apps/bar/current/tbb_version.json", R"({"version": "13.5"})");
  // The version folder stays, so baz has to show up as broken rather than vanish.
  fs::remove(root / "apps/baz/current/install.json");
  // Offered only after the installs, so foo stays at 1.0 on disk while the bucket moves on to
  // 1.10.
  publish({{"foo", manifest("foo", "1.10")}});

  auto list = zarnJson({"--json", "list"});
  // The count includes baz, which remains listed without its install record.
  ASSERT_EQ(list.size(), 3u) << list.dump();
  EXPECT_EQ(entry(list, "foo")["version"], "1.0");
  EXPECT_EQ(entry(list, "foo")["bucket"], "main");
  EXPECT_EQ(entry(list, "foo")["locked"], false);
  // The default of 0 makes a missing size fail the comparison instead of throwing.
  EXPECT_GT(entry(list, "foo").value("installedSize", 0), 0);
  EXPECT_EQ(entry(list, "bar")["detectedVersion"], "13.5");
  EXPECT_EQ(entry(list, "bar")["externallyUpdated"], true);
  auto human = zarn({"list", "bar"});
  ASSERT_EQ(human.exit_code, 0);
  // The row reads name, installed version, detected version, bucket; the column padding is part of
  // the match.
  EXPECT_NE(human.output.find("bar   13.0     13.5      main"), std::string::npos) << human.output;

  auto status = zarnJson({"--json", "status"});
  // Stops the test before [0] is read from an empty array. Only foo counts: bar's 13.5 against
  // 13.0 belongs to the next group.
  ASSERT_EQ(status["updates"].size(), 1u) << status.dump();
  EXPECT_EQ(status["updates"][0]["name"], "foo");
  EXPECT_EQ(status["updates"][0]["latestVersion"], "1.10");
  ASSERT_EQ(status["externallyUpdated"].size(), 1u);
  EXPECT_EQ(status["externallyUpdated"][0]["name"], "bar");
  ASSERT_EQ(status["broken"].size(), 1u);
  EXPECT_EQ(status["broken"][0]["name"], "baz");
  auto screen = zarn({"status"});
  EXPECT_NE(screen.output.find("Updates available (1):\n  foo  1.0  ->  1.10"), std::string::npos) << screen.output;
  EXPECT_NE(screen.output.find("Updated outside zarn (1):\n  bar  13.0  ->  13.5  (json)"), std::string::npos);
  EXPECT_NE(screen.output.find("Broken installs (1):\n  baz  version 1.0 has no readable install.json"),
            std::string::npos);

  auto held = zarn({"hold", "foo"});
  ASSERT_EQ(held.exit_code, 0) << held.error_output;
  EXPECT_EQ(held.output, "foo is held at 1.0\n");
  // The bucket still offers 1.10, but a held foo is left out of the updates until unhold brings it
  // back below.
  EXPECT_TRUE(zarnJson({"--json", "status"})["updates"].empty());
  EXPECT_EQ(entry(zarnJson({"--json", "list", "foo"}), "foo")["locked"], true);
  ASSERT_EQ(zarn({"unhold", "foo"}).exit_code, 0);
  EXPECT_EQ(zarnJson({"--json", "status"})["updates"].size(), 1u);

  // The newer version installs beside the old one.
  install("foo");
  auto versions = zarnJson({"--json", "versions", "foo"});
  EXPECT_EQ(versions["activeVersion"], "1.10");
  // This view puts the newest version first, while list --all-versions below puts 1.0 before 1.10.
  EXPECT_EQ(versions["versions"], Json::parse(R"([{"version": "1.10", "active": true},
                                                  {"version": "1.0", "active": false}])"));
  EXPECT_EQ(zarn({"versions", "foo"}).output, "1.10 (active)\n1.0\n");
  auto all = zarnJson({"--json", "list", "--all-versions", "foo"});
  EXPECT_EQ(all, Json::parse(R"([{"name": "foo", "versions": ["1.0", "1.10"], "current": "1.10"}])"));
  EXPECT_EQ(zarn({"list", "--all-versions", "foo"}).output, "Name  Versions (* current)\nfoo   1.0 1.10*\n");
  // foo's active version now equals the one in the bucket, so its update is gone.
  EXPECT_TRUE(zarnJson({"--json", "status"})["updates"].empty());
}

// An apps folder that cannot be read is not an empty one: every view of
// what is installed fails with one line, and no empty snapshot is written.
TEST_F(ListCli, UnreadableAppsFolderIsAnError) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"link loop", [](const fs::path& apps) { fs::create_symlink("apps", apps); }},
      {"dangling link", [](const fs::path& apps) { fs::create_symlink("moved-away", apps); }},
      {"regular file", [](const fs::path& apps) { WriteFile(apps, "not a folder"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous case left at apps, which would otherwise be in the way of the next
    // link. remove_all deletes a link itself and does not follow it.
    fs::remove_all(root);
    fs::create_directories(root);
    // The link targets are relative to root: "apps" leads back to itself, and "moved-away" names
    // nothing in the fresh folder.
    c.make(root / "apps");
    const fs::path snap = home / "snap.json";
    for (const auto& args : std::vector<std::vector<std::string>>{{"list"},
                                                                  {"--json", "list"},
                                                                  {"list", "--all-versions"},
                                                                  {"status"},
                                                                  {"--json", "status"},
                                                                  {"export", snap.string()}}) {
      auto r = zarn(args);
      EXPECT_NE(r.exit_code, 0) << Join(args, " ") << ": " << r.output;
      // The message must mention apps and hold at most one newline, so a second line of error text
      // fails the test.
      EXPECT_TRUE(r.error_output.starts_with("zarn: ") && r.error_output.find("apps") != std::string::npos &&
                  std::count(r.error_output.begin(), r.error_output.end(), '\n') <= 1)
          << Join(args, " ") << ": " << r.error_output;
      EXPECT_EQ(r.output.find("No packages installed"), std::string::npos) << Join(args, " ");
    }
    // One look after the loop is enough, since export is the only command given this path.
    EXPECT_FALSE(fs::exists(snap));
  }
}

}  // namespace
}  // namespace zarn::cli
