/*
 * Exercises the bucket registry against real Git repositories and hand-made bucket folders inside
 * a temporary directory. Each test gets its own root and a fresh registry from the BucketTest
 * fixture, which also gathers log lines and progress events for later comparison; FindManifestTest
 * adds a prepared folder tree for lookups. The registry's list starts empty and learns of folders
 * made by hand only through ReloadFromDisk, so such tests reload before they ask anything. Tests
 * that clone, or that depend on symbolic links, skip themselves when the machine cannot provide
 * them.
 */
#include "core/bucket/bucket.hpp"

#include <gtest/gtest.h>

#include "core/apperr/kinds.hpp"
#include "core/base/log.hpp"
#include "core/base/strings.hpp"
#include "core/config/config.hpp"
#include "core/progress/event.hpp"
#include "tests/support/gitrepo.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::bucket {
namespace {

using testing::ManifestJSON;
using Remote = testing::GitRemote;
using zarn::testing::ReadFile;
using zarn::testing::TempDir;
using zarn::testing::WriteFile;

// Common ground for the registry tests. The root lies one level below the temporary directory,
// which leaves room beside it for remotes and for files that the registry must not touch.
class BucketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::IsolateGit();
    // The sink captures this fixture, which is why TearDown has to unset it before logged_ is
    // destroyed.
    log::SetSink([this](log::Level, std::string_view line) { logged_.emplace_back(line); });
    auto reg = NewRegistry(layout::RootLayout(root()));
    // A fatal failure in SetUp keeps the test body from running, so the bodies can use reg_
    // without a null check.
    ASSERT_TRUE(reg) << reg.error().Message();
    reg_ = std::move(*reg);
  }
  void TearDown() override { log::SetSink(nullptr); }

  fs::path root() const { return dir_ / "root"; }
  fs::path buckets() const { return layout::RootLayout(root()).Buckets(); }

  // Declared before reg_, and therefore destroyed after it: the registry is gone before its folder
  // is.
  TempDir dir_;
  std::unique_ptr<Registry> reg_;
  // Filled from two places, the log sink and the Line events of reporting(). A check on its size
  // therefore also notices stray log output.
  std::vector<std::string> logged_;
  std::vector<progress::ProgressEvent> events_;
  // A context whose reporter keeps every event, and each line in logged_.
  Context reporting() {
    // The callback refers to this fixture, so the context must not be used beyond the test that
    // asked for it.
    return Context::Background().WithReporter(
        std::make_shared<progress::CallbackReporter>([this](const progress::ProgressEvent& ev) {
          if (ev.Kind == progress::EventKind::Line) logged_.push_back(ev.Message);
          events_.push_back(ev);
        }));
  }
};

TEST(BucketName, OnlySafeSingleSegments) {
  // A leading dot is accepted, whereas "." and ".." are refused further down because they name a
  // folder other than the bucket's own.
  for (const char* ok : {"main", "my-bucket", "x.y", "b_2", ".dot"}) EXPECT_TRUE(ValidateBucketName(ok)) << ok;
  // Each entry breaks the rule in its own way: no name at all, either kind of separator, the dot
  // folders, a leading dash that git could read as an option, an absolute path, a control
  // character and a drive prefix.
  for (const char* bad : {"", "a/b", "a\\b", ".", "..", "-x", "--upload-pack=x", "/abs", "a\nb", "c:"}) {
    auto st = ValidateBucketName(bad);
    ASSERT_FALSE(st) << bad;
    // The name is repeated unchanged in the message, even when it is empty or contains a newline.
    EXPECT_EQ(st.error().Message(), std::string("invalid bucket name: ") + bad);
  }
}

