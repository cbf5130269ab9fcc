/*
 * Exercises the package catalog end to end against real manifest files in a temporary root: index
 * building and waiting, search, browsing, hiding, paging, syncing, and turning an install
 * reference into one package. Manifests on disk are read by the bucket registry, and the search
 * index is then filled from the registered buckets, so a test that changes files must reload the
 * registry, rebuild or sync before queries see the change. The functions under test share a
 * Components value of borrowed pointers to the registry, index, ready flag and hidden set. Tests
 * swap one of those pointers for null, or replace the hidden set, to isolate what each part
 * contributes.
 */
#include <gtest/gtest.h>

#include "core/apperr/kinds.hpp"
#include "core/base/log.hpp"
#include "core/base/strings.hpp"
#include "core/config/config.hpp"
#include "core/engine/internal/catalog/catalog.hpp"
#include "tests/support/gitrepo.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::catalog {
namespace {

using testing::ManifestJSON;
using zarn::testing::TempDir;
using zarn::testing::WriteFile;

// Flattens packages to "bucket/name" in the order given, so comparing the result with a list also
// checks the sort order, not just membership.
std::vector<std::string> refs(const std::vector<types::Package>& pkgs) {
  std::vector<std::string> out;
  for (const auto& p : pkgs) out.push_back(p.Bucket + "/" + p.Name);
  return out;
}

// Three buckets with eight packages: extras has foo, old, only and twin, main has foo, git and
// gone, mine has twin. Most expected counts below follow from 4 + 3 + 1, so adding a manifest here
// changes them. The index starts empty and a test calls build() when it needs it filled.
class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::IsolateGit();
    // The files cover three places a manifest may sit: a "bucket" folder, a "deprecated" folder,
    // and the bucket's own top folder as in mine. foo exists in main and extras, while twin exists
    // in two buckets and not in main, which is what makes it ambiguous later.
    WriteFile(buckets() / "main/bucket/foo.json", ManifestJSON("1.0", "main foo"));
    WriteFile(buckets() / "main/bucket/git.json", ManifestJSON("2.40", "Distributed version control"));
    WriteFile(buckets() / "main/deprecated/gone.json", ManifestJSON("0.1", "archived"));
    WriteFile(buckets() / "extras/bucket/foo.json", ManifestJSON("1.1", "extras foo"));
    WriteFile(buckets() / "extras/bucket/only.json", ManifestJSON("3", "only in extras"));
    // Deprecated through a field in the manifest, whereas main/gone is deprecated through the
    // folder it lies in. Both kinds have to be dropped when deprecated packages are filtered out.
    WriteFile(buckets() / "extras/bucket/old.json", ManifestJSON("1", "", "\"deprecated\": true"));
    WriteFile(buckets() / "mine/twin.json", ManifestJSON("1"));
    WriteFile(buckets() / "extras/bucket/twin.json", ManifestJSON("1"));
    auto reg = bucket::NewRegistry(layout::RootLayout(root()));
    ASSERT_TRUE(reg);
    reg_ = std::move(*reg);
    ASSERT_TRUE(reg_->ReloadFromDisk());
    // Taken only after reg_ has its final value, because c_ keeps the raw pointer; assigning reg_
    // again later would leave c_ dangling.
    c_ = Components{layout::RootLayout(root()), reg_.get(), &idx_, &ready_, &hidden_};
  }

  fs::path root() const { return dir_ / "root"; }
  fs::path buckets() const { return layout::RootLayout(root()).Buckets(); }
  // A failed ASSERT here records the failure but returns only from this helper, so the calling
  // test would carry on.
  void build() { ASSERT_TRUE(RebuildSearchIndex(c_)); }

  TempDir dir_;
  std::unique_ptr<bucket::Registry> reg_;
  runtime::Index idx_;
  // Atomic because the background build sets it while the test's thread is waiting on it.
  std::atomic<bool> ready_{false};
  HiddenPackages hidden_;
  Components c_;
};

