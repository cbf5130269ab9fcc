#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "core/base/strings.hpp"
#include "core/git/git.hpp"
#include "core/progress/event.hpp"
#include "tests/support/gitrepo.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::git {
namespace {

// A context whose reporter keeps each step's message (git's lines).
Context recording(std::vector<std::string>& lines) {
  return Context::Background().WithReporter(std::make_shared<progress::CallbackReporter>(
      [&lines](const progress::ProgressEvent& ev) {
        EXPECT_GE(ev.Percentage, 0);
        EXPECT_LE(ev.Percentage, 100);
        lines.push_back(ev.Message);
      }));
}

using Remote = testing::GitRemote;
using zarn::testing::ReadFile;
using zarn::testing::TempDir;
using zarn::testing::WriteFile;
using namespace std::chrono_literals;

class GitTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::IsolateGit(); }
  TempDir dir_;
};

// A stand-in for git that records its arguments and a few variables, one
// record per run, and then behaves as `body` says.
fs::path fakeGit(const fs::path& dir, const std::string& body = "") {
  fs::path script = dir / "fake-git";
  fs::path log = dir / "fake-git.log";
  WriteFile(script, "#!/bin/sh\n{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; "
                    "printf 'PROMPT=%s ASKPASS=[%s] CEIL=[%s]\\n' \"$GIT_TERMINAL_PROMPT\" \"$GIT_ASKPASS\" "
                    "\"$GIT_CEILING_DIRECTORIES\"; echo ---; } >> '" +
                        log.string() + "'\n" + body + "\n");
  ::chmod(script.c_str(), 0755);
  return script;
}

// The start of a stand-in's body that answers the ownership check: the
// folder after "-C" is the top of its work tree.
constexpr const char* kAnswersTop = "if [ \"$4\" = --show-toplevel ]; then echo \"$2\"; exit 0; fi\n";

// A folder that passes the cheap half of the ownership check.
fs::path fakeRepo(const fs::path& dir) {
  fs::create_directories(dir / "repo" / ".git");
  return dir / "repo";
}

std::vector<std::string> records(const fs::path& dir) {
  std::vector<std::string> out;
  std::string cur;
  for (const auto& line : Split(ReadFile(dir / "fake-git.log"), '\n')) {
    if (line == "---") {
      out.push_back(cur);
      cur.clear();
    } else if (!line.empty()) {
      cur += (cur.empty() ? "" : " ") + line;
    }
  }
  return out;
}