TEST(FormatGitError, OneLineForUsers) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "check failed"},
      {"  \n ", "check failed"},
      {"git fetch failed: exit status 128 (fatal: repository 'x' not found)", "fatal: repository 'x' not found"},
      {"update 'a': git merge --ff-only failed: exit status 128\nhint: x\nfatal: Not possible to fast-forward, "
       "aborting.",
       "fatal: Not possible to fast-forward, aborting."},
      {"first line\n  second\tline  ", "first line second line"},
  };
  // Traced through the cases: blank text becomes the fixed "check failed"; a "fatal:" message
  // inside parentheses loses the closing one; one on a later line wins over the summary and the
  // hint before it; and without "fatal:" the lines are joined, with tabs and runs of spaces
  // reduced to one space.
  for (const auto& c : cases) EXPECT_EQ(FormatGitError(c.in), c.want) << c.in;
  // No error at all gives an empty text, unlike an error with a blank text, which FormatGitError
  // turns into "check failed".
  EXPECT_EQ(FormatErr(nullptr), "");
  Error e("x (fatal: y)");
  EXPECT_EQ(FormatErr(&e), "fatal: y");
}

TEST_F(BucketTest, KnownBucketsAndTheirSettings) {
  EXPECT_EQ(KnownBuckets().size(), 9u);
  EXPECT_TRUE(GetKnownBucketURL("extras"));
  EXPECT_FALSE(GetKnownBucketURL("Extras"));  // names are exact
  EXPECT_FALSE(GetKnownBucketURL("mine"));
  EXPECT_EQ(KnownBucketDescription("extras"), "Popular third-party apps not in main");
  EXPECT_EQ(KnownBucketDescription("mine"), "");

  // The registry takes the addresses from the settings it is given.
  auto settingsURLs = [&] { return config::LoadSettingsOrDefault(root()).File.KnownBucketURLs; };
  // The spaces around the address are deliberate: the value is expected back trimmed.
  ASSERT_TRUE(config::SetConfigKnownBucketURL(root(), "extras", " /srv/mirror/extras.git "));
  ASSERT_TRUE(config::SetConfigKnownBucketURL(root(), "mine", "/srv/mine.git"));
  // The registry does not read the settings itself, so the map has to be handed over again after
  // each change to the configuration.
  reg_->SetKnownBucketURLs(settingsURLs());
  EXPECT_EQ(reg_->GetKnownBucketURL("extras"), "/srv/mirror/extras.git");
  // A known name without a setting falls back to the built-in table, even while another name is
  // overridden.
  EXPECT_EQ(reg_->GetKnownBucketURL("main"), GetKnownBucketURL("main"));
  EXPECT_FALSE(reg_->GetKnownBucketURL("mine"));  // settings cannot invent known names
  // Other setters keep the key.
  ASSERT_TRUE(config::WriteConfigVerbose(root(), true));
  reg_->SetKnownBucketURLs(settingsURLs());
  EXPECT_EQ(reg_->GetKnownBucketURL("extras"), "/srv/mirror/extras.git");
  // Setting an empty address takes the override away, and the built-in address applies again.
  ASSERT_TRUE(config::SetConfigKnownBucketURL(root(), "extras", ""));
  reg_->SetKnownBucketURLs(settingsURLs());
  EXPECT_EQ(reg_->GetKnownBucketURL("extras"), GetKnownBucketURL("extras"));
}

TEST_F(BucketTest, EnsureGitBootstrapsOnceAndRetriesAfterFailure) {
  // A path where no program exists makes the git check fail, which forces the registry to call the
  // bootstrapper.
  reg_->Git().SetGitPath((dir_ / "no-git").string());
  int calls = 0;
  bool fail = true;
  reg_->SetGitBootstrapper([&](const Context&) -> Result<std::string> {
    ++calls;
    // Refused on the first call and granted on the second, so one callback covers both outcomes.
    if (fail) return Fail("download refused");
    return std::string("git");
  });
  auto st = reg_->EnsureGit();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "bootstrap git failed: download refused");
  fail = false;
  EXPECT_TRUE(reg_->EnsureGit());
  EXPECT_TRUE(reg_->EnsureGit());
  // Three EnsureGit calls lead to two bootstraps: the first fails and is not remembered, the
  // second succeeds, and the third relies on the recorded success.
  EXPECT_EQ(calls, 2);
  // The path returned by the bootstrapper has replaced the unusable one in the runner.
  EXPECT_EQ(reg_->Git().GitPath(), "git");
}