TEST_F(CatalogTest, BuildAndWait) {
  // The index has not been built, so the flag is still false and only the expired deadline can end
  // this wait.
  Context::Clock::time_point past = Context::Clock::now() - std::chrono::seconds(1);
  auto early = WaitSearchIndexReady(c_, Context().WithDeadline(past));
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().Is(ErrorKind::DeadlineExceeded));

  std::stop_source stop;
  stop.request_stop();
  auto cancelled = WaitSearchIndexReady(c_, Context().WithStop(stop.get_token()));
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(ErrorKind::Cancelled));

  auto task = StartSearchIndexBuild(c_);
  // The build runs in the background, so the listing below must not read the index before this
  // wait succeeds.
  ASSERT_TRUE(WaitSearchIndexReady(c_, Context().WithTimeout(std::chrono::seconds(30))));
  EXPECT_TRUE(ready_);
  // A page size of 200 fits all eight packages on one page, and the final false keeps the
  // deprecated old and gone in the list.
  auto page = ListCatalogPackages(c_, {"", "", 1, 200, false});
  EXPECT_EQ(refs(page.Items), (std::vector<std::string>{"extras/foo", "extras/old", "extras/only", "extras/twin",
                                                         "main/foo", "main/git", "main/gone", "mine/twin"}));
}

// Components without an index or a ready flag fail at once instead of
// dereferencing nothing or polling a flag nobody can set; the queries over
// a missing index are empty.
TEST_F(CatalogTest, MissingIndexOrFlagFailsAtOnce) {
  Components noIndex{layout::RootLayout(root()), reg_.get(), nullptr, &ready_};
  auto rebuilt = RebuildSearchIndex(noIndex);
  ASSERT_FALSE(rebuilt);
  EXPECT_EQ(rebuilt.error().Message(), "search index unavailable");
  // A direct rebuild that fails leaves the flag alone; it is the background build that sets it
  // even on failure, as checked further down.
  EXPECT_FALSE(ready_);
  std::vector<std::string> logged;
  log::SetSink([&](log::Level, std::string_view line) { logged.emplace_back(line); });
  // Joining first guarantees that the log line has been written before it is compared. The sink
  // refers to the local vector, so it is removed again straight afterwards.
  StartSearchIndexBuild(noIndex).join();
  log::SetSink(nullptr);
  EXPECT_EQ(logged, std::vector<std::string>{"build search index: search index unavailable"});
  EXPECT_TRUE(ready_);  // waiters are released even by a failed build
  ready_ = false;
  EXPECT_TRUE(SearchPackages(noIndex, "foo", {}, 0).empty());
  EXPECT_EQ(CountAvailablePackages(noIndex, false), 0);
  // The bucket list comes from the registry, so all three buckets still appear without an index.
  EXPECT_EQ(CatalogBuckets(noIndex, {}).size(), 3u);
  // Nothing to compare: the check is that syncing with a null index returns normally.
  SyncSearchIndex(noIndex, true);

  Components noFlag{layout::RootLayout(root()), reg_.get(), &idx_, nullptr};
  // Fails at once, not when the (generous) deadline ends.
  auto waited = WaitSearchIndexReady(noFlag, Context().WithTimeout(std::chrono::seconds(30)));
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().Message(), "search index unavailable");
  // Search waits for readiness before it queries, so a missing flag makes it fail as well, even
  // though the index pointer is valid.
  ASSERT_FALSE(Search(noFlag, Context::Background(), {"foo", {}, 0}, nullptr));
  ASSERT_TRUE(RebuildSearchIndex(noFlag));  // a build still fills the index
  EXPECT_EQ(CountAvailablePackages(noFlag, false), 8);
}