TEST(LineSplitter, CutsAtCarriageReturnsAndLineFeeds) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  } cases[] = {
      {{"a\nb\n"}, {"a", "b"}},
      {{"Receiving objects:  10%\rReceiving objects:  20%\r"}, {"Receiving objects:  10%", "Receiving objects:  20%"}},
      {{"par", "tial\r\n", "  padded  \n"}, {"partial", "padded"}},
      {{"\n\r \n"}, {}},
      {{"done\nno separator"}, {"done"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    LineSplitter s([&](std::string_view l) { got.emplace_back(l); });
    for (const auto& chunk : c.chunks) s.Write(chunk);
    EXPECT_EQ(got, c.lines) << Join(c.chunks, "|");
  }
}

TEST(ParsePercent, FirstNumberFollowedByPercent) {
  struct Case {
    const char* line;
    double want;
  } cases[] = {
      {"Receiving objects:  45% (45/100)", 45},
      {"Counting objects: 3 (100%), done", 100},  // "3 " has no '%'
      {"Resolving deltas: 7", 0},
      {"100%", 100},
      {"% 5", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ParsePercent(c.line), c.want) << c.line;
}

TEST(ParseCommitDate, ZoneOffsets) {
  using namespace std::chrono;
  auto east = ParseCommitDate("2024-05-01 13:45:10 +0200");
  ASSERT_TRUE(east) << east.error().Message();
  EXPECT_EQ(FormatUTC(*east), "2024-05-01T11:45:10Z");
  auto west = ParseCommitDate("2024-05-01 13:45:10 -0530");
  ASSERT_TRUE(west);
  EXPECT_EQ(FormatUTC(*west), "2024-05-01T19:15:10Z");
  for (const char* bad : {"", "2024-05-01 13:45:10", "2024-13-01 13:45:10 +0000", "2024-05-01T13:45:10 +0000"}) {
    EXPECT_FALSE(ParseCommitDate(bad)) << bad;
  }
}

TEST(RepoLock, OneMutexPerCleanedPath) {
  EXPECT_EQ(&RepoLock("/tmp/x/repo"), &RepoLock("/tmp/x/./other/../repo/"));
  EXPECT_EQ(&RepoLock("/tmp/x//repo"), &RepoLock("/tmp/x/repo"));
  EXPECT_NE(&RepoLock("/tmp/x/repo"), &RepoLock("/tmp/x/repo2"));
}

// Every operation's exact argument vector (the remote address is read from
// the clone's config, and a commit date that is not loose comes from git), with prompts disabled and git
// kept from climbing above the folder it works on, through a stand-in git.
TEST_F(GitTest, ArgumentVectors) {
  Runner r(fakeGit(dir_.path(), kAnswersTop).string());
  fs::path repo = fakeRepo(dir_.path());
  std::string rp = repo.string();
  (void)r.Check();
  (void)r.Clone("https://example.invalid/b", dir_ / "dest", true);
  (void)r.Clone("https://example.invalid/b", dir_ / "dest", false);
  (void)r.Pull(repo);
  (void)r.Fetch(repo);
  (void)r.CheckUpdateStatus(repo);  // stops at the rev-list output, which is empty
  (void)r.GetRemoteURL(repo);
  (void)r.GetCurrentCommit(repo);
  (void)r.GetLastCommitDate(repo);
  (void)r.GetBranch(repo);
  (void)r.CheckoutBranch(repo, "dev");
  (void)r.LsRemote(Context::Background(), "https://example.invalid/b");
  (void)r.ListFiles(repo, "*.json");
  std::string dest = (dir_ / "dest").string();
  const std::string ceiling = dir_.path().lexically_normal().string();
  const std::string none = " PROMPT=0 ASKPASS=[] CEIL=[]";
  const std::string p = " PROMPT=0 ASKPASS=[] CEIL=[" + ceiling + "]";
  const std::string top = "-C " + rp + " rev-parse --show-toplevel" + p;
  std::vector<std::string> want = {
      "--version" + none,
      "clone --progress --depth=1 -- https://example.invalid/b " + dest + p,
      "clone --progress -- https://example.invalid/b " + dest + p,
      top,
      "-C " + rp + " fetch" + p,
      "-C " + rp + " merge --ff-only @{upstream}" + p,
      top,
      "-C " + rp + " fetch" + p,
      top,
      "-C " + rp + " rev-parse HEAD" + p,
      "-C " + rp + " fetch --no-write-fetch-head" + p,
      "-C " + rp + " rev-parse @{upstream}" + p,
      "-C " + rp + " rev-list --count --left-right @{upstream}...HEAD" + p,
      "-C " + rp + " rev-parse HEAD" + p,
      "-C " + rp + " log -1 --format=%ci" + p,
      "-C " + rp + " branch --show-current" + p,
      top,
      "-C " + rp + " checkout dev" + p,
      "ls-remote -q -- https://example.invalid/b HEAD" + none,
      "-C " + rp + " ls-files -- *.json" + p,
  };
  EXPECT_EQ(records(dir_.path()), want);
}

TEST_F(GitTest, OptionLikeInputsNeverReachGit) {
  Runner r(fakeGit(dir_.path()).string());
  auto clone = r.Clone("--upload-pack=touch /tmp/owned", dir_ / "dest", true);
  ASSERT_FALSE(clone);
  EXPECT_EQ(clone.error().Message(), "git clone failed: invalid repository URL: --upload-pack=touch /tmp/owned");
  auto ls = r.LsRemote(Context::Background(), "-oProxyCommand=x");
  ASSERT_FALSE(ls);
  EXPECT_TRUE(StartsWith(ls.error().Message(), "git ls-remote -oProxyCommand=x: invalid repository URL"));
  EXPECT_FALSE(r.CheckoutBranch(dir_ / "repo", "--orphan"));
  EXPECT_FALSE(r.Clone("", dir_ / "dest", true));
  EXPECT_FALSE(fs::exists(dir_ / "fake-git.log"));
}

TEST_F(GitTest, CheckFailures) {
  Runner missing((dir_ / "no-such-git").string());
  auto st = missing.Check();
  ASSERT_FALSE(st);
  EXPECT_TRUE(StartsWith(st.error().Message(), "git not found: ")) << st.error().Message();

  Runner other(fakeGit(dir_.path(), "echo something else").string());
  st = other.Check();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "git version check failed");

  EXPECT_TRUE(Runner().Check());
}

// A git that never answers is killed at the deadline, and the error says so.
TEST_F(GitTest, Deadlines) {
  Runner r(fakeGit(dir_.path(), std::string(kAnswersTop) + "exec sleep 30").string(), 1s);
  r.SetCloneTimeout(1s);
  fs::path repo = fakeRepo(dir_.path());
  auto start = std::chrono::steady_clock::now();
  auto pull = r.Pull(repo);
  ASSERT_FALSE(pull);
  EXPECT_EQ(pull.error().Message(), "git fetch timed out");
  auto fetch = r.Fetch(repo);
  ASSERT_FALSE(fetch);
  EXPECT_EQ(fetch.error().Message(), "git fetch timed out");
  auto clone = r.Clone("https://example.invalid/b", dir_ / "dest", true);
  ASSERT_FALSE(clone);
  EXPECT_EQ(clone.error().Message(), "git clone timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST_F(GitTest, MergeTimeoutAfterFetch) {
  // fetch answers at once; the merge hangs.
  Runner r(fakeGit(dir_.path(), std::string(kAnswersTop) + "[ \"$3\" = merge ] && exec sleep 30\nexit 0").string(), 1s);
  auto pull = r.Pull(fakeRepo(dir_.path()));
  ASSERT_FALSE(pull);
  EXPECT_EQ(pull.error().Message(), "git merge timed out");
}

TEST_F(GitTest, CloneReportsProgressLines) {
  Remote remote(dir_.path());
  remote.Commit({{"bucket/a.json", testing::ManifestJSON("1.0")}});
  Runner r;
  std::vector<std::string> lines;
  // file:// keeps git's progress output (a plain path takes the local shortcut).
  auto st = r.Clone("file://" + remote.URL(), dir_ / "clone", true, recording(lines));
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(StartsWith(lines.front(), "Cloning into")) << lines.front();
  EXPECT_TRUE(fs::exists(dir_ / "clone/bucket/a.json"));
}

TEST_F(GitTest, CloneFailureTexts) {
  Runner r;
  auto plain = r.Clone((dir_ / "missing.git").string(), dir_ / "c1", true);
  ASSERT_FALSE(plain);
  EXPECT_TRUE(StartsWith(plain.error().Message(), "git clone failed: exit status 128\n")) << plain.error().Message();
  EXPECT_NE(plain.error().Message().find("fatal:"), std::string::npos);

  std::vector<std::string> lines;
  auto withProgress = r.Clone((dir_ / "missing.git").string(), dir_ / "c2", true, recording(lines));
  ASSERT_FALSE(withProgress);
  // git's reason still reaches the error when its lines went to the reporter.
  EXPECT_TRUE(StartsWith(withProgress.error().Message(), "git clone failed: exit status 128\nfatal:"))
      << withProgress.error().Message();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(StartsWith(lines.back(), "fatal:")) << lines.back();
}

TEST_F(GitTest, UpdateCheckThenPull) {
  Remote remote(dir_.path());
  std::string first = remote.Commit({{"a.json", testing::ManifestJSON("1.0")}});
  Runner r;
  fs::path clone = dir_ / "clone";
  ASSERT_TRUE(r.Clone(remote.URL(), clone, true));

  auto [same, err1] = r.CheckUpdateStatus(clone);
  ASSERT_TRUE(err1) << err1.error().Message();
  EXPECT_TRUE(same.OK);
  EXPECT_FALSE(same.HasUpdates);
  EXPECT_EQ(same.LocalCommit, first);
  EXPECT_EQ(same.RemoteCommit, first);
  EXPECT_FALSE(fs::exists(clone / ".git/FETCH_HEAD"));

  std::string second = remote.Commit({{"a.json", testing::ManifestJSON("2.0")}});
  auto [behind, err2] = r.CheckUpdateStatus(clone);
  ASSERT_TRUE(err2) << err2.error().Message();
  EXPECT_TRUE(behind.HasUpdates);
  EXPECT_EQ(behind.LocalCommit, first);
  EXPECT_EQ(behind.RemoteCommit, second);
  EXPECT_EQ(r.HasUpdates(clone).value_or(false), true);

  ASSERT_TRUE(r.Pull(clone));
  EXPECT_EQ(r.GetCurrentCommit(clone).value_or(""), second);
  EXPECT_NE(ReadFile(clone / "a.json").find("2.0"), std::string::npos);
  EXPECT_EQ(r.HasUpdates(clone).value_or(true), false);
}

TEST_F(GitTest, PullNeverMergesDivergedHistory) {
  Remote remote(dir_.path());
  remote.Commit({{"a.json", "1"}});
  Runner r;
  fs::path clone = dir_ / "clone";
  ASSERT_TRUE(r.Clone(remote.URL(), clone, false));
  WriteFile(clone / "local.txt", "mine");
  testing::Git(clone, {"add", "-A"});
  testing::Git(clone, {"commit", "-q", "-m", "local"});
  std::string local = r.GetCurrentCommit(clone).value_or("");
  remote.Commit({{"a.json", "2"}});

  auto st = r.Pull(clone);
  ASSERT_FALSE(st);
  EXPECT_TRUE(StartsWith(st.error().Message(), "git merge --ff-only failed: exit status 128\n")) << st.error().Message();
  EXPECT_EQ(r.GetCurrentCommit(clone).value_or(""), local);
  EXPECT_EQ(ReadFile(clone / "a.json"), "1");
}

TEST_F(GitTest, UpdateCheckFailures) {
  Runner r;
  // Not a repository: nothing known, and git is not asked.
  fs::create_directories(dir_ / "plain");
  auto [s1, e1] = r.CheckUpdateStatus(dir_ / "plain");
  ASSERT_FALSE(e1);
  EXPECT_FALSE(s1.OK);
  EXPECT_EQ(s1.LocalCommit, "");
  EXPECT_EQ(s1.ErrMsg, "not a git clone: " + (dir_ / "plain").string());
  EXPECT_EQ(e1.error().Message(), s1.ErrMsg);

  // A repository with no upstream branch: the fetch has nothing to do, then
  // the remote commit cannot be named.
  fs::path solo = dir_ / "solo";
  fs::create_directories(solo);
  testing::Git(solo, {"init", "-q", "-b", "main"});
  testing::Git(solo, {"commit", "-q", "--allow-empty", "-m", "x"});
  auto [s2, e2] = r.CheckUpdateStatus(solo);
  ASSERT_FALSE(e2);
  EXPECT_FALSE(s2.LocalCommit.empty());
  EXPECT_EQ(s2.RemoteCommit, "");
  EXPECT_EQ(s2.ErrMsg, "get remote commit: exit status 128");

  // The remote is gone: the fetch fails and names git's complaint on one line.
  Remote remote(dir_.path(), "gone");
  remote.Commit({{"a", "1"}});
  fs::path clone = dir_ / "clone";
  ASSERT_TRUE(r.Clone(remote.URL(), clone, true));
  fs::remove_all(remote.Bare());
  auto [s3, e3] = r.CheckUpdateStatus(clone);
  ASSERT_FALSE(e3);
  EXPECT_FALSE(s3.LocalCommit.empty());
  EXPECT_TRUE(StartsWith(s3.ErrMsg, "git fetch failed: exit status 128 (fatal: ")) << s3.ErrMsg;
  EXPECT_EQ(s3.ErrMsg.find('\n'), std::string::npos);
  EXPECT_EQ(s3.ErrMsg.back(), ')');
}

TEST_F(GitTest, IsRepositoryOnlyAtTheTopOfAWorkTree) {
  Remote remote(dir_.path());
  remote.Commit({{"bucket/a.json", "{}"}});
  Runner r;
  fs::create_directories(dir_ / "plain");
  fs::create_directories(remote.Work() / "nested");
  struct Case {
    fs::path dir;
    bool want;
  } cases[] = {
      {remote.Work(), true},
      {remote.Work() / "bucket", false},  // inside a work tree is not a repository
      {remote.Work() / "nested", false},
      {dir_ / "plain", false},
      {dir_ / "missing", false},
  };
  for (const auto& c : cases) EXPECT_EQ(r.IsRepository(c.dir), c.want) << c.dir;
}

// A folder inside another work tree that is no clone of its own: no
// operation may reach the repository around it, whose upstream is ahead.
TEST_F(GitTest, NeverReachesARepositoryAroundTheFolder) {
  Remote remote(dir_.path());
  remote.Commit({{"a.txt", "1"}});
  fs::path outer = dir_ / "outer";
  testing::Git(dir_.path(), {"clone", "-q", remote.URL(), outer.string()});
  remote.Commit({{"a.txt", "2"}});
  auto outerState = [&] { return testing::Git(outer, {"rev-parse", "HEAD", "refs/remotes/origin/main"}); };
  const std::string before = outerState();

  fs::path plain = outer / "root/buckets/plain";
  // An empty .git passes a look at the folder, but git does not take it for
  // a repository and would climb on.
  fs::path hollow = outer / "root/buckets/hollow";
  for (const auto& dir : {plain, hollow}) WriteFile(dir / "bucket/x.json", "{}");
  fs::create_directories(hollow / ".git");

  Runner r;
  for (const auto& dir : {plain, hollow}) {
    SCOPED_TRACE(dir.string());
    EXPECT_FALSE(r.IsRepository(dir));
    auto pull = r.Pull(dir);
    ASSERT_FALSE(pull);
    EXPECT_EQ(pull.error().Message(), "not a git clone: " + dir.string());
    EXPECT_FALSE(r.Fetch(dir));
    auto [st, err] = r.CheckUpdateStatus(dir);
    ASSERT_FALSE(err);
    EXPECT_EQ(st.ErrMsg, "not a git clone: " + dir.string());
    EXPECT_FALSE(r.CheckoutBranch(dir, "main"));
    EXPECT_FALSE(r.GetCurrentCommit(dir));
    EXPECT_FALSE(r.GetRemoteURL(dir));
    EXPECT_FALSE(r.GetLastCommitDate(dir));
    EXPECT_FALSE(r.GetBranch(dir));
    EXPECT_FALSE(r.ListFiles(dir, "*"));
  }
  EXPECT_EQ(outerState(), before);
  EXPECT_EQ(ReadFile(outer / "a.txt"), "1");
}

// The clone reaches an ssh that announces itself and then stalls.
class StalledSsh {
 public:
  explicit StalledSsh(const fs::path& dir) : started_(dir / "ssh-started") {
    fs::path ssh = dir / "stall-ssh";
    WriteFile(ssh, "#!/bin/sh\ntouch '" + started_.string() + "'\nexec sleep 60\n");
    ::chmod(ssh.c_str(), 0755);
    ::setenv("GIT_SSH_COMMAND", ssh.c_str(), 1);
    ::setenv("GIT_SSH_VARIANT", "simple", 1);
  }
  ~StalledSsh() {
    ::unsetenv("GIT_SSH_COMMAND");
    ::unsetenv("GIT_SSH_VARIANT");
  }
  bool WaitStarted() const {
    return testing::WaitUntil([&] { return fs::exists(started_); });
  }

 private:
  fs::path started_;
};

// A git killed on cancellation or at its deadline cannot clean up after
// itself; the half-made clone must not stay behind.
TEST_F(GitTest, KilledCloneLeavesNoFolder) {
  StalledSsh ssh(dir_.path());
  const std::string url = "ssh://zarn-test.invalid/bucket.git";
  Runner r;

  std::stop_source stop;
  std::jthread canceller([&] {
    if (ssh.WaitStarted()) stop.request_stop();
  });
  auto cancelled = r.Clone(url, dir_ / "cancelled", true, Context::Background().WithStop(stop.get_token()));
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(ErrorKind::Cancelled)) << cancelled.error().Message();
  EXPECT_FALSE(fs::exists(dir_ / "cancelled"));

  r.SetCloneTimeout(1s);
  auto late = r.Clone(url, dir_ / "late", true);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "git clone timed out");
  EXPECT_FALSE(fs::exists(dir_ / "late"));

  // A folder that was there before stays.
  fs::create_directories(dir_ / "kept");
  EXPECT_FALSE(r.Clone(url, dir_ / "kept", true));
  EXPECT_TRUE(fs::is_directory(dir_ / "kept"));
}