TEST_F(BucketTest, AddRemoveAndReload) {
  if (auto why = testing::GitProblem(); !why.empty()) GTEST_SKIP() << why;
  Remote remote(dir_.path());
  // The manifest's version serves as a marker: it shows which commit the bucket folder holds after
  // each Add.
  remote.Commit({{"bucket/foo.json", ManifestJSON("1.0")}});
  // file:// because git ignores --depth for plain local paths.
  std::string url = "file://" + remote.URL();
  auto b = reg_->Add("extras", url);
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->Name, "extras");
  EXPECT_EQ(b->RepoURL, url);
  EXPECT_EQ(b->Root, buckets() / "extras");
  EXPECT_TRUE(fs::exists(buckets() / "extras/bucket/foo.json"));
  EXPECT_EQ(testing::Git(buckets() / "extras", {"rev-parse", "--is-shallow-repository"}), "true");

  // Adding the same address again pulls instead of failing.
  remote.Commit({{"bucket/foo.json", ManifestJSON("2.0")}});
  ASSERT_TRUE(reg_->Add("extras", url));
  EXPECT_NE(ReadFile(buckets() / "extras/bucket/foo.json").find("2.0"), std::string::npos);

  // A fresh registry over the same folder sees it after a reload.
  auto other = NewRegistry(layout::RootLayout(root()));
  ASSERT_TRUE(other);
  // Creating a registry does not scan the disk, so the existing clone is not listed yet.
  EXPECT_TRUE((*other)->List().empty());
  ASSERT_TRUE((*other)->ReloadFromDisk());
  auto got = (*other)->Get("extras");
  ASSERT_TRUE(got);
  // This registry never saw the Add call, so the address can only have come from the clone on
  // disk.
  EXPECT_EQ(got->RepoURL, url);

  ASSERT_TRUE(reg_->Remove("extras"));
  EXPECT_FALSE(fs::exists(buckets() / "extras"));
  auto again = reg_->Remove("extras");
  // The second removal finds nothing registered. The kind is checked next to the text because
  // callers can tell errors apart by kind without parsing messages.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "bucket not found: extras");
  EXPECT_TRUE(again.error().Is(ErrorKind::BucketNotInstalled));
  EXPECT_FALSE(reg_->Get("extras"));
}

TEST_F(BucketTest, AddFailures) {
  if (auto why = testing::GitProblem(); !why.empty()) GTEST_SKIP() << why;
  reg_->Git().SetGitPath((dir_ / "no-git").string());  // any git work would fail differently
  auto bad = reg_->Add("a/b", "/x");
  ASSERT_FALSE(bad);
  // With no usable git in place, getting this message shows that the name is validated before git
  // is touched.
  EXPECT_EQ(bad.error().Message(), "invalid bucket name: a/b");
  for (const char* name : {"..", "-x", ""}) EXPECT_FALSE(reg_->Add(name, "/x")) << name;

  // The remaining cases need the real git again, since they look at its own failures.
  reg_->Git().SetGitPath("git");
  auto missing = reg_->Add("gone", (dir_ / "missing.git").string());
  ASSERT_FALSE(missing);
  // Three layers are visible in the text: the bucket, the git command and the exit status, 128 for
  // a repository that does not exist.
  EXPECT_TRUE(StartsWith(missing.error().Message(), "clone bucket 'gone': git clone failed: exit status 128"))
      << missing.error().Message();
  EXPECT_NE(FormatErr(&missing.error()).find("fatal:"), std::string::npos) << FormatErr(&missing.error());
  // A failed clone must not leave an entry in the list.
  EXPECT_FALSE(reg_->Get("gone"));

  // An address starting with a dash would be read by git as an option, and this one would run a
  // command that creates a file. The registry has to refuse it before git starts, and the missing
  // file further down proves that nothing ran.
  auto option = reg_->Add("opt", "--upload-pack=touch " + (dir_ / "owned").string());
  ASSERT_FALSE(option);
  EXPECT_TRUE(StartsWith(option.error().Message(), "clone bucket 'opt': git clone failed: invalid repository URL"));
  EXPECT_FALSE(fs::exists(dir_ / "owned"));
}