TEST_F(CatalogTest, SearchFacade) {
  build();
  std::vector<types::ProgressEvent> events;
  types::CallbackReporter reporter([&](const types::ProgressEvent& ev) { events.push_back(ev); });
  // Upper case input matches lower case names, and a limit of 0 does not cut the results.
  auto found = Search(c_, Context::Background(), {"FOO", {}, 0}, &reporter);
  ASSERT_TRUE(found);
  EXPECT_EQ(refs(*found), (std::vector<std::string>{"extras/foo", "main/foo"}));
  EXPECT_FALSE((*found)[0].Deprecated);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Phase, "resolve");
  EXPECT_EQ(events[0].Package, "search");
  EXPECT_EQ(events[0].Status, "running");
  EXPECT_EQ(events[0].Message, "Searching for packages");

  EXPECT_EQ(refs(*Search(c_, Context::Background(), {"foo", {"main"}, 0}, nullptr)),
            std::vector<std::string>{"main/foo"});
  // More than two names contain "o" (foo twice, old, only, gone), so a size of 2 shows that the
  // limit was applied.
  EXPECT_EQ(refs(*Search(c_, Context::Background(), {"o", {}, 2}, nullptr)).size(), 2u);
  // A blank query is a success with no results, not an error.
  EXPECT_TRUE(Search(c_, Context::Background(), {"  ", {}, 0}, nullptr)->empty());
  // Searching "deprecated" entries still works; only browsing marks them.
  EXPECT_EQ(refs(*Search(c_, Context::Background(), {"gone", {}, 0}, nullptr)), std::vector<std::string>{"main/gone"});
}