// Which addresses reach git at all: the transports a bucket needs, and no
// host or user name that ssh would read as an option.
TEST(ValidateRepoURL, TransportsAndHosts) {
  const char* accepted[] = {
      "https://github.com/org/bucket",
      "HTTPS://Example.com:8443/org/bucket.git",
      "http://127.0.0.1:8080/bucket.git",
      "https://user:token@example.com/bucket",
      "ssh://git@example.com/org/bucket.git",
      "ssh://example.com:2222/~user/bucket",
      "ssh://[::1]:22/bucket",
      "git+ssh://example.com/bucket",
      "git://example.com/bucket",
      "file:///srv/buckets/main.git",
      "git@github.com:org/bucket.git",
      "example.com:bucket.git",
      "user@[::1]:bucket",
      "/srv/buckets/main.git",
      "relative/bucket",
      "./bucket:with-colon",
      "bucket.git",
  };
  for (const char* url : accepted) EXPECT_TRUE(ValidateRepoURL(url)) << url;

  const char* refused[] = {
      "",
      "  ",
      "-oProxyCommand=touch /tmp/owned",
      "--upload-pack=touch /tmp/owned",
      "ssh://-oProxyCommand=touch%20/tmp/owned/bucket",
      "ssh://git@-oProxyCommand=x/bucket",
      "ssh://-oProxyCommand=x@example.com/bucket",
      "ssh://example.com:-p1/bucket",
      "ssh://[-oProxyCommand=x]/bucket",
      "git+ssh://-oProxyCommand=x/bucket",
      "git@-oProxyCommand=x:bucket",
      "-x@example.com:bucket",
      "[-oProxyCommand=x]:bucket",
      "exa mple.com:bucket",
      "ext::sh -c touch% /tmp/owned",
      "fd::17",
      "ftp://example.com/bucket",
      "ftps://example.com/bucket",
      "custom://example.com/bucket",
      "file://relative/bucket",
      "https://",
      "https:///path",
      "https://example.com/a\nb",
  };
  for (const char* url : refused) {
    auto st = ValidateRepoURL(url);
    ASSERT_FALSE(st) << url;
    EXPECT_TRUE(st.error().Is(ErrorKind::InvalidArgument)) << url;
    EXPECT_TRUE(StartsWith(st.error().Message(), "invalid repository URL: ")) << st.error().Message();
  }
}

