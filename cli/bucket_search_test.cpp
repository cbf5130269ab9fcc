// Runs the real zarn binary against a temporary HOME: zarn bucket ... with
// real git remotes made by the test, then zarn search and zarn info over the
// clones.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "cli/clitest.hpp"
#include "core/base/json.hpp"
#include "core/base/strings.hpp"
#include "tests/support/gitrepo.hpp"
#include "tests/support/httpserver.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::cli {
namespace {

namespace fs = std::filesystem;
using testing::ManifestJSON;
using zarn::testing::ReadFile;
using zarn::testing::WriteFile;
using namespace std::chrono_literals;

// These tests run the zarn binary and compare its exit code, output and the files it leaves with
// what the test laid out beforehand. Buckets come either from clones of local git remotes or from
// plain JSON files written under root. The home and root folders are shared by the steps of a
// test, so later checks depend on what earlier commands added, updated or removed. Settings are
// changed by rewriting config.json between runs. The last helpers read /proc, so that the
// interrupt test can find zarn from its git child and see when the whole process group has ended.
struct BucketCli : ZarnCliTest {
  // gtest calls this before each test body, so git is isolated before a test makes its first
  // remote or clone.
  void SetUp() override { testing::IsolateGit(); }

  Json json(std::vector<std::string> args) {
    // The flag goes ahead of the subcommand. args is a copy, so the caller's list stays as it was.
    args.insert(args.begin(), "--json");
    return zarnJson(std::move(args));
  }
  std::vector<std::string> searchRefs(const std::string& query) {
    std::vector<std::string> out;
    for (const auto& p : json({"search", query})) {
      out.push_back(p["bucket"].get<std::string>() + "/" + p["name"].get<std::string>() + "@" +
                    p["version"].get<std::string>());
    }
    return out;
  }
};

// Reading buckets starts no child: with a git on PATH that only leaves a
// mark, info, search and bucket list over two fresh clones (their commits in
// packs; snapshot built or not) leave none.
TEST_F(BucketCli, InfoAndSearchStartNoGit) {
  // The clones are made by git directly and not by zarn bucket add, so the first search below
  // starts with no snapshot.
  for (const std::string name : {"main", "extras"}) {
    testing::GitRemote remote(home.path(), name);
    remote.Commit({{"bucket/" + name + "-app.json", ManifestJSON("1.0", "An app of " + name)}});
    testing::Git(home.path(), {"clone", "-q", remote.URL(), (root / "buckets" / name).string()});
  }
  fs::path bin = home / "fakebin";
  fs::path marker = home / "git-ran";
  // The append creates the marker on the first call, so its mere existence proves that git was
  // started, and its text tells with which arguments. Exit code 1 also makes a caller that relies
  // on git's answer fail.
  WriteFile(bin / "git", "#!/bin/sh\necho \"$@\" >> '" + marker.string() + "'\nexit 1\n");
  // Without the execute permission a PATH lookup would pass over the script, and a started git
  // would go unnoticed.
  fs::permissions(bin / "git", fs::perms::owner_all);
  // PATH holds this one folder, so no real git can be found through it. The script still starts
  // because its interpreter is given by absolute path.
  const std::map<std::string, std::string> env = {{"PATH", bin.string()}};
  struct Run {
    std::vector<std::string> args;
    std::string shows;
  };
  // The order counts: the first search has to build the snapshot that the second one reads.
  const Run runs[] = {
      {{"search", "app"}, "extras-app"},  // builds the snapshot
      {{"search", "app"}, "main-app"},    // reads it
      {{"info", "main-app"}, "main-app"},
      {{"--json", "info", "extras/extras-app"}, "extras-app"},
      {{"bucket", "list"}, "extras"},
  };
  for (const auto& run : runs) {
    auto r = zarnWith(run.args, env);
    EXPECT_EQ(r.exit_code, 0) << Join(run.args, " ") << ": " << r.error_output;
    EXPECT_NE(r.output.find(run.shows), std::string::npos) << r.output;
  }
  EXPECT_FALSE(fs::exists(marker)) << ReadFile(marker);
  auto info = ParseJson(zarnWith({"--json", "info", "extras/extras-app"}, env).output);
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["source"], (home / "extras.git").string());
  // The date the list shows is the one git gives.
  auto list = ParseJson(zarnWith({"--json", "bucket", "list"}, env).output);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  for (const auto& b : *list) {
    // This git runs with the test's own environment, since the fake PATH is passed only to zarn.
    // It therefore finds the real git and leaves no mark.
    std::string date = testing::Git(root / "buckets" / b["name"].get<std::string>(),
                                    {"log", "-1", "--format=%cd", "--date=format-local:%Y-%m-%d"});
    EXPECT_EQ(b["updated"], date) << b.dump();
  }
  // Checked again because the two JSON calls above came after the first check.
  EXPECT_FALSE(fs::exists(marker)) << ReadFile(marker);
}