TEST_F(CatalogTest, HiddenPackagesLeaveTheViewsButStillResolve) {
  build();
  // A bare name means main and case is ignored, so this and the next call name the same package
  // and the settings file ends up with one entry.
  ASSERT_TRUE(HideCatalogPackage(c_, "Foo"));
  ASSERT_TRUE(HideCatalogPackage(c_, "main/foo"));
  EXPECT_EQ(config::ReadConfigHiddenCatalogPackages(root())->size(), 1u);
  auto blank = HideCatalogPackage(c_, "  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "package ref is required");

  EXPECT_EQ(refs(SearchPackages(c_, "foo", {}, 0)), std::vector<std::string>{"extras/foo"});
  // main has three packages and foo is hidden, which leaves git and gone.
  EXPECT_EQ(ListCatalogPackages(c_, {"main", "", 1, 30, false}).Total, 2);
  EXPECT_EQ(PackageCountsByBucket(c_), (std::map<std::string, int>{{"extras", 4}, {"main", 2}, {"mine", 1}}));
  EXPECT_EQ(CountAvailablePackages(c_, false), 7);
  EXPECT_EQ(CountAvailablePackages(c_, true), 5);  // without main/gone and extras/old
  // Deprecated packages are left out as well here: extras drops from 4 to 3 without old, and main
  // from 3 to 1 without the hidden foo and the deprecated gone.
  auto summaries = CatalogBuckets(c_, {true});
  ASSERT_EQ(summaries.size(), 3u);
  EXPECT_EQ(ToJson(summaries[0]), (Json{{"name", "extras"},
                                        {"description", "Popular third-party apps not in main"},
                                        {"packageCount", 3}}));
  EXPECT_EQ(summaries[1].Name, "main");
  EXPECT_EQ(summaries[1].PackageCount, 1);
  EXPECT_EQ(summaries[2].Description, "");

  // Each pair is name, then bucket. foo without a bucket resolves to main's although it is hidden,
  // the pair without a name and the unknown name are skipped, and results keep the order of the
  // request.
  auto resolved = ResolveCatalogPackages(c_, {{"foo", ""}, {"", "main"}, {"nope", ""}, {"old", "extras"}});
  EXPECT_EQ(refs(resolved), (std::vector<std::string>{"main/foo", "extras/old"}));
  EXPECT_TRUE(resolved[1].Deprecated);
}

// The hidden set comes from the settings snapshot the owner hands over; the
// catalog itself never reads the settings file.
TEST_F(CatalogTest, HiddenPackagesComeFromTheSettingsGiven) {
  build();
  ASSERT_TRUE(config::AddConfigHiddenCatalogPackage(root(), "extras/ONLY"));
  ASSERT_TRUE(config::AddConfigHiddenCatalogPackage(root(), "git"));
  EXPECT_EQ(CountAvailablePackages(c_, false), 8) << "written behind the catalog's back: not read";

  auto settings = config::LoadSettings(root());
  ASSERT_TRUE(settings) << settings.error().Message();
  HiddenPackages fromSettings(*settings);
  Components restarted{layout::RootLayout(root()), reg_.get(), &idx_, &ready_, &fromSettings};
  // Entries are normalised on the way in: "extras/ONLY" becomes lower case and the bare "git"
  // gains the main prefix. Without that they would not match the index entries.
  EXPECT_EQ(fromSettings.Get(), (runtime::HiddenSet{"extras/only", "main/git"}));
  EXPECT_EQ(CountAvailablePackages(restarted, false), 6);
  EXPECT_TRUE(SearchPackages(restarted, "git", {}, 0).empty());

  // Without a hidden set nothing is left out, and hiding still persists.
  Components bare{layout::RootLayout(root()), reg_.get(), &idx_, &ready_};
  EXPECT_EQ(CountAvailablePackages(bare, false), 8);
  ASSERT_TRUE(HideCatalogPackage(bare, "mine/twin"));
  EXPECT_EQ(config::LoadSettingsOrDefault(root()).File.HiddenCatalogPackages,
            (std::vector<std::string>{"extras/only", "main/git", "mine/twin"}));
}

TEST_F(CatalogTest, Paging) {
  // Numbering from 100 gives every name three digits, p100 to p169, so alphabetical order equals
  // numeric order and the first item of a page can be worked out.
  for (int i = 0; i < 70; ++i) WriteFile(buckets() / "big" / ("p" + std::to_string(100 + i) + ".json"), ManifestJSON("1"));
  ASSERT_TRUE(reg_->ReloadFromDisk());
  build();
  // A page starts at (page - 1) * size, using the corrected values. Page 7 of size 10 starts at
  // item 60, which is p160, with ten items left. Page 2 of size 200 starts beyond the 70 items, so
  // it is empty but keeps its page number and total.
  struct Case {
    int page, size;
    int wantPage, wantSize, wantCount;
    const char* first;
  } cases[] = {
      {3, 500, 3, 30, 10, "p160"},  // oversized page size falls back to 30; starts at 60
      {0, 0, 1, 30, 30, "p100"},
      {2, 200, 2, 200, 0, ""},
      {4, 30, 4, 30, 0, ""},
      {7, 10, 7, 10, 10, "p160"},
  };
  for (const auto& c : cases) {
    auto page = ListCatalogPackages(c_, {"big", "", c.page, c.size, false});
    EXPECT_EQ(page.Total, 70);
    EXPECT_EQ(page.Page, c.wantPage);
    EXPECT_EQ(page.PageSize, c.wantSize);
    ASSERT_EQ(static_cast<int>(page.Items.size()), c.wantCount) << c.page << "/" << c.size;
    // Pages past the end have no first item to look at.
    if (c.wantCount) {
      EXPECT_EQ(page.Items[0].Name, c.first);
    }
  }
  // The query gives no page or size, so the defaults apply, and leaving out the deprecated gone
  // makes the total 2. The item is compared as a whole, so an extra key would fail the test too.
  auto json = ToJson(ListCatalogPackages(c_, PackageQueryFromJson(Json{{"bucket", "main"}, {"hideDeprecated", true}})));
  EXPECT_EQ(json["total"], 2);
  EXPECT_EQ(json["pageSize"], 30);
  EXPECT_EQ(json["items"][0], (Json{{"name", "foo"}, {"version", "1.0"}, {"description", "main foo"},
                                    {"homepage", "https://example.invalid/"}, {"bucket", "main"}}));
}

TEST_F(CatalogTest, SyncFollowsTheRegistry) {
  build();
  fs::remove_all(buckets() / "mine");
  WriteFile(buckets() / "fresh/new.json", ManifestJSON("1"));
  WriteFile(buckets() / "main/bucket/foo.json", ManifestJSON("1.5", "main foo"));
  // Without the force flag only bucket membership is brought up to date: mine goes and fresh
  // arrives, but main was already loaded and keeps its old entries. The second call with true
  // reads it again.
  ReloadBuckets(c_, false);
  EXPECT_FALSE(idx_.HasLoadedBucket("mine"));
  EXPECT_TRUE(idx_.HasLoadedBucket("fresh"));
  EXPECT_EQ(idx_.ResolvePackage("foo", "main")->Version, "1.0");  // not reloaded
  ReloadBuckets(c_, true);
  EXPECT_EQ(idx_.ResolvePackage("foo", "main")->Version, "1.5");

  RemoveSearchIndexBucket(c_, "fresh");
  EXPECT_TRUE(idx_.FindExactName("new").empty());
  // The manifest was still on disk and registered; only the index entries had been removed, so
  // loading this one bucket restores them.
  LoadSearchIndexBucket(c_, "fresh");
  EXPECT_EQ(idx_.FindExactName("new").size(), 1u);
  LoadSearchIndexBucket(c_, "unregistered");
  EXPECT_FALSE(idx_.HasLoadedBucket("unregistered"));
}

TEST_F(CatalogTest, ResolveInstallRef) {
  build();
  auto ctx = Context::Background();
  // When the manifest is found directly, the trimmed text is returned as typed, version and
  // backslash included. Only a bare name that main lacks is rewritten to "bucket/name" from the
  // index. A qualified name such as extras/nope never falls back to other buckets.
  struct Case {
    const char* ref;
    const char* want;  // resolved reference, or the error text
    bool ok;
  } cases[] = {
      {" foo@1.2 ", "foo@1.2", true},  // main has it: unchanged
      {"extras/only@3", "extras/only@3", true},
      {"extras\\only", "extras\\only", true},
      {"only@3", "extras/only", true},  // one match elsewhere; the version is not carried
      {"ONLY", "extras/only", true},
      {"twin", "manifest not found: \"twin\" is ambiguous (found in: extras/twin, mine/twin)", false},
      {"nothing", "find manifest: manifest not found: nothing", false},
      {"", "empty package name", false},
      {"extras/nope", "find manifest: manifest not found: extras/nope (searched in: ", false},
      {"../etc/passwd", "invalid bucket name: ..", false},
  };
  for (const auto& c : cases) {
    auto got = ResolveInstallRef(c_, ctx, c.ref);
    if (c.ok) {
      ASSERT_TRUE(got) << c.ref << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.ref;
    } else {
      ASSERT_FALSE(got) << c.ref << " gave " << *got;
      // Only the start is compared, since some messages go on with folder paths that differ on
      // each run.
      EXPECT_TRUE(StartsWith(got.error().Message(), c.want)) << c.ref << ": " << got.error().Message();
    }
  }
  auto amb = ResolveInstallRef(c_, ctx, "twin");
  EXPECT_TRUE(amb.error().Is(ErrorKind::ManifestAmbiguous));
  EXPECT_TRUE(IsResolveNotice(ResolveInstallRef(c_, ctx, "nothing").error()));

  // With matches in main and one other bucket the other one is taken (the
  // main one did not resolve, so the index is behind the folder).
  fs::remove(buckets() / "main/bucket/foo.json");
  // main still counts as added because git.json remains, so the lookup there fails first. The
  // stale index then offers main/foo and extras/foo, and dropping main leaves a single candidate.
  EXPECT_EQ(ResolveInstallRef(c_, ctx, "foo").value_or("?"), "extras/foo");
}

// A dependency's own bucket answers for the bare names it depends on; with
// main not added, the added buckets answer before main is cloned.
TEST_F(CatalogTest, BareNamesPreferTheirBucketAndDoWithoutMain) {
  build();
  auto ctx = Context::Background();
  // Points main at a repository that does not exist inside the temporary folder, so an attempted
  // clone fails locally without using the network.
  ASSERT_TRUE(config::SetConfigKnownBucketURL(root(), "main", (dir_ / "offline-main.git").string()));
  reg_->SetKnownBucketURLs(config::LoadSettingsOrDefault(root()).File.KnownBucketURLs);
  struct Case {
    const char* ref;
    const char* prefer;
    const char* want;  // resolved reference, or the start of the error
    bool ok;
  };
  // Run twice with different tables, once with main present and once after its folder is gone.
  auto check = [&](const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      auto got = ResolveInstallRef(c_, ctx, c.ref, c.prefer);
      if (c.ok) {
        // The argument of value_or is evaluated even on success, so the inner test keeps error()
        // from being called on a result that holds a value.
        EXPECT_EQ(got.value_or("error: " + (got ? "" : got.error().Message())), c.want)
            << c.ref << " from " << c.prefer;
      } else {
        ASSERT_FALSE(got) << c.ref << " gave " << *got;
        EXPECT_TRUE(StartsWith(got.error().Message(), c.want)) << c.ref << ": " << got.error().Message();
      }
    }
  };
  check({
      {"twin", "mine", "mine/twin", true},
      {"twin", "extras", "extras/twin", true},
      {"twin", "elsewhere", "manifest not found: \"twin\" is ambiguous", false},
      {"foo", "extras", "foo", true},  // main has it and is added: main's
  });

  // The index still holds main's entries at this point. ResolveInstallRef syncs it itself when
  // main has no manifests, and so foo now resolves to extras/foo. With any preferred bucket given,
  // the ambiguity check is skipped, while a name found nowhere falls through to cloning main.
  fs::remove_all(buckets() / "main");
  ASSERT_TRUE(reg_->ReloadFromDisk());
  check({
      {"foo", "", "extras/foo", true},
      {"ONLY@3", "", "extras/only", true},
      {"twin", "mine", "mine/twin", true},
      {"twin", "main", "extras/twin", true},  // the first bucket that has it
      {"twin", "", "manifest not found: \"twin\" is ambiguous", false},
      {"old", "", "extras/old", true},  // deprecated, but the only one
      {"nothing", "", "clone bucket \"main\": ", false},
  });
  EXPECT_FALSE(fs::exists(buckets() / "main"));
}