TEST_F(GitTest, Queries) {
  Remote remote(dir_.path());
  std::string head = remote.Commit({{"bucket/a.json", "{}"}, {"bucket/b.json", "{}"}, {"README", "x"}});
  Runner r;
  fs::path clone = dir_ / "clone";
  ASSERT_TRUE(r.Clone(remote.URL(), clone, true));
  EXPECT_EQ(r.GetRemoteURL(clone).value_or(""), remote.URL());
  EXPECT_EQ(r.GetBranch(clone).value_or(""), "main");
  EXPECT_EQ(r.GetCurrentCommit(clone).value_or(""), head);
  auto files = r.ListFiles(clone, "bucket/*.json");
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, (std::vector<std::string>{"bucket/a.json", "bucket/b.json"}));
  EXPECT_EQ(r.ListFiles(clone, "none/*").value_or(std::vector<std::string>{"x"}), std::vector<std::string>{});
  auto date = r.GetLastCommitDate(clone);
  ASSERT_TRUE(date) << date.error().Message();
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - *date), std::chrono::minutes(10));

  testing::Git(remote.Work(), {"branch", "dev"});
  testing::Git(remote.Work(), {"push", "-q", "origin", "dev"});
  ASSERT_TRUE(r.Fetch(clone));
  testing::Git(clone, {"remote", "set-branches", "origin", "*"});
  ASSERT_TRUE(r.Fetch(clone));
  EXPECT_TRUE(r.CheckoutBranch(clone, "dev"));
  EXPECT_EQ(r.GetBranch(clone).value_or(""), "dev");
  auto bad = r.CheckoutBranch(clone, "no-such-branch");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(StartsWith(bad.error().Message(), "checkout branch: exit status 1\n")) << bad.error().Message();

  fs::create_directories(dir_ / "plain");
  auto url = r.GetRemoteURL(dir_ / "plain");
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().Message(), "get remote URL: not a git clone: " + (dir_ / "plain").string());
}

