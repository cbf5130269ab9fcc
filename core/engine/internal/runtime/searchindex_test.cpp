/*
 * Follows catalog entries from manifest files on disk to query results. Temporary bucket folders
 * are scanned into entries, hand-made entries fill an Index, and a git remote with its clone
 * drives the snapshot file; results are mostly compared as "bucket/name" strings. Where two routes
 * must agree they run side by side: search over the snapshot bytes against Index::Search, and
 * ParseForIndex against manifest::Parse. The snapshot tests share a fixture holding both a clone
 * and a plain folder, and are skipped when git cannot be used.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/base/log.hpp"
#include "core/base/strings.hpp"
#include "core/manifest/manifest.hpp"
#include "core/engine/internal/runtime/searchindex.hpp"
#include "core/layout/layout.hpp"
#include "tests/support/gitrepo.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::runtime {
namespace {

using testing::ManifestJSON;
using zarn::testing::TempDir;
using zarn::testing::WriteFile;

// Keeps order and duplicates, so comparing two of these lists checks the sequence as well as the
// members.
std::vector<std::string> names(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.Bucket + "/" + e.Name);
  return out;
}

// The same strings for query results, which hold pointers. This lets hits from the snapshot and
// from the index be compared directly.
std::vector<std::string> names(const std::vector<EntryRef>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e->Bucket + "/" + e->Name);
  return out;
}

// Builds an entry without any file. Version is fixed and Homepage stays empty, since the index
// tests look at names, texts and the two deprecation flags.
Entry entry(std::string bucket, std::string name, std::string desc = "", bool archived = false,
            bool deprecated = false) {
  Entry e;
  e.Bucket = std::move(bucket);
  e.Name = std::move(name);
  e.Description = std::move(desc);
  e.Version = "1";
  e.Archived = archived;
  e.Deprecated = deprecated;
  return e;
}

// One bucket folder that exercises every discovery rule.
TEST(BucketScan, DiscoveryRules) {
  TempDir dir;
  fs::path r = dir / "extras";
  // Two files share the key "dup". Their version strings tell which was kept: the one under
  // bucket/, which is walked first.
  WriteFile(r / "bucket/dup.json", ManifestJSON("from-bucket"));
  WriteFile(r / "dup.json", ManifestJSON("from-top"));
  // The upper-case extension still makes this a manifest, but it is not stripped from the name, so
  // the entry is called X.JSON.
  WriteFile(r / "X.JSON", ManifestJSON("1", "upper case extension"));
  // The same collision outside bucket/: lexical order reaches aaa before zzz, so the version must
  // be "aaa".
  WriteFile(r / "aaa/twice.json", ManifestJSON("aaa"));
  WriteFile(r / "zzz/twice.json", ManifestJSON("zzz"));
  WriteFile(r / "extras/own.json", ManifestJSON("1"));
  WriteFile(r / "deprecated/old.json", ManifestJSON("0.1"));
  WriteFile(r / "marked.json", ManifestJSON("1", "", "\"deprecated\": \"use other\""));
  WriteFile(r / ".git/objects/hidden.json", ManifestJSON("1"));
  // Discovery goes by file name and lists this file; the scan then drops it because it does not
  // parse. That is why there is one path more than there are entries below.
  WriteFile(r / "broken.json", "{");
  WriteFile(r / "notes.txt", "x");
  WriteFile(dir / "outside/secret.json", ManifestJSON("9"));
  // Links leaving the bucket are not followed; one inside it is a manifest.
  // Windows without the link privilege (and Wine) cannot make them.
  const bool links = testing::SymlinkProblem(dir.path()).empty();
  if (links) {
    fs::create_symlink(dir / "outside/secret.json", r / "escape.json");
    fs::create_directory_symlink(dir / "outside", r / "linked");
    // The relative target is resolved from the link's own folder, so it stays within the bucket.
    // The key comes from the link's name, giving an entry "alias" beside "twice".
    fs::create_symlink("aaa/twice.json", r / "alias.json");
  }

  auto paths = DiscoverBucketManifests(r, "extras");
  std::vector<std::string> rel;
  // The generic form uses forward slashes on Windows too, so one expected list serves all
  // platforms.
  for (const auto& p : paths) rel.push_back(p.lexically_relative(r).generic_string());
  // Byte-wise order puts the capital X before the lower-case names.
  std::vector<std::string> want = {"X.JSON", "aaa/twice.json", "alias.json", "broken.json", "bucket/dup.json",
                                   "deprecated/old.json", "extras/own.json", "marked.json"};
  if (!links) std::erase(want, "alias.json");
  EXPECT_EQ(rel, want);

  auto entries = ScanBucket(r, "extras", 2);
  std::map<std::string, Entry> byName;
  std::vector<std::string> order;
  for (const auto& e : entries) {
    byName[e.Name] = e;
    order.push_back(e.Name);
  }
  // Sorted by entry name rather than by path: "dup" comes from bucket/dup.json and "old" from
  // deprecated/old.json.
  std::vector<std::string> wantOrder = {"X.JSON", "alias", "dup", "marked", "old", "own", "twice"};
  if (!links) std::erase(wantOrder, "alias");
  EXPECT_EQ(order, wantOrder);
  EXPECT_EQ(byName["dup"].Version, "from-bucket");
  EXPECT_EQ(byName["twice"].Version, "aaa");
  EXPECT_EQ(byName["X.JSON"].Description, "upper case extension");
  EXPECT_EQ(byName["X.JSON"].Bucket, "extras");
  EXPECT_EQ(byName["X.JSON"].Homepage, "https://example.invalid/");
  // Archived comes from the folder and Deprecated from the manifest's own member. Each is checked
  // without the other, so mixing them up would show.
  EXPECT_TRUE(byName["old"].Archived);
  EXPECT_FALSE(byName["old"].Deprecated);
  EXPECT_TRUE(byName["marked"].Deprecated);
  EXPECT_FALSE(byName["marked"].Archived);
  EXPECT_FALSE(byName["own"].BrowseDeprecated());

  // A root that does not exist gives an empty list, not a failure.
  EXPECT_TRUE(ScanBucket(dir / "missing", "missing").empty());
}

// The archived mark the walk gives is the one the manifest module's path
// rule gives, wherever a "deprecated" folder sits, and whatever the root
// path looks like.
TEST(BucketScan, ArchivedAsThePathRuleSays) {
  TempDir dir;
  fs::path r = dir / "b";
  // The nine file stems differ, so no key collides and each file must give an entry. The stems
  // also serve as map keys below.
  for (const std::string rel : {"deprecated/a.json", "Deprecated/b.json", "deprecated/sub/c.json", "bucket/d.json",
                                "bucket/deprecated/e.json", "other/deprecated/f.json", "g.json", "deprecated.json",
                                "b/deprecated/h.json"}) {
    WriteFile(r / rel, ManifestJSON("1"));
  }
  // Four spellings of one folder: plain, with a trailing slash, through "." and through "..". The
  // mark must not depend on how the root is written.
  for (const fs::path root : {r, fs::path(r.string() + "/"), dir / "." / "b", dir / "b/../b"}) {
    SCOPED_TRACE(root.string());
    auto paths = DiscoverBucketManifests(root, "b");
    auto entries = ScanBucket(root, "b");
    ASSERT_EQ(paths.size(), 9u);
    ASSERT_EQ(entries.size(), paths.size());
    std::map<std::string, bool> want;
    for (const auto& p : paths) want[p.stem().string()] = manifest::IsDeprecatedManifestPath(root, p);
    std::map<std::string, bool> got;
    for (const auto& e : entries) got[e.Name] = e.Archived;
    EXPECT_EQ(got, want);
    // A fixed count keeps the comparison above from passing when both sides give the same wrong
    // answer, such as false for all nine.
    EXPECT_EQ(std::count_if(want.begin(), want.end(), [](const auto& kv) { return kv.second; }), 3);
  }
}

// A manifest over the size limit stays out of the index (it would hold its
// whole description) and the warning names it; its neighbours are indexed.
TEST(BucketScan, OversizedManifestIsSkippedWithAWarning) {
  TempDir dir;
  fs::path r = dir / "big";
  WriteFile(r / "bucket/small.json", ManifestJSON("1", "small"));
  fs::path huge = r / "bucket/huge.json";
  // The description alone is as long as the limit, so the JSON around it pushes the file over.
  WriteFile(huge, ManifestJSON("1", std::string(manifest::kMaxManifestBytes, 'x')));
  std::vector<std::string> warnings;
  // The sink holds a reference to the local vector, so it is taken out again right after the scan,
  // before the vector goes away.
  log::SetSink([&](log::Level level, std::string_view line) {
    if (level == log::Level::Warn) warnings.emplace_back(line);
  });
  auto entries = ScanBucket(r, "big", 2);
  log::SetSink(nullptr);
  EXPECT_EQ(names(entries), std::vector<std::string>{"big/small"});
  ASSERT_EQ(warnings.size(), 1u);
  // The path was joined with "/", while the warning is expected to show it with the platform's own
  // separators.
  EXPECT_NE(warnings[0].find(fs::path(huge).make_preferred().string()), std::string::npos) << warnings[0];
}

class IndexTest : public ::testing::Test {
 protected:
  // Eight entries in list order, with "foo" in three buckets and two letter cases, one archived
  // entry, one marked deprecated and one hidden. The counts in the tests below follow from this
  // list.
  void SetUp() override {
    idx_.Replace(
        {
            entry("extras", "foo", "extras foo"),
            entry("extras", "git-lfs", "Large files for Git"),
            entry("extras", "old", "", true),
            entry("main", "foo", "main foo"),
            entry("main", "git", "Distributed version control"),
            entry("main", "Hidden", "secret"),
            entry("main", "legacy", "", false, true),
            entry("versions", "FOO", "another"),
        },
        {{"extras", "/b/extras"}, {"main", "/b/main"}, {"versions", "/b/versions"}});
  }
  Index idx_;
  // Written in CatalogKey form, so it matches the entry named "Hidden" in main.
  HiddenSet hidden_{"main/hidden"};
};

TEST_F(IndexTest, Search) {
  // The query is a std::string so that the last row can carry its NUL. As a C string it would end
  // at "foo" and match three entries.
  struct Case {
    std::string query;
    std::vector<std::string> buckets;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}, {}},
      {"   ", {}, {}},
      {"GIT", {}, {"extras/git-lfs", "main/git"}},
      {"  git ", {"main"}, {"main/git"}},
      {"foo", {}, {"extras/foo", "main/foo", "versions/FOO"}},
      {"foo", {"main", "versions"}, {"main/foo", "versions/FOO"}},
      {"secret", {}, {}},  // hidden
      {"VERSION CONTROL", {}, {"main/git"}},
      // Hits never join a name to its description or one entry to the next.
      {"fooextras", {}, {}},
      {"foogit", {}, {}},
      {std::string("o\x01e"), {}, {}},
      {std::string("foo\0", 4), {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(idx_.Search(c.query, c.buckets, hidden_)), c.want) << c.query;
}

TEST_F(IndexTest, BrowsingAndCounts) {
  // Eight entries less the hidden one.
  EXPECT_EQ(names(idx_.ListEntries("", "", false, hidden_)).size(), 7u);
  // Of the four entries in main, Hidden is dropped by the set and legacy by its deprecation mark.
  EXPECT_EQ(names(idx_.ListEntries("main", "", true, hidden_)), (std::vector<std::string>{"main/foo", "main/git"}));
  EXPECT_EQ(names(idx_.ListEntries("Main", "", false, hidden_)), std::vector<std::string>{});  // exact bucket
  EXPECT_EQ(names(idx_.ListEntries("", " FOO ", false, {})),
            (std::vector<std::string>{"extras/foo", "main/foo", "versions/FOO"}));
  EXPECT_EQ(idx_.CountByBucket(false, hidden_), (std::map<std::string, int>{{"extras", 3}, {"main", 3}, {"versions", 1}}));
  // Against the line above, extras loses old and main loses legacy.
  EXPECT_EQ(idx_.CountByBucket(true, hidden_), (std::map<std::string, int>{{"extras", 2}, {"main", 2}, {"versions", 1}}));
  EXPECT_EQ(idx_.CountAll(false, hidden_), 7);
  EXPECT_EQ(idx_.CountAll(false, {}), 8);
  // 8 less the hidden one, less old and legacy, leaves 5.
  EXPECT_EQ(idx_.CountAll(true, hidden_), 5);
  // Hidden entries still resolve.
  EXPECT_EQ(names(idx_.FindExactName("hidden")), std::vector<std::string>{"main/Hidden"});
  EXPECT_EQ(names(idx_.FindExactName("foo")), (std::vector<std::string>{"extras/foo", "main/foo", "versions/FOO"}));
}

TEST(IndexResolve, BucketPreference) {
  // The order of entries matters: where both are archived, the first in the list is chosen. A
  // deprecated entry in the requested bucket still wins, and an unknown bucket falls back to main.
  struct Case {
    std::vector<Entry> entries;
    const char* bucket;
    const char* want;  // bucket of the chosen entry, "" for none
  } cases[] = {
      {{entry("extras", "foo"), entry("main", "foo")}, "", "main"},
      {{entry("extras", "foo"), entry("main", "foo", "", false, true)}, "", "extras"},
      {{entry("extras", "foo"), entry("main", "foo", "", true)}, "", "extras"},
      {{entry("extras", "foo", "", true), entry("main", "foo", "", true)}, "", "extras"},
      {{entry("extras", "foo"), entry("main", "foo")}, "extras", "extras"},
      {{entry("extras", "foo", "", true), entry("x", "foo")}, "extras", "extras"},
      {{entry("a", "foo"), entry("main", "foo")}, "nope", "main"},
      {{entry("main", "bar")}, "", ""},
  };
  for (const auto& c : cases) {
    Index idx;
    idx.Replace(c.entries, {});
    // Asked for in upper case, so each row also checks that the name is matched ignoring case.
    auto got = idx.ResolvePackage("FOO", c.bucket);
    EXPECT_EQ(got ? got->Bucket : "", c.want) << c.bucket;
  }
}

TEST(IndexLoad, BucketsLoadedLaterGoToTheEnd) {
  TempDir dir;
  // Written b before a, so the order expected below comes from the scan's sorting by name.
  WriteFile(dir / "main/b.json", ManifestJSON("1"));
  WriteFile(dir / "main/a.json", ManifestJSON("1"));
  WriteFile(dir / "apps/z.json", ManifestJSON("1"));
  Index idx;
  idx.LoadBucket(dir / "main", "main");
  idx.LoadBucket(dir / "apps", "apps");
  // Buckets keep the order in which they were loaded; sorting by name applies within a bucket.
  EXPECT_EQ(names(idx.ListEntries("", "", false, {})), (std::vector<std::string>{"main/a", "main/b", "apps/z"}));
  WriteFile(dir / "main/c.json", ManifestJSON("1"));
  idx.LoadBucket(dir / "main", "main");  // a reload replaces and moves to the end
  EXPECT_EQ(names(idx.ListEntries("", "", false, {})),
            (std::vector<std::string>{"apps/z", "main/a", "main/b", "main/c"}));
  EXPECT_TRUE(idx.HasLoadedBucket("apps"));
  idx.RemoveBucket("apps");
  EXPECT_FALSE(idx.HasLoadedBucket("apps"));
  EXPECT_EQ(idx.LoadedBuckets(), (std::map<std::string, fs::path>{{"main", dir / "main"}}));
  // The three entries of main remain after z has gone with its bucket.
  EXPECT_EQ(idx.Size(), 3u);
}

// Queries running while buckets reload always see a bucket whole.
TEST(IndexLoad, ReadersSeeWholeBuckets) {
  Index idx;
  std::vector<Entry> small, big;
  for (int i = 0; i < 50; ++i) small.push_back(entry("main", "pkg" + std::to_string(i)));
  // The large list contains the small one and all names share the prefix "pkg", so a search for it
  // counts the whole bucket: 50 or 200.
  big = small;
  for (int i = 50; i < 200; ++i) big.push_back(entry("main", "pkg" + std::to_string(i)));
  // Filled before the reader starts; an empty index would give 0 hits and be counted as bad.
  idx.SetBucket("/b/main", "main", small);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::jthread reader([&] {
    while (!stop) {
      size_t n = idx.Search("pkg", {}, {}).size();
      // Any other count would mean that the reader saw a bucket half replaced, or offsets that do
      // not belong to the list.
      if (n != 50 && n != 200) ++bad;
    }
  });
  // Even rounds install the large list and odd ones the small, so each round changes the size.
  for (int i = 0; i < 200; ++i) idx.SetBucket("/b/main", "main", i % 2 ? small : big);
  stop = true;
  // Joined before bad is read, so the reader's last search is counted too.
  reader.join();
  EXPECT_EQ(bad, 0);
}

class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so the tests can rely on remote_ and the
    // clone.
    if (auto why = testing::GitProblem(); !why.empty()) GTEST_SKIP() << why;
    testing::IsolateGit();
    remote_ = std::make_unique<testing::GitRemote>(dir_.path(), "main");
    remote_->Commit({{"bucket/git.json", ManifestJSON("2.0", "version control")}});
    // main is a clone, whose state follows its HEAD commit. The folder written next has no
    // repository, so its state comes from the files themselves.
    testing::Git(dir_.path(), {"clone", "-q", remote_->URL(), (buckets() / "main").string()});
    WriteFile(buckets() / "local/tool.json", ManifestJSON("1.0", "a local tool"));
  }
  fs::path buckets() const { return layout::RootLayout(dir_.path()).Buckets(); }
  fs::path file() const { return buckets() / std::string(kSnapshotFile); }
  std::vector<std::pair<std::string, fs::path>> list() const {
    // The order given here is the order of the loaded entries: local before main. The tests index
    // into entries on that basis.
    return {{"local", buckets() / "local"}, {"main", buckets() / "main"}};
  }

  // Declared before remote_, so the folder is removed after the remote that was created in it has
  // been destroyed.
  TempDir dir_;
  std::unique_ptr<testing::GitRemote> remote_;
};

TEST_F(SnapshotTest, RescansOnlyWhatChanged) {
  auto first = LoadCatalogSnapshot(file(), list());
  // There is no snapshot file yet, so both buckets are scanned.
  EXPECT_EQ(first.rescanned, (std::vector<std::string>{"local", "main"}));
  EXPECT_EQ(names(first.entries), (std::vector<std::string>{"local/tool", "main/git"}));
  ASSERT_TRUE(fs::exists(file()));

  auto second = LoadCatalogSnapshot(file(), list());
  // Nothing changed, so the entries come from the file and must equal the scanned ones in every
  // field.
  EXPECT_TRUE(second.rescanned.empty());
  EXPECT_EQ(second.entries, first.entries);
  EXPECT_EQ(second.loaded, first.loaded);

  // A pull moves HEAD: only that bucket is scanned again.
  remote_->Commit({{"bucket/git.json", ManifestJSON("2.1", "version control")}, {"bucket/jq.json", ManifestJSON("1")}});
  testing::Git(buckets() / "main", {"pull", "-q", "--ff-only"});
  auto third = LoadCatalogSnapshot(file(), list());
  EXPECT_EQ(third.rescanned, std::vector<std::string>{"main"});
  EXPECT_EQ(names(third.entries), (std::vector<std::string>{"local/tool", "main/git", "main/jq"}));
  // Index 1 is main/git, since the single entry of local comes first.
  EXPECT_EQ(third.entries[1].Version, "2.1");

  // A plain folder changes with its files.
  WriteFile(buckets() / "local/tool.json", ManifestJSON("1.1", "a local tool, edited"));
  // The new description is longer, so the file size differs even if both writes get the same time
  // stamp.
  auto fourth = LoadCatalogSnapshot(file(), list());
  EXPECT_EQ(fourth.rescanned, std::vector<std::string>{"local"});
  EXPECT_EQ(fourth.entries[0].Version, "1.1");

  // A bucket gone from the list is gone from the result.
  auto fifth = LoadCatalogSnapshot(file(), {{"main", buckets() / "main"}});
  // Leaving a bucket out does not change the state of the other, so main is still taken from the
  // file.
  EXPECT_TRUE(fifth.rescanned.empty());
  EXPECT_EQ(names(fifth.entries), (std::vector<std::string>{"main/git", "main/jq"}));
}

TEST_F(SnapshotTest, DamagedFilesAreRescanned) {
  auto good = LoadCatalogSnapshot(file(), list());
  std::string bytes = zarn::testing::ReadFile(file());
  // The damaged forms are an empty file, four bytes alone, the first half, a changed beginning,
  // and the first eight bytes followed by 40 bytes of 0xff.
  for (std::string damaged : {std::string(), std::string("ZSIX"), bytes.substr(0, bytes.size() / 2),
                              std::string("XXXX") + bytes.substr(4), bytes.substr(0, 8) + std::string(40, '\xff')}) {
    // Written anew each round, because the load in the round before replaced the damaged file with
    // a good one.
    WriteFile(file(), damaged);
    auto got = LoadCatalogSnapshot(file(), list());
    // Damage costs a scan of both buckets, but the entries come out as before.
    EXPECT_EQ(got.rescanned.size(), 2u);
    EXPECT_EQ(got.entries, good.entries);
  }
}

// The search straight over the file's bytes answers exactly as the index
// does, and declines whenever the file is not current.
TEST_F(SnapshotTest, SearchOverTheFileMatchesTheIndex) {
  WriteFile(buckets() / "local/Git-Extras.json", ManifestJSON("1", "More GIT commands"));
  EXPECT_FALSE(SearchCatalogSnapshot(file(), list(), "git", {}, {}));  // no file yet
  auto snap = LoadCatalogSnapshot(file(), list());
  Index idx;
  // Filled from the snapshot's own entries, so both searches see the same list in the same order.
  idx.Replace(snap.entries, snap.loaded);
  struct Case {
    // The rows vary letter case, surrounding blanks, the bucket filter and the hidden set. For a
    // blank query the file search must answer with an empty list, not decline.
    const char* query;
    std::vector<std::string> only;
    HiddenSet hidden;
  } cases[] = {
      {"GIT", {}, {}},
      {"  tool ", {}, {}},
      {"git", {"main"}, {}},
      {"git", {}, {"local/git-extras"}},
      {"", {}, {}},
      {"nothing at all", {}, {}},
  };
  for (const auto& c : cases) {
    auto fast = SearchCatalogSnapshot(file(), list(), c.query, c.only, c.hidden);
    // Having no value means the search declined, so the test stops before *fast is read.
    ASSERT_TRUE(fast) << c.query;
    EXPECT_EQ(names(*fast), names(idx.Search(c.query, c.only, c.hidden))) << c.query;
  }
  // A fixed answer, so the rows above cannot agree merely because both searches find nothing.
  EXPECT_EQ(names(*SearchCatalogSnapshot(file(), list(), "GIT", {}, {})),
            (std::vector<std::string>{"local/Git-Extras", "main/git"}));

  EXPECT_FALSE(SearchCatalogSnapshot(file(), {{"main", buckets() / "main"}}, "git", {}, {}));  // other buckets
  remote_->Commit({{"bucket/jq.json", ManifestJSON("1")}});
  // The commit alone changes the remote. The pull moves the clone's HEAD, which makes the snapshot
  // out of date.
  testing::Git(buckets() / "main", {"pull", "-q", "--ff-only"});
  EXPECT_FALSE(SearchCatalogSnapshot(file(), list(), "git", {}, {}));  // moved on
  // Loading rewrites the file for the new commit, after which the direct search answers again.
  LoadCatalogSnapshot(file(), list());
  EXPECT_TRUE(SearchCatalogSnapshot(file(), list(), "git", {}, {}));
}

TEST_F(SnapshotTest, StateKeyFollowsHeadWithoutRunningGit) {
  fs::path clone = buckets() / "main";
  std::string head = testing::Git(clone, {"rev-parse", "HEAD"});
  EXPECT_EQ(BucketStateKey(clone, "main"), "git:" + head);
  testing::Git(clone, {"pack-refs", "--all"});  // the branch now lives in packed-refs only
  // Makes sure that the loose ref file is gone; otherwise the next check would not show that
  // packed-refs is read.
  ASSERT_FALSE(fs::exists(clone / ".git/refs/heads/main"));
  EXPECT_EQ(BucketStateKey(clone, "main"), "git:" + head);
  // Detached, HEAD holds the commit id itself instead of naming a branch. The key must stay the
  // same, as the commit has not changed.
  testing::Git(clone, {"checkout", "-q", "--detach"});
  EXPECT_EQ(BucketStateKey(clone, "main"), "git:" + head);

  std::string before = BucketStateKey(buckets() / "local", "local");
  // A folder that is not a clone gets a digest of its manifest files, marked by a different
  // prefix.
  EXPECT_TRUE(StartsWith(before, "tree:"));
  WriteFile(buckets() / "local/other.json", ManifestJSON("1"));
  // One more manifest is enough to change the digest.
  EXPECT_NE(BucketStateKey(buckets() / "local", "local"), before);
}

// The index's own parse against the full one: the same texts fail, and the
// fields an entry holds agree, on the example bucket and on texts made to
// trip a parse that skips what it does not keep.
TEST(ParseForIndex, AgreesWithTheFullParse) {
  // The members a usable manifest needs, without the braces. Each row adds its own member to
  // these, so the outcome depends on what was added.
  const std::string ok = R"("version": "1.0", "url": "https://x.invalid/a.zip", "hash": "aa")";
  struct Case {
    std::string text;
    // No value means that the text must be refused, while an empty string means that it parses and
    // has no description.
    std::optional<std::string> desc;  // when the text parses: its description
  };
  const Case cases[] = {
      {"{" + ok + R"(, "description": "say \"hi\" \\ back\nline \/ \t"})", "say \"hi\" \\ back\nline / \t"},
      {"{" + ok + R"(, "description": "caf\u00e9 \ud83d\ude00 \u0000end"})",
       std::string("caf\xc3\xa9 \xf0\x9f\x98\x80 ") + '\0' + "end"},
      {"{" + ok + R"(, "description": ["two", "parts"]})", "two parts"},
      // The same names deeper down are not the manifest's.
      {R"({"architecture": {"64bit": {"version": "9", "description": "inner", "url": "u", "hash": "h"}},
          "notes": {"description": "no", "version": "8"}, "autoupdate": {"description": "no"},
          "version": "1", "description": "outer"})", "outer"},
      // Later duplicates win, skipped members among them.
      {"{" + ok + R"(, "description": "first", "notes": "x", "description": "second", "version": "2"})", "second"},
      {"{" + ok + R"(, "autoupdate": {"url": "u"}, "autoupdate": null})", ""},
      {"{" + ok + R"(, "autoupdate": null, "autoupdate": []})", std::nullopt},
      {"{" + ok + R"(, "bin": {"a": [1, {"b": null}, 2.5e3]}, "checkver": [[], {}], "license": 7})", ""},
      {"{" + ok + R"(, "homepage": "https://h.invalid/", "deprecated": true})", ""},
      {"{" + ok + R"(, "deprecated": "  "})", ""},
      {"{" + ok + R"(, "deprecated": {"by": "other"}})", ""},
      {"{" + ok + R"(, "deprecated": false})", ""},
      // Broken JSON, also inside members that are not kept.
      {"{" + ok + R"(, "notes": "bad \q escape"})", std::nullopt},
      {"{" + ok + R"(, "autoupdate": {"a": [1,]}})", std::nullopt},
      {"{" + ok + R"(, "checkver": "unterminated})", std::nullopt},
      {"{" + ok + "} trailing", std::nullopt},
      {"{" + ok + ", /* comment */ \"bin\": 1}", std::nullopt},
      {"", std::nullopt},
      // Valid JSON that is not a usable manifest.
      {R"([{"version": "1"}])", std::nullopt},
      {R"("text")", std::nullopt},
      {"null", std::nullopt},
      {"{" + ok + R"(, "version": 1})", std::nullopt},
      {"{" + ok + R"(, "autoupdate": "x"})", std::nullopt},
      {"{" + ok + R"(, "depends": 5})", std::nullopt},
      {R"({"url": "u", "hash": "h"})", std::nullopt},
      {R"({"version": "1", "url": "u"})", std::nullopt},
      {R"({"version": "1", "architecture": {"64bit": {"url": "u", "hash": "h"}}})", ""},
  };
  // Runs both parsers on one text and returns the index's result, so callers can check it further.
  auto agree = [](const std::string& text, const std::string& what) {
    SCOPED_TRACE(what);
    auto full = manifest::Parse(text);
    auto fast = ParseForIndex(text);
    EXPECT_EQ(static_cast<bool>(fast), static_cast<bool>(full)) << (full ? "" : full.error().Message());
    // After a failure there are no fields to compare; the check above has already reported a
    // disagreement.
    if (!full || !fast) return fast;
    EXPECT_EQ(fast->Description, full->Description);
    EXPECT_EQ(fast->Version, full->Version);
    EXPECT_EQ(fast->Homepage, full->Homepage);
    EXPECT_EQ(fast->IsDeprecatedMarked(), full->IsDeprecatedMarked());
    return fast;
  };
  for (const auto& c : cases) {
    auto fast = agree(c.text, c.text);
    // Agreement alone would pass if both parsers were wrong in the same way, so the table also
    // fixes the outcome.
    EXPECT_EQ(static_cast<bool>(fast), c.desc.has_value()) << c.text;
    if (fast && c.desc) EXPECT_EQ(fast->Description, *c.desc) << c.text;
  }
  size_t parsed = 0;
  for (const auto& e : fs::directory_iterator(fs::path(ZARN_EXAMPLES_DIR) / "bucket")) {
    auto text = zarn::testing::ReadFile(e.path());
    if (agree(text, e.path().string())) ++parsed;
  }
  // Guards against an examples folder where nothing parses, in which case the loop would have
  // compared no fields.
  EXPECT_GT(parsed, 0u);
}

}  // namespace
}  // namespace zarn::runtime
