// The invariant checker on hand-made roots: a sound one passes, and each
// kind of damage a killed program can leave is named.
#include "tests/reliability/invariants.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/apps/apps.hpp"
#include "core/cache/index.hpp"
#include "core/crypto/crypto.hpp"
#include "core/shim/shim.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::reliability {
namespace {

namespace fs = std::filesystem;
using testing::WriteFile;

// Builds a small sound root in a temporary folder before each test, together with the digests
// CheckRoot should hold it to. Tests then damage the root and look for the resulting message.
struct Invariants : ::testing::Test {
  testing::TempDir tmp;
  // Initialized from tmp, so it must stay declared after it.
  fs::path root = tmp / ".zarn";
  Expectations expect;

  // foo 1.0 with two files, active, one shim; one store object.
  void SetUp() override {
    fs::path v = root / "apps/foo/1.0";
    WriteFile(v / "bin/foo.sh", "#!/bin/sh\n");
    WriteFile(v / "lib/a.txt", "a");
    // The checker examines a version that is not current only if it has an install record, and the
    // record also keeps the folder from counting as empty.
    ASSERT_TRUE(apps::SaveInstallRecord(v, "main", Json{{"version", "1.0"}}));
    ASSERT_TRUE(apps::LinkCurrent(root / "apps/foo", "1.0"));
    expect.versions["foo@1.0"] = {{"bin/foo.sh", crypto::Sha256Hex("#!/bin/sh\n")},
                                  {"lib/a.txt", crypto::Sha256Hex("a")}};
    // No 0.9 folder exists yet, and that is no violation: expectations are consulted only for
    // versions found on disk, in the index or through current. The inactive-version case below
    // relies on this entry.
    expect.versions["foo@0.9"] = expect.versions["foo@1.0"];
    // A store object's name is its SHA-256 split in two: the first two hex digits name the folder,
    // the rest the file. The checker joins them again and compares the result with the content's
    // hash.
    std::string key = crypto::Sha256Hex("object");
    WriteFile(root / "store" / key.substr(0, 2) / key.substr(2), "object");
    WriteFile(root / "store" / ".tmp-123", "half-written");  // a writer's temporary file is not an object
    // The command goes through current, so the shim's target exists only while the link leads to a
    // version holding bin/foo.sh.
    shim::Config cfg{.name = "foo", .command = (root / "apps/foo/current/bin/foo.sh").string()};
    cfg.path = cfg.command;
    WriteFile(root / "shims-meta/foo.json", *shim::EncodeConfig(cfg));
    WriteFile(root / "shims/foo", "stub");
  }
};

TEST_F(Invariants, SoundRootPasses) {
  EXPECT_TRUE(CheckRoot(root, expect).empty());
  EXPECT_TRUE(CheckRoot(tmp / "no-root").empty());
}

TEST_F(Invariants, EachKindOfDamageIsNamed) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> damage;
    // Only a substring of the joined output, because one damage may cause several violations:
    // removing bin/foo.sh breaks both the active version and the shim.
    const char* says;
  };
  const Case cases[] = {
      {"a file of the active version is gone", [](const fs::path& r) { fs::remove(r / "apps/foo/1.0/lib/a.txt"); },
       "current points at foo@1.0, which is incomplete: lib/a.txt missing"},
      {"a file holds other content", [](const fs::path& r) { WriteFile(r / "apps/foo/1.0/lib/a.txt", "b"); },
       "lib/a.txt has other content"},
      {"the active version is being written",
       [](const fs::path& r) { ASSERT_TRUE(apps::MarkVersionIncomplete(r / "apps/foo/1.0")); },
       "which is incomplete: folder marked incomplete"},
      {"current leads nowhere", [](const fs::path& r) { fs::remove_all(r / "apps/foo/1.0"); },
       "current points at foo@1.0, which is incomplete: folder missing"},
      {"an inactive version with install.json lacks files",
       [](const fs::path& r) {
         // The folder ends up holding install.json alone. Expected files are checked in path order
         // and the first failure is returned, so bin/foo.sh is named and lib/a.txt is not.
         fs::create_directories(r / "apps/foo/0.9");
         ASSERT_TRUE(apps::SaveInstallRecord(r / "apps/foo/0.9", "main", Json{{"version", "0.9"}}));
       },
       "foo@0.9: has install.json but is incomplete: bin/foo.sh missing"},
      {"a store object's content does not match its name",
       [](const fs::path& r) {
         std::string key = crypto::Sha256Hex("object");
         WriteFile(r / "store" / key.substr(0, 2) / key.substr(2), "objec");
       },
       "content hashes to"},
      {"a shim's target is gone", [](const fs::path& r) { fs::remove(r / "apps/foo/1.0/bin/foo.sh"); },
       "shim foo: target"},
      {"a shim without configuration", [](const fs::path& r) { WriteFile(r / "shims/bar", "stub"); },
       "shim bar: no configuration"},
      {"a shim configuration that does not parse", [](const fs::path& r) { WriteFile(r / "shims-meta/foo.json", "{"); },
       "shim foo: configuration does not parse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir copy;
    // A fresh copy for each case keeps one damage from showing up in the next.
    fs::copy(root, copy / ".zarn", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::path r = copy / ".zarn";
    // The copied link still names the original folder: point it at the copy.
    ASSERT_TRUE(apps::LinkCurrent(r / "apps/foo", "1.0"));
    // The configuration holds an absolute path as well. Left alone, it would find its target in
    // the undamaged original, and the missing-target case would report nothing for the shim.
    shim::Config cfg{.name = "foo", .command = (r / "apps/foo/current/bin/foo.sh").string()};
    cfg.path = cfg.command;
    WriteFile(r / "shims-meta/foo.json", *shim::EncodeConfig(cfg));
    // Proves the copy sound first, so whatever is found afterwards comes from the damage.
    ASSERT_TRUE(CheckRoot(r, expect).empty());
    c.damage(r);
    auto found = CheckRoot(r, expect);
    std::string all;
    for (const auto& v : found) all += v + "\n";
    EXPECT_NE(all.find(c.says), std::string::npos) << all;
  }
}

// Without the test's own expectations the checker holds the version against
// the file map the install recorded in the cache index.
TEST_F(Invariants, RecordedFileMapIsHeldAgainstTheDisk) {
  {
    auto idx = cache::NewIndex(layout::RootLayout(root));
    ASSERT_TRUE(idx) << idx.error().Message();
    // The checker uses this file map only when its version equals the one being checked, here 1.0.
    // Files the map does not list, such as bin/foo.sh, are not compared.
    ASSERT_TRUE((*idx)->Add("foo", "1.0", {{crypto::Sha256Hex("a"), "lib/a.txt"}}, 1));
    ASSERT_TRUE((*idx)->AddInstalled("foo", "1.0", (root / "apps/foo/1.0").string(), 1));
  }
  Expectations none;
  auto all = [&] {
    std::string out;
    for (const auto& v : CheckRoot(root, none)) out += v + "\n";
    return out;
  };
  // The object the record names is gone from the store: a reinstall could
  // not relink it.
  EXPECT_NE(all().find("foo@1.0: store object " + crypto::Sha256Hex("a") + " of lib/a.txt is gone"), std::string::npos);
  std::string key = crypto::Sha256Hex("a");
  WriteFile(root / "store" / key.substr(0, 2) / key.substr(2), "a");
  // With the object stored, the row, the map and the disk agree, so the earlier violation was the
  // only one.
  EXPECT_EQ(all(), "");
  // The store object still matches its name; only the installed file now differs from the recorded
  // key.
  WriteFile(root / "apps/foo/1.0/lib/a.txt", "changed");
  EXPECT_NE(all().find("foo@1.0: recorded as installed but incomplete: lib/a.txt differs from its recorded content"),
            std::string::npos)
      << all();
}

}  // namespace
}  // namespace zarn::reliability