// What the clone's own files say equals what git says, with refs and
// objects loose and after both are packed.
TEST_F(GitTest, ReadsRemoteHeadAndDateLikeGit) {
  Remote remote(dir_.path());
  remote.Commit({{"a.json", "1"}});
  fs::path clone = dir_ / "clone";
  testing::Git(dir_.path(), {"clone", "-q", remote.URL(), clone.string()});
  remote.Commit({{"a.json", "2"}}, "second\n\nwith a body");
  // A later commit made here is loose even though the clone came as a pack.
  testing::Git(clone, {"pull", "-q"});
  WriteFile(clone / "b.json", "{}");
  testing::Git(clone, {"add", "b.json"});
  testing::Git(clone, {"-c", "user.name=T", "-c", "user.email=t@x", "commit", "-q", "-m", "local"});
  auto gitDate = [&] { return ParseCommitDate(testing::Git(clone, {"log", "-1", "--format=%ci"})); };
  struct Stage {
    std::string name;
    std::vector<std::string> pack;  // git command run before the check
  };
  const Stage stages[] = {{"loose", {}}, {"packed refs", {"pack-refs", "--all"}}, {"gc", {"gc", "-q"}}};
  for (const auto& stage : stages) {
    SCOPED_TRACE(stage.name);
    if (!stage.pack.empty()) testing::Git(clone, stage.pack);
    EXPECT_EQ(ReadRemoteURL(clone).value_or("?"), testing::Git(clone, {"config", "--get", "remote.origin.url"}));
    EXPECT_EQ(ReadHeadCommit(clone).value_or("?"), testing::Git(clone, {"rev-parse", "HEAD"}));
    auto date = ReadLastCommitDate(clone);
    ASSERT_TRUE(date) << date.error().Message();
    EXPECT_EQ(*date, *gitDate());
    EXPECT_EQ(Runner().GetLastCommitDate(clone).value_or(SysTime{}), *gitDate());
  }
  EXPECT_FALSE(fs::exists(clone / ".git/refs/heads/main"));  // the refs really were packed
}