// One remote goes through its whole life as a bucket, and each step builds on the state left by
// the one before.
TEST_F(BucketCli, AddSearchUpdateRemove) {
  testing::GitRemote remote(home.path(), "tools");
  remote.Commit({{"bucket/ripgrep.json", ManifestJSON("14.0", "Recursively search directories with a regex")},
                 {"bucket/jq.json", ManifestJSON("1.7", "Command-line JSON processor")}});

  auto added = zarn({"bucket", "add", "tools", remote.URL()});
  ASSERT_EQ(added.exit_code, 0) << added.error_output;
  EXPECT_EQ(added.output, "Added bucket 'tools' from " + remote.URL() + "\n");

  auto list = json({"bucket", "list"});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "tools");
  EXPECT_EQ(list[0]["source"], remote.URL());
  EXPECT_EQ(list[0]["manifests"], 2);
  // Ten characters is the length of a date written as YYYY-MM-DD: 4 + 1 + 2 + 1 + 2.
  EXPECT_EQ(list[0]["updated"].get<std::string>().size(), 10u);

  EXPECT_EQ(searchRefs("JSON"), std::vector<std::string>{"tools/jq@1.7"});
  auto table = zarn({"search", "regex"});
  EXPECT_EQ(table.exit_code, 0);
  // Each column but the last is as wide as its longest cell plus two spaces. NAME is padded to 9
  // because ripgrep has 7 letters.
  EXPECT_EQ(table.output,
            "NAME     VERSION  BUCKET  DESCRIPTION\n"
            "ripgrep  14.0     tools   Recursively search directories with a regex\n");
  EXPECT_TRUE(fs::exists(root / "buckets/.search-index.bin"));

  // New commits upstream reach the catalog after an update.
  remote.Commit({{"bucket/jq.json", ManifestJSON("1.8", "Command-line JSON processor")},
                 {"bucket/yq.json", ManifestJSON("4.0", "YAML processor like jq")}});
  auto updated = zarn({"bucket", "update"});
  ASSERT_EQ(updated.exit_code, 0) << updated.error_output;
  EXPECT_NE(updated.error_output.find("Updating 'tools'..."), std::string::npos) << updated.error_output;
  // yq matches through its description, which mentions jq. Version 1.7 must no longer appear, so
  // the index has to follow the update.
  EXPECT_EQ(searchRefs("jq"), (std::vector<std::string>{"tools/jq@1.8", "tools/yq@4.0"}));

  // The version in the reference does not choose a version here: asking for 1.0 still shows the
  // bucket's current 1.8.
  auto info = json({"info", "tools/jq@1.0"});
  EXPECT_EQ(info["name"], "jq");
  EXPECT_EQ(info["version"], "1.8");
  EXPECT_EQ(info["bucket"], "tools");
  EXPECT_EQ(info["source"], remote.URL());
  EXPECT_EQ(info["manifest"], (root / "buckets/tools/bucket/jq.json").string());
  // A bare name not in main is found through the catalog.
  EXPECT_EQ(json({"info", "yq"})["bucket"], "tools");
  auto text = zarn({"info", "ripgrep"});
  EXPECT_NE(text.output.find("Version:       14.0\n"), std::string::npos) << text.output;
  EXPECT_NE(text.output.find("Source:        " + remote.URL() + "\n"), std::string::npos) << text.output;

  auto rm = zarn({"bucket", "rm", "tools"});
  ASSERT_EQ(rm.exit_code, 0) << rm.error_output;
  EXPECT_FALSE(fs::exists(root / "buckets/tools"));
  EXPECT_TRUE(json({"bucket", "list"}).empty());
  // The index was built while the bucket existed, so an empty result shows that entries of a
  // removed bucket are not served from it.
  EXPECT_TRUE(json({"search", "jq"}).empty());
}