TEST_F(BucketTest, AddReportsGitLines) {
  if (auto why = testing::GitProblem(); !why.empty()) GTEST_SKIP() << why;
  Remote remote(dir_.path());
  remote.Commit({{"foo.json", ManifestJSON("1.0")}});
  auto b = reg_->Add("main", "file://" + remote.URL(), reporting());
  ASSERT_TRUE(b) << b.error().Message();
  ASSERT_FALSE(events_.empty());
  // Every event of a plain Add belongs to the "clone" phase and has no message key, because the
  // text is git's own and not one of the program's translatable messages.
  for (const auto& ev : events_) {
    EXPECT_EQ(ev.Phase, "clone");
    EXPECT_EQ(ev.MessageKey, "");
  }
  // The first event carries git's opening line, so output is passed on from the start and not just
  // at the end.
  EXPECT_TRUE(StartsWith(events_.front().Message, "Cloning into"));
}

TEST_F(BucketTest, RemoveNeverLeavesTheBucketFolder) {
  if (auto why = testing::SymlinkProblem(dir_.path()); !why.empty()) GTEST_SKIP() << why;
  // A link named like a bucket: removing the bucket removes the link only.
  fs::create_directories(dir_ / "precious");
  WriteFile(dir_ / "precious/keep.txt", "x");
  fs::create_directory_symlink(dir_ / "precious", buckets() / "linked");
  // Links to folders count as buckets, so the reload registers "linked" although its content lies
  // elsewhere.
  ASSERT_TRUE(reg_->ReloadFromDisk());
  ASSERT_TRUE(reg_->Get("linked"));
  ASSERT_TRUE(reg_->Remove("linked"));
  // symlink_status looks at the link itself. A plain exists would follow it and report on the
  // target instead.
  EXPECT_FALSE(fs::exists(fs::symlink_status(buckets() / "linked")));
  EXPECT_TRUE(fs::exists(dir_ / "precious/keep.txt"));

  // Joined to the buckets folder, these names would lead to the folder itself, to its parent or to
  // the filesystem root. They are answered as unknown buckets, not as invalid names.
  for (const char* name : {"..", ".", "../root", "", "/"}) {
    auto st = reg_->Remove(name);
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error().Message(), std::string("bucket not found: ") + name);
  }
  // The buckets folder survives all five attempts, including the empty name and ".", which both
  // resolve to it.
  EXPECT_TRUE(fs::exists(buckets()));
}

TEST_F(BucketTest, ReloadRecordsEveryFolder) {
  if (auto why = testing::GitProblem(); !why.empty()) GTEST_SKIP() << why;
  Remote remote(dir_.path());
  remote.Commit({{"a.json", ManifestJSON("1.0")}});
  ASSERT_TRUE(reg_->Add("cloned", remote.URL()));
  fs::create_directories(buckets() / "copied/bucket");
  WriteFile(buckets() / "copied/bucket/x.json", ManifestJSON("1"));
  WriteFile(buckets() / "stray.txt", "not a bucket");
  // A real folder, but its name starts with a dash and fails ValidateBucketName, so the reload has
  // to leave it out.
  fs::create_directories(buckets() / "-odd");
  // The root itself inside some repository (a dotfiles clone, say) must not
  // make a plain bucket folder look like a clone.
  testing::Git(root(), {"init", "-q"});
  // Run inside "copied", git would walk up to the root, find this repository and report its
  // origin. The empty address expected below shows that this does not happen.
  testing::Git(root(), {"remote", "add", "origin", "https://example.invalid/dotfiles"});

  ASSERT_TRUE(reg_->ReloadFromDisk());
  auto list = reg_->List();
  std::map<std::string, std::string> urls;
  for (const auto& b : list) urls[b.Name] = b.RepoURL;
  // Comparing the whole map also proves the absences: neither stray.txt nor -odd may appear.
  EXPECT_EQ(urls, (std::map<std::string, std::string>{{"cloned", remote.URL()}, {"copied", ""}}));
  // A reload reads local state only; the flag is raised by an update check.
  for (const auto& b : list) EXPECT_FALSE(b.Updated);

  // Without a usable git a clone is told apart by its .git entry.
  reg_->Git().SetGitPath((dir_ / "no-git").string());
  // Losing git must not lose buckets: the clone and the plain folder are both still listed.
  ASSERT_TRUE(reg_->ReloadFromDisk());
  EXPECT_EQ(reg_->List().size(), 2u);
}

