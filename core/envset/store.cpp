// The env.json document and its lock-guarded read-modify-write.

#include <system_error>

#include "core/base/json.hpp"
#include "core/base/strings.hpp"
#include "core/envset/envset_internal.hpp"
#include "core/platform/platform.hpp"

namespace zarn::envset::detail {

bool SameName(std::string_view a, std::string_view b) {
#ifdef _WIN32
  return EqualFold(a, b);
#else
  return a == b;
#endif
}

Variable* Store::Find(std::string_view name) {
  for (auto& v : Vars) {
    if (SameName(v.Name, name)) return &v;
  }
  return nullptr;
}

void Store::Set(Variable want) {
  Variable* v = Find(want.Name);
  if (!v) {
    Vars.push_back(std::move(want));
    return;
  }
  want.Replaced = std::move(v->Replaced);
  if (v->Owner != want.Owner) want.Replaced.push_back({std::move(v->Value), std::move(v->Owner), v->Expandable});
  *v = std::move(want);
}

Result<Store> ParseStore(std::string_view text) {
  auto doc = ParseJson(text);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail("not a JSON object");
  Store store;
  if (auto it = doc->find("variables"); it != doc->end() && it->is_array()) {
    for (const auto& v : *it) {
      if (!v.is_object()) continue;
      Variable var{JsonString(v, "name"), JsonString(v, "value"), JsonString(v, "owner"), JsonBool(v, "expandable")};
      if (auto r = v.find("replaced"); r != v.end() && r->is_array()) {
        for (const auto& old : *r) {
          if (!old.is_object()) continue;
          var.Replaced.push_back({JsonString(old, "value"), JsonString(old, "owner"), JsonBool(old, "expandable")});
        }
      }
      // A hand-edited entry with a name the environment refuses would break
      // the generated script; it is dropped rather than written.
      if (!ValidateName(var.Name) || store.Find(var.Name)) continue;
      store.Vars.push_back(std::move(var));
    }
  }
  if (auto it = doc->find("path"); it != doc->end() && it->is_array()) {
    for (const auto& p : *it) {
      if (!p.is_object() || !p.contains("dirs") || !p["dirs"].is_array()) continue;
      PathAddition add{JsonString(p, "owner"), {}};
      for (const auto& d : p["dirs"]) {
        if (d.is_string()) add.Dirs.push_back(d.get<std::string>());
      }
      store.Paths.push_back(std::move(add));
    }
  }
  return store;
}

std::string StoreToText(const Store& store) {
  Json vars = Json::array();
  for (const auto& v : store.Vars) {
    Json e = {{"name", v.Name}, {"value", v.Value}, {"owner", v.Owner}};
    if (v.Expandable) e["expandable"] = true;
    if (!v.Replaced.empty()) {
      Json replaced = Json::array();
      for (const auto& old : v.Replaced) {
        Json o = {{"value", old.Value}, {"owner", old.Owner}};
        if (old.Expandable) o["expandable"] = true;
        replaced.push_back(std::move(o));
      }
      e["replaced"] = std::move(replaced);
    }
    vars.push_back(std::move(e));
  }
  Json paths = Json::array();
  for (const auto& p : store.Paths) paths.push_back(Json{{"owner", p.Owner}, {"dirs", p.Dirs}});
  return DumpJson(Json{{"variables", std::move(vars)}, {"path", std::move(paths)}}) + "\n";
}

Result<Store> Load(const layout::RootLayout& root) {
  auto text = platform::ReadFile(root.EnvStore());
  if (!text) {
    if (text.error().Is(ErrorKind::NotExist)) return Store{};
    return FailWrap("read user environment", text.error());
  }
  auto store = ParseStore(*text);
  if (!store) return FailWrap("read user environment " + root.EnvStore().string(), store.error());
  return store;
}

Status Mutate(const layout::RootLayout& root, bool create, const std::function<Result<bool>(Store&)>& change) {
  std::error_code ec;
  if (!fs::is_directory(root.Root(), ec)) {
    if (!create) return {};
    fs::create_directories(root.Root(), ec);
    if (ec) return Fail(Error::FromErrno("create " + root.Root().string(), ec.value()));
  }
  // Installs in other zarn processes change the same store: each change is
  // read, edited and written while holding the lock file, so none is lost.
  auto lock = platform::FileLock::Acquire(root.EnvStoreLock(), platform::FileLock::Mode::Exclusive);
  if (!lock) return FailWrap("lock user environment", lock.error());
  auto store = Load(root);
  if (!store) return Fail(store.error());
  const Store before = *store;
  auto changed = change(*store);
  if (!changed) return Fail(changed.error());
  if (!*changed) return {};
  auto publish = PlanPublish(root, before, *store);
  if (!publish) return Fail(publish.error());
  // The record first: a system change that then fails leaves an owner whose
  // value does not match, which removal leaves alone; the other way round a
  // value would have no owner and stay forever.
  if (auto st = platform::AtomicWriteFile(root.EnvStore(), StoreToText(*store)); !st) {
    return FailWrap("write user environment", st.error());
  }
  return (*publish)();
}

}  // namespace zarn::envset::detail