TEST_F(BucketCli, KnownBucketsByNameAlone) {
  auto known = json({"bucket", "known"});
  ASSERT_EQ(known.size(), 9u);
  EXPECT_EQ(known[0]["name"], "main");
  // This has to come before config.json is written below, because that write creates the root.
  EXPECT_FALSE(fs::exists(root)) << "listing must not create the root";

  testing::GitRemote remote(home.path(), "extras-mirror");
  remote.Commit({{"bucket/foo.json", ManifestJSON("1.0", "foo from extras")}});
  // The setting replaces the address of a known bucket, so adding extras by name alone clones the
  // local remote and needs no network.
  WriteFile(root / "config.json", Json{{"known_bucket_urls", {{"extras", remote.URL()}}}}.dump());
  EXPECT_EQ(json({"bucket", "known"})[1]["source"], remote.URL());

  auto added = zarn({"bucket", "add", "extras"});
  ASSERT_EQ(added.exit_code, 0) << added.error_output;
  EXPECT_EQ(searchRefs("foo"), std::vector<std::string>{"extras/foo@1.0"});
}

TEST_F(BucketCli, Errors) {
  // stderrStart is compared as a prefix, so an empty one accepts any message and leaves only the
  // nonzero exit code to check. A bare name such as nope falls back to main, which is why its
  // error names main and not the package.
  struct Case {
    std::vector<std::string> args;
    std::string stderrStart;
  } cases[] = {
      {{"bucket", "add", "a/b", "/x"}, "zarn: invalid bucket name: a/b"},
      {{"bucket", "add", "-x", "/x"}, ""},  // refused by the parser or by us, never run
      {{"bucket", "add", "mine"}, "zarn: unknown bucket 'mine': give its repository URL"},
      {{"bucket", "add", "gone", (home / "missing.git").string()},
       "zarn: clone bucket 'gone': git clone failed: exit status 128"},
      {{"bucket", "rm", "nope"}, "zarn: bucket not found: nope"},
      {{"bucket", "update", "nope"}, "zarn: bucket not found: nope"},
      {{"info", "nope"}, "zarn: bucket not found: main (add it with: zarn bucket add main)"},
      {{"info", "extras/x"}, "zarn: bucket not found: extras (add it with: zarn bucket add extras)"},
  };
  for (const auto& c : cases) {
    auto r = zarn(c.args);
    EXPECT_NE(r.exit_code, 0) << Join(c.args, " ");
    EXPECT_TRUE(StartsWith(r.error_output, c.stderrStart)) << Join(c.args, " ") << ": " << r.error_output;
  }
  EXPECT_EQ(zarn({"info", "games/x"}).error_output, "zarn: bucket not found: games (add it with: zarn bucket add games)\n");
  // A failed clone must not leave a folder that later commands would take for a bucket.
  EXPECT_FALSE(fs::exists(root / "buckets/gone/bucket"));
  // git's own reason is kept even though progress lines carried it.
  auto r = zarn({"bucket", "add", "gone", (home / "missing.git").string()});
  EXPECT_NE(r.error_output.find("fatal:"), std::string::npos) << r.error_output;
}

// The home folder is itself a clone (of someone's dotfiles) whose upstream
// is ahead; a plain bucket folder inside it must not let an update reach it.
TEST_F(BucketCli, UpdateLeavesARepositoryAroundTheRootAlone) {
  // The second commit is made after the checkout, so home stays one commit behind. A pull that ran
  // in home would have something to bring in and would be noticed.
  testing::GitRemote dotfiles(home.path(), "dotfiles");
  dotfiles.Commit({{"profile", "1"}});
  testing::Git(home.path(), {"init", "-q", "-b", "main"});
  testing::Git(home.path(), {"remote", "add", "origin", dotfiles.URL()});
  testing::Git(home.path(), {"fetch", "-q", "origin"});
  // Tracking origin/main gives the home repository an upstream, so a pull without arguments would
  // work there.
  testing::Git(home.path(), {"checkout", "-q", "-B", "main", "--track", "origin/main"});
  dotfiles.Commit({{"profile", "2"}, {"new-file", "x"}});
  // Both the checked-out commit and the remote-tracking ref are read, so a fetch without a merge
  // would show up as well.
  auto homeState = [&] { return testing::Git(home.path(), {"rev-parse", "HEAD", "refs/remotes/origin/main"}); };
  const std::string before = homeState();

  // This folder has no .git of its own. Git run inside it would search upwards and could settle on
  // the repository in home.
  WriteFile(root / "buckets/plain/bucket/x.json", ManifestJSON("1.0"));
  // Updating all buckets and updating one by name must both refuse.
  for (auto args : {std::vector<std::string>{"bucket", "update"}, std::vector<std::string>{"bucket", "update", "plain"}}) {
    auto r = zarn(args);
    EXPECT_EQ(r.exit_code, 1) << Join(args, " ");
    EXPECT_EQ(r.error_output, "Updating 'plain'...\nzarn: update 'plain': not a git clone: " +
                                  (root / "buckets/plain").string() + "\n");
  }
  EXPECT_EQ(homeState(), before);
  EXPECT_EQ(ReadFile(home / "profile"), "1");
  EXPECT_FALSE(fs::exists(home / "new-file"));
}

