#pragma once
// Shared pieces of the cache module's tests: a temporary root with an open
// index and store, raw SQL access for inspection and for planting rows.

#include <gtest/gtest.h>

#include "core/cache/index.hpp"
#include "core/cache/sqlite.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::cache::testing {

using zarn::testing::ReadFile;
using zarn::testing::TempDir;
using zarn::testing::WriteFile;

struct IndexFixture : ::testing::Test {
  TempDir tmp;
  fs::path root = tmp / "root";
  layout::RootLayout layout{root};
  std::unique_ptr<Index> idx;
  std::optional<store::Store> st;

  void SetUp() override {
    auto s = store::NewStore(layout.Store());
    ASSERT_TRUE(s);
    st = *s;
    ASSERT_TRUE(st->Prereqs());
    reopen();
  }
  void reopen() {
    idx.reset();
    auto i = NewIndex(layout);
    ASSERT_TRUE(i) << i.error().Message();
    idx = std::move(*i);
  }
  // A second connection for raw inspection and planting rows.
  detail::Sqlite raw() {
    auto db = detail::Sqlite::Open(layout.CacheIndexDB());
    EXPECT_TRUE(db);
    (void)db->Exec("PRAGMA busy_timeout = 30000");
    return std::move(*db);
  }
  int64_t count(const std::string& sql) {
    auto db = raw();
    auto q = db.Prepare(sql);
    EXPECT_TRUE(q) << sql;
    auto r = q->Step();
    EXPECT_TRUE(r && *r);
    return q->Int(0);
  }
  // A version folder with files: <apps>/<name>/<version>/<rel> = content.
  fs::path layVersion(const std::string& name, const std::string& version,
                      std::initializer_list<std::pair<std::string, std::string>> files) {
    fs::path dir = layout.Apps() / name / version;
    fs::create_directories(dir);
    for (const auto& [rel, content] : files) {
      fs::create_directories((dir / rel).parent_path());
      WriteFile(dir / rel, content);
    }
    return dir;
  }
  // Where a migrated legacy index is moved aside.
  fs::path legacyBak() const { return fs::path(layout.LegacyCacheIndex().string() + ".bak"); }
  std::string keyOf(std::string_view content) { return *store::Store::HashReader(store::BytesReader(content)); }
};

}  // namespace zarn::cache::testing