// remote.origin.url as git's config reader sees it.
TEST_F(GitTest, RemoteURLFromConfigText) {
  struct Case {
    std::string config;
    std::optional<std::string> want;  // nothing: git reports no value
  };
  const Case cases[] = {
      {"[remote \"origin\"]\n\turl = https://x/a\n", "https://x/a"},
      {"[Remote \"origin\"]\n\tURL=https://x/a ; comment\n", "https://x/a"},
      {"[remote \"origin\"]\n url = \"C:/My  Files/b\" # c\n", "C:/My  Files/b"},
      {"[remote \"origin\"]\n url = a\\\\b\\\"c\\\n d\n", "a\\b\"c d"},
      {"[remote \"origin\"]\n url = a   b\t\n", "a   b"},
      {"[remote \"origin\"]\n url = first\n url = second\n", "second"},
      {"[remote \"origin\"] url = same-line\n", "same-line"},
      {"[remote.origin]\n url = old-style\n", "old-style"},
      {"[remote \"Origin\"]\n url = other-case\n", std::nullopt},
      {"[remote \"upstream\"]\n url = u\n[core]\n url = c\n", std::nullopt},
      {"[remote \"origin\"]\n fetch = +refs/heads/*:refs/remotes/origin/*\n", std::nullopt},
      {"# url = no\n[remote \"origin\"]\r\n\turl = crlf\r\n", "crlf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    fs::path repo = dir_ / "repo";
    fs::remove_all(repo);
    WriteFile(repo / ".git/config", c.config);
    auto got = ReadRemoteURL(repo);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, *c.want);
      EXPECT_EQ(*got, testing::Git(dir_.path(), {"config", "--file", (repo / ".git/config").string(), "--get",
                                                 "remote.origin.url"}));
    } else {
      EXPECT_FALSE(got);
    }
  }
  // A linked work tree: ".git" is a file naming the git folder elsewhere.
  fs::path linked = dir_ / "linked";
  WriteFile(dir_ / "real.git/config", "[remote \"origin\"]\n url = via-gitdir\n");
  WriteFile(linked / ".git", "gitdir: " + (dir_ / "real.git").string() + "\n");
  EXPECT_EQ(ReadRemoteURL(linked).value_or("?"), "via-gitdir");
  EXPECT_FALSE(ReadRemoteURL(dir_ / "none"));
}