// No git on the search path: adding a bucket asks the bootstrapper for a
// private one, which refuses a download it cannot verify.
TEST_F(BucketCli, AddWithoutGitGoesToTheBootstrapper) {
  fs::create_directories(home / "empty-bin");
  testing::HttpServer srv;
  srv.Serve("/mingit.zip", "not MinGit");
  // hits is the number of downloads expected. With no digest configured, zarn must refuse before
  // it contacts a server, so 0. With a mirror and a digest, it downloads once and then rejects the
  // body, so 1.
  struct Case {
    Json settings;
    std::string refusal;
    int hits;
  } cases[] = {
      {Json::object(), "zarn: bootstrap git failed: download mingit: no expected SHA-256 for mingit", 0},
      {Json{{"tool_sources", {{"mingit", {{"urls", {srv.Url("/mingit.zip")}}, {"sha256", std::string(64, '0')}}}}}},
       "zarn: bootstrap git failed: download mingit: all mirrors failed, last error: sha256 mismatch for ", 1},
  };
  for (const auto& c : cases) {
    WriteFile(root / "config.json", c.settings.dump());
    // The server counts across both cases, so only the difference belongs to this run.
    int hitsBefore = srv.Hits("/mingit.zip");
    auto r = zarnWith({"bucket", "add", "tools", "https://example.invalid/tools"},
                      {{"PATH", (home / "empty-bin").string()}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.error_output.find("Bootstrapping: downloading MinGit...\n" + c.refusal), std::string::npos)
        << r.error_output;
    // The user must see why the bootstrap failed, not just that git is missing.
    EXPECT_EQ(r.error_output.find("git not found"), std::string::npos) << r.error_output;
    EXPECT_EQ(srv.Hits("/mingit.zip") - hitsBefore, c.hits);
    EXPECT_FALSE(fs::exists(root / "buckets/tools"));
  }
}

// Fields of /proc/<pid>/stat after the command name: state, ppid, pgrp.
struct ProcStat {
  char state = 0;
  pid_t ppid = 0, pgrp = 0;
};
// Gives nullopt when the text is empty, has no closing parenthesis or lacks one of the three
// fields, so callers can pass any entry of /proc.
std::optional<ProcStat> procStat(const fs::path& proc_dir) {
  std::string text = ReadFile(proc_dir / "stat");  // empty once the process is gone
  // The command name stands in parentheses and may itself contain spaces or parentheses, so
  // parsing starts after the last one. For "42 (a) b) S 1 42" that gives state S, parent 1 and
  // group 42.
  size_t close = text.rfind(')');
  if (text.empty() || close == std::string::npos) return std::nullopt;
  ProcStat st;
  int ppid = 0, pgrp = 0;
  // The leading space in the format skips the blank before the state, which %c would otherwise
  // read as the state itself.
  if (std::sscanf(text.c_str() + close + 1, " %c %d %d", &st.state, &ppid, &pgrp) != 3) return std::nullopt;
  st.ppid = ppid;
  st.pgrp = pgrp;
  return st;
}

// Processes of the group that are still alive (zombies have ended).
int liveInGroup(pid_t pgrp) {
  int n = 0;
  std::error_code ec;
  // With the error code, a /proc that cannot be opened gives an empty loop and a count of 0
  // instead of an exception.
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    auto st = procStat(e.path());
    if (st && st->pgrp == pgrp && st->state != 'Z' && st->state != 'X') ++n;
  }
  return n;
}