TEST_F(CatalogTest, EnsureBucketForInstall) {
  build();
  auto ctx = Context::Background();
  // The allowed list is checked before the folder or registry is looked at, so an installed bucket
  // is refused too. An empty list allows every bucket.
  auto notAllowed = EnsureBucketForInstall(c_, ctx, "extras/foo", {"main", "mine"});
  ASSERT_FALSE(notAllowed);
  EXPECT_EQ(notAllowed.error().Message(), "bucket \"extras\" is not in allowed buckets list: [main mine]");
  EXPECT_TRUE(EnsureBucketForInstall(c_, ctx, "extras/foo", {"extras"}));

  auto unknown = EnsureBucketForInstall(c_, ctx, "elsewhere/foo", {});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(ErrorKind::BucketNotInstalled));

  // A folder copied in by hand is picked up by the registry and the index.
  WriteFile(buckets() / "copied/deep/x/tool.json", ManifestJSON("1"));  // not where manifests live
  // Only the top folder and the trees under "bucket", "deprecated" and the bucket's own name are
  // searched for manifests. With none there the folder counts as absent, and no known address
  // exists for "copied" to clone from.
  EXPECT_FALSE(EnsureBucketForInstall(c_, ctx, "copied/tool", {}));
  // A subfolder named after the bucket does count, so the next call reloads the registry and syncs
  // the index without any clone.
  WriteFile(buckets() / "copied/copied/tool.json", ManifestJSON("1"));
  ASSERT_TRUE(EnsureBucketForInstall(c_, ctx, "copied/tool", {}));
  EXPECT_TRUE(reg_->Get("copied"));
  EXPECT_TRUE(idx_.HasLoadedBucket("copied"));

  std::stop_source stop;
  stop.request_stop();
  // There is no versions folder yet, and the context is checked before the address lookup and git,
  // so cancellation wins and nothing is cloned.
  auto cancelled = EnsureBucketForInstall(c_, Context().WithStop(stop.get_token()), "versions/x", {});
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(ErrorKind::Cancelled));
}

