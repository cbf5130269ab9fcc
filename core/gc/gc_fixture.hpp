#pragma once
// A real root for cleanup tests: a store with its shard folders, the SQLite
// cache index, and installed versions under <apps>/<name>/<version> with a
// `current` link, their files hard-linked from the store or copied.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/apps/apps.hpp"
#include "core/cache/index.hpp"
#include "core/gc/gc.hpp"
#include "core/progress/event.hpp"
#include "core/store/store.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::gc {

struct Event {
  std::string phase, key;
  Json args;
  int pct = 0;
  std::string message;
};

// A context whose reporter appends every step to `events`.
inline Context Recording(std::vector<Event>& events) {
  return Context::Background().WithReporter(
      std::make_shared<progress::CallbackReporter>([&events](const progress::ProgressEvent& ev) {
        events.push_back({ev.Phase, ev.MessageKey, ev.MessageArgs, static_cast<int>(ev.Percentage), ev.Message});
      }));
}

struct GcRoot : ::testing::Test {
  zarn::testing::TempDir tmp;
  fs::path root = tmp / "root";
  layout::RootLayout layout{root};
  fs::path apps = layout.Apps();
  store::Store st{layout.Store()};
  std::unique_ptr<cache::Index> idx;

  void SetUp() override {
    ASSERT_TRUE(store::NewStore(st.Path()));
    ASSERT_TRUE(st.Prereqs());
    auto i = cache::NewIndex(layout);
    ASSERT_TRUE(i) << i.error().Message();
    idx = std::move(*i);
  }

  std::string Put(std::string_view content) {
    auto k = st.Write(store::BytesReader(content));
    EXPECT_TRUE(k) << k.error().Message();
    return k ? *k : std::string();
  }
  static std::string KeyOf(std::string_view content) {
    return store::Store::HashReader(store::BytesReader(content)).value();
  }
  // A file of an installed version, hard-linked from the store.
  void Link(const std::string& key, const std::string& pkg, const std::string& version, const std::string& rel) {
    auto r = st.Link(key, apps / pkg / version / rel);
    ASSERT_TRUE(r) << r.error().Message();
  }
  // A file of an installed version that is a copy, not a link.
  void Copy(std::string_view content, const std::string& pkg, const std::string& version, const std::string& rel) {
    zarn::testing::WriteFile(apps / pkg / version / rel, content);
  }
  void Activate(const std::string& pkg, const std::string& version) {
    auto r = apps::LinkCurrent(apps / pkg, version);
    ASSERT_TRUE(r) << r.error().Message();
  }
  void Record(const std::string& pkg, const cache::FileMap& files) {
    ASSERT_TRUE(idx->Add(pkg, "1.0", files, 1));
  }
  // Every file below the store, relative, with forward slashes.
  std::set<std::string> StoreFiles() const {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(st.Path()); it != fs::recursive_directory_iterator(); ++it) {
      if (!it->is_directory()) out.insert(it->path().lexically_relative(st.Path()).generic_string());
    }
    return out;
  }
  // The relative object file of a key.
  static std::string Obj(const std::string& key) { return key.substr(0, 2) + "/" + key.substr(2); }

  Context Recorder(std::vector<Event>& events) { return Recording(events); }
};

}  // namespace zarn::gc