// Ctrl-C while git clones from a remote that stalls (an ssh that never
// answers): the clone is killed with everything it started, the half-made
// bucket folder is gone, and zarn exits with 130.
TEST_F(BucketCli, InterruptStopsAClone) {
  fs::path started = home / "ssh-started";  // the stalled ssh writes its process group here
  fs::path ssh = home / "stall-ssh";
  // The group is written to a temporary name and then moved, so the waiting test never reads a
  // half-written file. exec puts sleep in place of the shell under the same process id and group,
  // so it is still covered by the group check.
  WriteFile(ssh, "#!/bin/sh\nread -r pid comm state ppid pgrp rest < /proc/$$/stat\n"
                 "echo \"$pgrp\" > '" + started.string() + ".tmp' && mv '" + started.string() + ".tmp' '" +
                 started.string() + "'\nexec sleep 60\n");
  fs::permissions(ssh, fs::perms(0755));

  platform::ProcessResult r;
  // r is declared before the thread, so it outlives it even when an ASSERT leaves the test early
  // and the destructor joins. The thread writes r, so it may be read only after the join.
  std::jthread run([&] {
    // The simple variant keeps git from probing the ssh command for its type first, so the script
    // runs just for the connection.
    r = zarnWith({"bucket", "add", "slow", "ssh://zarn-test.invalid/bucket.git"},
                 {{"GIT_SSH_COMMAND", ssh.string()}, {"GIT_SSH_VARIANT", "simple"}});
  });
  ASSERT_TRUE(testing::WaitUntil([&] { return fs::exists(started); })) << "the clone never reached ssh";
  // The group is git's: the process layer starts each child in a group of its own.
  const pid_t git = std::stoi(ReadFile(started));
  // The group id equals the process id of its leader, git, and git's parent is the zarn process to
  // interrupt.
  auto gitStat = procStat("/proc/" + std::to_string(git));
  ASSERT_TRUE(gitStat);
  const pid_t zarnPid = gitStat->ppid;
  // Makes sure the signal goes to zarn and not to some other process that has become git's parent.
  ASSERT_EQ(fs::canonical("/proc/" + std::to_string(zarnPid) + "/exe"), fs::canonical(ZARN_BIN));
  // Only zarn gets the signal, so the end of git and ssh must be zarn's doing.
  ASSERT_EQ(::kill(zarnPid, SIGINT), 0);
  run.join();

  // zarn must catch the signal and exit by itself. 130 is 128 plus 2, the number of SIGINT.
  EXPECT_FALSE(r.signaled) << r.term_signal;
  EXPECT_EQ(r.exit_code, 130) << r.error_output;
  EXPECT_TRUE(StartsWith(r.error_output, "zarn: clone bucket 'slow': git clone failed: context canceled"))
      << r.error_output;
  // Killed processes may take a moment to go, hence the polling. The 10 s limit is well below the
  // 60 s sleep, so the check cannot pass just because sleep ran out.
  EXPECT_TRUE(testing::WaitUntil([&] { return liveInGroup(git) == 0; }, 10s)) << "git or its ssh still running";
  EXPECT_FALSE(fs::exists(root / "buckets/slow"));
}

TEST_F(BucketCli, SearchOptionsAndHiddenPackages) {
  WriteFile(root / "buckets/main/bucket/git.json", ManifestJSON("2.40", "Distributed version control"));
  WriteFile(root / "buckets/main/bucket/gitui.json", ManifestJSON("0.26", "Terminal UI for git"));
  WriteFile(root / "buckets/extras/bucket/github.json", ManifestJSON("3.0", "GitHub Desktop"));
  // Matching ignores case, and extras comes before main although its file was written last.
  EXPECT_EQ(searchRefs("GIT"), (std::vector<std::string>{"extras/github@3.0", "main/git@2.40", "main/gitui@0.26"}));
  // A blank query finds nothing rather than everything.
  EXPECT_EQ(searchRefs("  "), std::vector<std::string>{});
  auto only = json({"search", "git", "--bucket", "extras"});
  ASSERT_EQ(only.size(), 1u);
  // The whole object is compared, so a missing or an additional field fails too.
  EXPECT_EQ(only[0], (Json{{"name", "github"},
                           {"version", "3.0"},
                           {"description", "GitHub Desktop"},
                           {"homepage", "https://example.invalid/"},
                           {"bucket", "extras"}}));

  WriteFile(root / "config.json", Json{{"hidden_catalog_packages", {"gitui"}}}.dump());
  EXPECT_EQ(searchRefs("git"), (std::vector<std::string>{"extras/github@3.0", "main/git@2.40"}));

  // Plain folders are rescanned when their files change.
  WriteFile(root / "buckets/main/bucket/git.json", ManifestJSON("2.41", "Distributed version control"));
  // 2.41 is as long as 2.40, so a rescan that looked only at file size could miss this change.
  EXPECT_EQ(searchRefs("version control"), std::vector<std::string>{"main/git@2.41"});

  // Finding nothing is not an error: the exit code stays 0 and a message says so.
  auto none = zarn({"search", "zzz"});
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.output, "No packages match 'zzz'.\n");
}

// Having no buckets gets its own hint instead of the no-match message, and merely looking must not
// create the root.
TEST_F(BucketCli, NothingAddedYet) {
  auto r = zarn({"search", "git"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, "No buckets. Add one with: zarn bucket add main\n");
  EXPECT_EQ(zarn({"bucket", "list"}).output, "No buckets. Add one with: zarn bucket add main\n");
  EXPECT_FALSE(fs::exists(root));
}

}  // namespace
}  // namespace zarn::cli