// The buckets folder gone (deleted by hand, say) tells nothing about the
// buckets already known: a reload keeps them.
TEST_F(BucketTest, ReloadWithoutBucketsFolderKeepsTheList) {
  WriteFile(buckets() / "copied/bucket/x.json", ManifestJSON("1"));
  ASSERT_TRUE(reg_->ReloadFromDisk());
  ASSERT_EQ(reg_->List().size(), 1u);
  fs::rename(buckets(), dir_ / "moved-away");
  // A missing folder is not an error, yet it is told apart from an empty one: the list keeps its
  // single entry here and is cleared below, once an empty folder exists.
  ASSERT_TRUE(reg_->ReloadFromDisk());
  ASSERT_EQ(reg_->List().size(), 1u);
  EXPECT_EQ(reg_->List()[0].Name, "copied");

  // Back in place and empty: now the list follows the disk.
  fs::create_directories(buckets());
  ASSERT_TRUE(reg_->ReloadFromDisk());
  EXPECT_TRUE(reg_->List().empty());
}

// A root inside some other work tree (a dotfiles clone of the home folder,
// say) whose upstream is ahead: updating or checking a plain bucket folder
// must leave that repository exactly as it was.
TEST_F(BucketTest, UpdateNeverReachesARepositoryAroundTheRoot) {
  if (auto why = testing::GitProblem(); !why.empty()) GTEST_SKIP() << why;
  Remote dotfiles(dir_.path(), "dotfiles");
  dotfiles.Commit({{"profile", "1"}});
  fs::path home = dir_ / "home";
  testing::Git(dir_.path(), {"clone", "-q", dotfiles.URL(), home.string()});
  // Committed after the clone, so home is exactly one commit behind. A pull that reached the wrong
  // repository would succeed by fast-forward and change files, which makes the mistake visible.
  dotfiles.Commit({{"profile", "2"}, {"new-file", "x"}});
  // Both hashes are needed: HEAD would reveal a pull, while refs/remotes/origin/main would already
  // reveal a mere fetch.
  auto homeState = [&] { return testing::Git(home, {"rev-parse", "HEAD", "refs/remotes/origin/main"}); };
  const std::string before = homeState();

  auto reg = NewRegistry(layout::RootLayout::ForHome(home));
  ASSERT_TRUE(reg);
  fs::path plain = layout::RootLayout::ForHome(home).Buckets() / "plain";
  WriteFile(plain / "bucket/x.json", ManifestJSON("1"));
  ASSERT_TRUE((*reg)->ReloadFromDisk());
  // An empty address marks the folder as not being a clone, although it lies inside one.
  EXPECT_EQ((*reg)->Get("plain")->RepoURL, "");

  // An empty list means all buckets, so both ways of reaching "plain" are tried and have to fail
  // alike.
  for (auto names : {std::vector<std::string>{}, std::vector<std::string>{"plain"}}) {
    auto st = (*reg)->Update(names);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "update 'plain': not a git clone: " + plain.string());
  }
  // The failure is reported twice, as a failed status and as ErrMsg in the result, here without
  // the "update 'plain'" prefix that Update adds.
  auto [check, err] = (*reg)->CheckUpdate("plain");
  EXPECT_FALSE(err);
  EXPECT_EQ(check.ErrMsg, "not a git clone: " + plain.string());
  EXPECT_FALSE((*reg)->CurrentCommit("plain"));

  EXPECT_EQ(homeState(), before);
  // The working files are checked as well as the hashes: the old content is in place and the file
  // from the newer commit has not appeared.
  EXPECT_EQ(ReadFile(home / "profile"), "1");
  EXPECT_FALSE(fs::exists(home / "new-file"));
}