// A well-known bucket named by an install is cloned on demand from the
// address in the settings.
TEST_F(CatalogTest, ClonesKnownBucketOnDemand) {
  build();
  testing::GitRemote remote(dir_.path(), "versions");
  remote.Commit({{"bucket/python310.json", ManifestJSON("3.10.11", "Python 3.10")}});
  ASSERT_TRUE(config::SetConfigKnownBucketURL(root(), "versions", remote.URL()));
  // The engine hands the registry the settings' addresses.
  reg_->SetKnownBucketURLs(config::LoadSettingsOrDefault(root()).File.KnownBucketURLs);

  // The clone happens inside this call, after which the manifest is found directly and the
  // reference keeps its version.
  auto ref = ResolveInstallRef(c_, Context::Background(), "versions/python310@3.10.11");
  ASSERT_TRUE(ref) << ref.error().Message();
  EXPECT_EQ(*ref, "versions/python310@3.10.11");
  EXPECT_TRUE(fs::exists(buckets() / "versions/.git"));
  auto b = reg_->Get("versions");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->RepoURL, remote.URL());
  // Found without a rebuild, because a successful clone is followed by a registry reload and an
  // index sync.
  EXPECT_EQ(refs(SearchPackages(c_, "python", {}, 0)), std::vector<std::string>{"versions/python310"});

  // A broken address: the failure names the bucket and git's complaint.
  ASSERT_TRUE(config::SetConfigKnownBucketURL(root(), "nightlies", (dir_ / "missing.git").string()));
  reg_->SetKnownBucketURLs(config::LoadSettingsOrDefault(root()).File.KnownBucketURLs);
  auto st = EnsureBucketForInstall(c_, Context::Background(), "nightlies/x", {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(StartsWith(st.error().Message(), "clone bucket \"nightlies\": git clone failed: exit status 128\n"))
      << st.error().Message();
  EXPECT_FALSE(reg_->Get("nightlies"));

  // Without git the hint says how to add the bucket by hand.
  auto fresh = bucket::NewRegistry(layout::RootLayout(root()));
  ASSERT_TRUE(fresh);
  (*fresh)->Git().SetGitPath((dir_ / "no-git").string());
  Components noGitC{layout::RootLayout(root()), fresh->get(), &idx_, &ready_};
  // The bucket must be one with a known address: that lookup comes before the git check, and an
  // unknown name would report a bucket that is not installed instead.
  auto noGit = EnsureBucketForInstall(noGitC, Context::Background(), "games/x", {});
  ASSERT_FALSE(noGit);
  EXPECT_TRUE(StartsWith(noGit.error().Message(), "git not available: bootstrap git failed: git not found: "));
  EXPECT_TRUE(EndsWith(noGit.error().Message(), "\n\nRun: zarn bucket add games")) << noGit.error().Message();
}

TEST_F(CatalogTest, SuggestionsForNamesNotFound) {
  build();
  Error cause = MakeManifestNotFound("only", (buckets() / "main").string());
  // The version is dropped for the index lookup, so "only@2" finds extras/only and the hint shows
  // the full reference to install.
  Error e = WrapManifestNotFound(c_, "only@2", cause);
  EXPECT_TRUE(e.Is(ErrorKind::ManifestSuggest));
  EXPECT_EQ(e.Message(), "find manifest: " + cause.Message() + "\n\nDid you mean:\n  zarn install extras/only");
  // A reference that names its bucket gets no suggestion, even though extras has a package of that
  // name; the cause is just wrapped.
  Error qualified = WrapManifestNotFound(c_, "main/only", cause);
  EXPECT_EQ(qualified.Message(), "find manifest: " + cause.Message());
  EXPECT_TRUE(qualified.Is(ErrorKind::ManifestNotFound));
  EXPECT_EQ(WrapManifestNotFound(c_, "unknown", cause).Message(), "find manifest: " + cause.Message());
}

TEST_F(CatalogTest, InnounpScan) {
  // No index is built in this test and the registry is not reloaded after the files change, so the
  // answers must come from the manifests on disk at the time of the call.
  EXPECT_FALSE(CatalogNeedsInnounp(c_));
  WriteFile(buckets() / "mine/setup.json", ManifestJSON("1", "", "\"pre_install\": [\"Expand-InnoArchive $dir\"]"));
  EXPECT_TRUE(CatalogNeedsInnounp(c_));
  // Removed so that the second positive answer can come only from the innosetup field, not from
  // the script line.
  fs::remove(buckets() / "mine/setup.json");
  WriteFile(buckets() / "mine/inno.json", ManifestJSON("1", "", "\"innosetup\": true"));
  EXPECT_TRUE(CatalogNeedsInnounp(c_));
}

}  // namespace
}  // namespace zarn::catalog