TEST_F(GitTest, CloneOrPullPullsOnlyAMatchingClone) {
  Remote remote(dir_.path());
  remote.Commit({{"a.json", "1"}});
  Runner r;
  fs::path dest = dir_ / "dest";
  ASSERT_TRUE(r.CloneOrPull(remote.URL(), dest, true));
  remote.Commit({{"a.json", "2"}});

  // The same address without its ".git" still names this clone.
  std::string bare = remote.URL().substr(0, remote.URL().size() - 4);
  std::vector<std::string> lines;
  auto st = r.CloneOrPull(bare, dest, true, recording(lines));
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(lines, std::vector<std::string>{"Pulling updates..."});
  EXPECT_EQ(ReadFile(dest / "a.json"), "2");

  // Another address: a clone is attempted, and git refuses the full folder.
  Remote other(dir_.path(), "other");
  other.Commit({{"b.json", "1"}});
  auto clash = r.CloneOrPull(other.URL(), dest, true);
  ASSERT_FALSE(clash);
  EXPECT_TRUE(StartsWith(clash.error().Message(), "git clone failed: ")) << clash.error().Message();
  EXPECT_FALSE(fs::exists(dest / "b.json"));
}

TEST_F(GitTest, LsRemote) {
  Remote remote(dir_.path());
  remote.Commit({{"a", "1"}});
  Runner r("");
  EXPECT_TRUE(r.LsRemote(Context::Background(), remote.URL()));
  EXPECT_EQ(r.GitPath(), "git");
  std::string missing = (dir_ / "missing.git").string();
  auto st = r.LsRemote(Context::Background(), missing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "git ls-remote " + missing + ": exit status 128");
}

}  // namespace
}  // namespace zarn::git