TEST_F(BucketTest, UpdateStopsAtTheFirstFailure) {
  if (auto why = testing::GitProblem(); !why.empty()) GTEST_SKIP() << why;
  // The buckets get the names alpha, beta and gamma, so the one that breaks later sits in the
  // middle, with a neighbour on either side to compare.
  Remote a(dir_.path(), "a"), b(dir_.path(), "b"), c(dir_.path(), "c");
  for (Remote* r : {&a, &b, &c}) r->Commit({{"x.json", ManifestJSON("1")}});
  ASSERT_TRUE(reg_->Add("alpha", a.URL()));
  ASSERT_TRUE(reg_->Add("beta", b.URL()));
  ASSERT_TRUE(reg_->Add("gamma", c.URL()));

  // Everything pulls while all remotes are there.
  std::string a2 = a.Commit({{"x.json", ManifestJSON("2")}});
  std::string c2 = c.Commit({{"x.json", ManifestJSON("2")}});
  // Drops whatever was logged while the buckets were added, so that the count below covers the
  // update alone.
  logged_.clear();
  ASSERT_TRUE(reg_->Update({}, reporting()));
  EXPECT_EQ(reg_->CurrentCommit("alpha").value_or(""), a2);
  EXPECT_EQ(reg_->CurrentCommit("gamma").value_or(""), c2);
  // Three buckets with two lines each, one naming the bucket and one when it is done.
  ASSERT_EQ(logged_.size(), 6u);
  EXPECT_EQ(logged_[0], "Updating 'alpha'...");
  EXPECT_EQ(logged_[1], "  \x1b[32m\u2713\x1b[0m alpha updated");

  std::string a3 = a.Commit({{"x.json", ManifestJSON("3")}});
  c.Commit({{"x.json", ManifestJSON("3")}});
  // Only beta's remote disappears. Alpha and gamma both have a new commit waiting, so their hashes
  // afterwards show how far the update got.
  fs::remove_all(b.Bare());
  logged_.clear();
  auto st = reg_->Update({});  // no reporter: no lines
  ASSERT_FALSE(st);
  EXPECT_TRUE(StartsWith(st.error().Message(), "update 'beta': git fetch failed: exit status 128 (fatal:"))
      << st.error().Message();
  EXPECT_TRUE(logged_.empty());
  EXPECT_EQ(reg_->CurrentCommit("alpha").value_or(""), a3);  // before the failure: pulled
  EXPECT_EQ(reg_->CurrentCommit("gamma").value_or(""), c2);  // after it: untouched

  // An unregistered name gives the plain not-found message, without the "update '...'" prefix of a
  // failed pull.
  auto unknown = reg_->Update({"alpha", "nope"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "bucket not found: nope");
}

TEST_F(BucketTest, UpdateReportsSteps) {
  if (auto why = testing::GitProblem(); !why.empty()) GTEST_SKIP() << why;
  Remote a(dir_.path(), "a"), b(dir_.path(), "b");
  a.Commit({{"x.json", "{}"}});
  b.Commit({{"x.json", "{}"}});
  ASSERT_TRUE(reg_->Add("alpha", a.URL()));
  ASSERT_TRUE(reg_->Add("beta", b.URL()));
  ASSERT_TRUE(reg_->Update({}, reporting()));
  std::vector<std::pair<std::string, double>> seen;
  for (const auto& ev : events_) {
    // Line events are left out, since only the steps carry the overall progress.
    if (ev.Kind == progress::EventKind::Step) seen.emplace_back(ev.Phase, ev.Percentage);
  }
  // The percentage is the share of buckets already finished when a step starts: with two buckets
  // that is 0 of 2 and 1 of 2, hence 0 and 50, and the closing step stands at 100. These values
  // are exact as doubles, so direct comparison works.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, double>>{{"update", 0}, {"update", 50}, {"complete", 100}}));
}

TEST_F(BucketTest, UpdateChecks) {
  if (auto why = testing::GitProblem(); !why.empty()) GTEST_SKIP() << why;
  Remote a(dir_.path(), "a"), b(dir_.path(), "b");
  std::string a1 = a.Commit({{"x.json", "{}"}});
  b.Commit({{"x.json", "{}"}});
  ASSERT_TRUE(reg_->Add("alpha", a.URL()));
  ASSERT_TRUE(reg_->Add("beta", b.URL()));
  fs::create_directories(buckets() / "plain");
  // Needed for "plain" alone, which was made by hand. The two clones were registered by Add.
  ASSERT_TRUE(reg_->ReloadFromDisk());

  std::string a2 = a.Commit({{"x.json", "{\"v\": 2}"}});
  auto [st, err] = reg_->CheckUpdate("alpha");
  ASSERT_TRUE(err) << err.error().Message();
  EXPECT_TRUE(st.OK);
  EXPECT_TRUE(st.HasUpdates);
  // The check learns the new upstream commit but does not move the clone: the local side is still
  // a1 while the remote side is a2.
  EXPECT_EQ(st.LocalCommit, a1);
  EXPECT_EQ(st.RemoteCommit, a2);
  // The result is also kept in the registry, so a later Get shows the pending update without
  // another check.
  EXPECT_TRUE(reg_->Get("alpha")->Updated);

  auto [unknown, uerr] = reg_->CheckUpdate("nope");
  EXPECT_FALSE(uerr);
  EXPECT_EQ(unknown.ErrMsg, "bucket not found: nope");

  auto all = reg_->CheckUpdates();
  // The folder that is not a clone has an entry too. Its failure sits in its own status and does
  // not disturb the other two.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_TRUE(all["alpha"].HasUpdates);
  EXPECT_TRUE(all["beta"].OK);
  EXPECT_FALSE(all["beta"].HasUpdates);
  EXPECT_FALSE(all["plain"].OK);
  EXPECT_EQ(all["plain"].ErrMsg, "not a git clone: " + (buckets() / "plain").string());

  ASSERT_TRUE(reg_->Update({"alpha"}));
  // A successful pull clears the flag that the checks had raised.
  EXPECT_FALSE(reg_->Get("alpha")->Updated);
  EXPECT_EQ(reg_->CurrentCommit("alpha").value_or(""), a2);
}

// Manifest lookup over hand-made bucket folders.
class FindManifestTest : public BucketTest {
 protected:
  void SetUp() override {
    // Runs first because it creates the registry and the buckets folder that the files below go
    // into.
    BucketTest::SetUp();
    // The lookups are checked against links out of the bucket.
    if (auto why = testing::SymlinkProblem(dir_.path()); !why.empty()) GTEST_SKIP() << why;
    WriteFile(buckets() / "main/bucket/foo.json", ManifestJSON("1.0", "main foo"));
    // The same package exists in two places with different versions, so the version found tells
    // which place was searched first.
    WriteFile(buckets() / "main/bar.json", ManifestJSON("top", "top-level bar"));
    WriteFile(buckets() / "main/bucket/bar.json", ManifestJSON("nested"));
    WriteFile(buckets() / "main/bucket/broken.json", "{");
    // The top-level file comes first in the search and cannot be parsed. The valid one in the
    // bucket folder below must not be used in its place.
    WriteFile(buckets() / "main/broken2.json", "{");
    WriteFile(buckets() / "main/bucket/broken2.json", ManifestJSON("never read"));
    WriteFile(buckets() / "main/deprecated/old.json", ManifestJSON("0.1"));
    // A folder named after the bucket itself is one of the places searched.
    WriteFile(buckets() / "extras/extras/foo.json", ManifestJSON("2.0", "extras foo"));
    WriteFile(buckets() / "extras/only.json", ManifestJSON("3.0"));
    WriteFile(dir_ / "outside/secret.json", ManifestJSON("9.9", "outside"));
    fs::create_directories(buckets() / "extras/bucket");
    // Two ways out of the bucket: a single file linked to the outside, and a whole searched folder
    // that is a link. The second puts secret.json within reach as "extras/secret".
    fs::create_symlink(dir_ / "outside/secret.json", buckets() / "extras/bucket/escape.json");
    fs::create_directory_symlink(dir_ / "outside", buckets() / "extras/deprecated");
    WriteFile(buckets() / "extras/inner.json", ManifestJSON("4.0", "inner"));
    // A relative target counts from the link's own folder, so this leads to extras/inner.json and
    // stays inside the bucket.
    fs::create_symlink("../inner.json", buckets() / "extras/bucket/alias.json");
    ASSERT_TRUE(reg_->ReloadFromDisk());
  }
};

TEST_F(FindManifestTest, LooksInOneBucketInOrder) {
  struct Case {
    const char* ref;
    const char* bucket;
    const char* rel;  // path under buckets/
    const char* version;
  } cases[] = {
      {"foo", "main", "main/bucket/foo.json", "1.0"},
      {"foo@9", "main", "main/bucket/foo.json", "1.0"},
      {"extras/foo@1.2", "extras", "extras/extras/foo.json", "2.0"},
      {"bar", "main", "main/bar.json", "top"},  // the top level comes first
      {"old", "main", "main/deprecated/old.json", "0.1"},
      {"extras/alias", "extras", "extras/bucket/alias.json", "4.0"},  // a link that stays inside
  };
  for (const auto& c : cases) {
    auto found = reg_->FindManifest(c.ref);
    ASSERT_TRUE(found) << c.ref << ": " << found.error().Message();
    EXPECT_EQ(found->Bucket, c.bucket) << c.ref;
    // For a link the path is that of the link, not of its target: "extras/alias" gives
    // bucket/alias.json, while its version 4.0 is read from inner.json.
    EXPECT_EQ(found->Path, buckets() / c.rel) << c.ref;
    EXPECT_EQ(found->Manifest.Version, c.version) << c.ref;
  }
  auto path = reg_->GetManifestPath("extras/only");
  ASSERT_TRUE(path);
  EXPECT_EQ(path->first, buckets() / "extras/only.json");
}

TEST_F(FindManifestTest, Failures) {
  // Only main is searched for a bare name.
  auto bare = reg_->FindManifest("only");
  ASSERT_FALSE(bare);
  EXPECT_TRUE(bare.error().Is(ErrorKind::ManifestNotFound));
  // "only" does exist in extras, so the message has to name main as the one folder searched.
  EXPECT_EQ(bare.error().Message(), "manifest not found: only (searched in: " + (buckets() / "main").string() + ")");

  auto missing = reg_->FindManifest("extras/nope@1");
  ASSERT_FALSE(missing);
  const auto* nf = missing.error().As<ManifestNotFound>();
  ASSERT_NE(nf, nullptr);
  // The name keeps its bucket and loses the version: "extras/nope@1" is reported as "extras/nope".
  EXPECT_EQ(nf->Name, "extras/nope");
  EXPECT_EQ(nf->Searched, (buckets() / "extras").string());

  auto noBucket = reg_->FindManifest("other/foo");
  ASSERT_FALSE(noBucket);
  EXPECT_EQ(noBucket.error().Message(), "bucket not found: other");

  // An unparsable first candidate ends the search.
  auto broken = reg_->FindManifest("broken2");
  // A parse error is returned as such. Falling back to the second file would hide a damaged
  // manifest.
  ASSERT_FALSE(broken);
  EXPECT_TRUE(StartsWith(broken.error().Message(), "parse manifest: ")) << broken.error().Message();

  // References never reach files outside the bucket.
  for (const char* ref : {"extras/../../../outside/secret", "extras/sub/foo", "main/..", "extras/.."}) {
    auto r = reg_->FindManifest(ref);
    ASSERT_FALSE(r) << ref;
    // These are refused for their form, before any search, hence a different kind from a missing
    // manifest. "extras/sub/foo" would stay inside the bucket but is refused as well, because the
    // package part must be a single file name.
    EXPECT_TRUE(r.error().Is(ErrorKind::UnsafePath)) << ref << ": " << r.error().Message();
  }
  for (const char* ref : {"extras/escape", "extras/secret"}) {  // links leading out are ignored
    auto r = reg_->FindManifest(ref);
    ASSERT_FALSE(r) << ref;
    // Here the reference is well formed and only the file on disk leads outside, so the result is
    // the same as if there were no manifest.
    EXPECT_TRUE(r.error().Is(ErrorKind::ManifestNotFound)) << ref << ": " << r.error().Message();
  }
}

}  // namespace
}  // namespace zarn::bucket
