// The user environment in HKEY_CURRENT_USER\Environment. The store in the
// root stays the record of which package set what; the registry holds the
// values Windows hands to every new process. A change is planned against
// the registry (reading what is there), the store is written, and then the
// registry is changed and running programs are told.

#include <algorithm>
#include <optional>
#include <set>

#include "core/base/strings.hpp"
#include "core/envset/envset_internal.hpp"
#include "core/platform/win_util.hpp"

namespace zarn::envset::detail {
namespace {

using platform::detail::Narrow;
using platform::detail::Widen;

std::string& environmentKey() {
  static std::string key = "Environment";
  return key;
}

class RegKey {
 public:
  RegKey() = default;
  ~RegKey() {
    if (h_) ::RegCloseKey(h_);
  }
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  HKEY* Out() { return &h_; }
  HKEY Get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

Error regError(std::string_view op, LSTATUS code) {
  wchar_t* buf = nullptr;
  DWORD n =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n && buf ? Trim(Narrow(std::wstring_view(buf, n))) : std::string();
  if (buf) ::LocalFree(buf);
  while (!text.empty() && text.back() == '.') text.pop_back();
  if (text.empty()) text = "error " + std::to_string(code);
  return Error(std::string(op) + ": " + text, platform::detail::KindOf(static_cast<DWORD>(code)));
}

Status openEnvironment(RegKey& key) {
  LSTATUS rc = ::RegCreateKeyExW(HKEY_CURRENT_USER, Widen(environmentKey()).c_str(), 0, nullptr, 0,
                                 KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, key.Out(), nullptr);
  if (rc != ERROR_SUCCESS) return Fail(regError("open user Environment key", rc));
  return {};
}

struct RegValue {
  DWORD type = REG_SZ;
  std::string data;
};

// The value as stored: REG_EXPAND_SZ data comes back with its %NAME%
// references unexpanded. Missing: nullopt.
Result<std::optional<RegValue>> readValue(HKEY key, std::string_view name) {
  std::wstring wname = Widen(name);
  for (;;) {
    DWORD type = 0, bytes = 0;
    LSTATUS rc = ::RegQueryValueExW(key, wname.c_str(), nullptr, &type, nullptr, &bytes);
    if (rc == ERROR_FILE_NOT_FOUND) return std::optional<RegValue>{};
    if (rc != ERROR_SUCCESS) return Fail(regError("read user env " + std::string(name), rc));
    std::wstring buf(bytes / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    rc = ::RegQueryValueExW(key, wname.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got);
    if (rc == ERROR_MORE_DATA) continue;  // grew in between
    if (rc == ERROR_FILE_NOT_FOUND) return std::optional<RegValue>{};
    if (rc != ERROR_SUCCESS) return Fail(regError("read user env " + std::string(name), rc));
    buf.resize(got / sizeof(wchar_t));
    while (!buf.empty() && buf.back() == L'\0') buf.pop_back();
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
      return Fail("read user env " + std::string(name) + ": not a string value");
    }
    return std::optional<RegValue>{RegValue{type, Narrow(buf)}};
  }
}

Status writeValue(HKEY key, std::string_view name, const RegValue& v) {
  std::wstring data = Widen(v.data);
  LSTATUS rc = ::RegSetValueExW(key, Widen(name).c_str(), 0, v.type, reinterpret_cast<const BYTE*>(data.c_str()),
                                static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS) return Fail(regError("set user env " + std::string(name), rc));
  return {};
}

Status deleteValue(HKEY key, std::string_view name) {
  LSTATUS rc = ::RegDeleteValueW(key, Widen(name).c_str());
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
    return Fail(regError("remove user env " + std::string(name), rc));
  }
  return {};
}

// PATH entries are compared as Windows compares folders: letter case and a
// trailing separator do not matter.
std::string pathKey(std::string_view dir) {
  std::string s = ToLower(dir);
  while (s.size() > 1 && (s.back() == '\\' || s.back() == '/')) s.pop_back();
  return s;
}

std::vector<std::string> splitPath(std::string_view value) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= value.size()) {
    size_t semi = value.find(';', start);
    if (semi == std::string_view::npos) semi = value.size();
    out.emplace_back(value.substr(start, semi - start));
    start = semi + 1;
  }
  if (out.size() == 1 && out[0].empty()) out.clear();
  return out;
}

std::vector<std::string> unionDirs(const Store& store) {
  std::vector<std::string> dirs;
  std::set<std::string> seen;
  for (const auto& add : store.Paths) {
    for (const auto& d : add.Dirs) {
      if (seen.insert(pathKey(d)).second) dirs.push_back(d);
    }
  }
  return dirs;
}

bool containsDir(const std::vector<std::string>& dirs, std::string_view dir) {
  std::string k = pathKey(dir);
  return std::any_of(dirs.begin(), dirs.end(), [&](const std::string& d) { return pathKey(d) == k; });
}

const Variable* findVar(const Store& store, std::string_view name) {
  for (const auto& v : store.Vars) {
    if (EqualFold(v.Name, name)) return &v;
  }
  return nullptr;
}

struct Plan {
  struct Set {
    std::string name;
    RegValue value;
    // Putting back a replaced value: only while the registry still holds
    // what the leaving owner wrote; one the user changed since is theirs.
    std::optional<std::string> onlyOver;
  };
  std::vector<Set> sets;
  // Values removed only while they still hold what zarn wrote: one the user
  // changed since is theirs now.
  std::vector<std::pair<std::string, std::string>> deletes;
  std::optional<RegValue> path;  // the new PATH value
  bool deletePath = false;
};

void broadcastChange() {
  // Running programs (Explorer above all) read the environment again only
  // when told; a hung window may not stall the install.
  DWORD_PTR result = 0;
  ::SendMessageTimeoutW(HWND_BROADCAST, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"Environment"),
                        SMTO_ABORTIFHUNG, 5000, &result);
}

Status apply(const Plan& plan) {
  RegKey key;
  if (auto st = openEnvironment(key); !st) return st;
  bool changed = false;
  for (const auto& s : plan.sets) {
    if (s.onlyOver) {
      auto now = readValue(key.Get(), s.name);
      if (!now) return Fail(now.error());
      if (!*now || (*now)->data != *s.onlyOver) continue;
    }
    if (auto st = writeValue(key.Get(), s.name, s.value); !st) return st;
    changed = true;
  }
  for (const auto& [name, wrote] : plan.deletes) {
    auto now = readValue(key.Get(), name);
    if (!now) return Fail(now.error());
    if (!*now || (*now)->data != wrote) continue;
    if (auto st = deleteValue(key.Get(), name); !st) return st;
    changed = true;
  }
  if (plan.path) {
    if (auto st = writeValue(key.Get(), "Path", *plan.path); !st) return st;
    changed = true;
  } else if (plan.deletePath) {
    if (auto st = deleteValue(key.Get(), "Path"); !st) return st;
    changed = true;
  }
  if (changed) broadcastChange();
  return {};
}

// The PATH part of a plan. Folders a package adds go in front, in order;
// a folder already on the user's PATH is not added again and is dropped
// from the package's additions, so removing the package leaves it.
Status planPath(HKEY key, const Store& before, Store& after, Plan& plan) {
  auto old_union = unionDirs(before);
  std::vector<std::string> added;
  for (const auto& d : unionDirs(after)) {
    if (!containsDir(old_union, d)) added.push_back(d);
  }
  std::vector<std::string> removed;
  auto new_union = unionDirs(after);
  for (const auto& d : old_union) {
    if (!containsDir(new_union, d)) removed.push_back(d);
  }
  if (added.empty() && removed.empty()) return {};
  auto current = readValue(key, "Path");
  if (!current) return Fail(current.error());
  std::vector<std::string> entries = *current ? splitPath((*current)->data) : std::vector<std::string>{};
  std::vector<std::string> front;
  for (const auto& d : added) {
    if (!containsDir(entries, d)) {
      front.push_back(d);
      continue;
    }
    for (auto& p : after.Paths) {
      std::erase_if(p.Dirs, [&](const std::string& x) { return pathKey(x) == pathKey(d); });
    }
  }
  std::erase_if(after.Paths, [](const PathAddition& p) { return p.Dirs.empty(); });
  bool dropped = false;
  for (const auto& d : removed) {
    auto it = std::find_if(entries.begin(), entries.end(), [&](const std::string& e) { return pathKey(e) == pathKey(d); });
    if (it != entries.end()) {
      entries.erase(it);
      dropped = true;
    }
  }
  if (front.empty() && !dropped) return {};
  entries.insert(entries.begin(), front.begin(), front.end());
  if (entries.empty()) {
    plan.deletePath = current->has_value();
    return {};
  }
  // The value keeps its type; it becomes expandable only when a folder of
  // ours refers to another variable, which a plain value would not expand.
  DWORD type = *current ? (*current)->type : REG_SZ;
  if (std::any_of(front.begin(), front.end(), [](const std::string& d) { return d.find('%') != std::string::npos; })) {
    type = REG_EXPAND_SZ;
  }
  plan.path = RegValue{type, Join(entries, ";")};
  return {};
}

}  // namespace

void SetEnvironmentKeyForTests(std::string subkey) { environmentKey() = std::move(subkey); }

Result<std::function<Status()>> PlanPublish(const layout::RootLayout&, const Store& before, Store& after) {
  RegKey key;
  if (auto st = openEnvironment(key); !st) return Fail(st.error());
  Plan plan;
  for (auto& v : after.Vars) {
    const Variable* old = findVar(before, v.Name);
    if (old && *old == v) continue;
    auto current = readValue(key.Get(), v.Name);
    if (!current) return Fail(current.error());
    // A value zarn did not write is the user's: it goes beneath the
    // package's and comes back when the package removes the variable.
    if (!old && *current) {
      v.Replaced.insert(v.Replaced.begin(),
                        ReplacedValue{(*current)->data, "", (*current)->type == REG_EXPAND_SZ});
    }
    // A value the user made expandable stays so while it still refers to
    // another variable.
    if (!v.Expandable && *current && (*current)->type == REG_EXPAND_SZ && v.Value.find('%') != std::string::npos) {
      v.Expandable = true;
    }
    Plan::Set set{v.Name, RegValue{DWORD(v.Expandable ? REG_EXPAND_SZ : REG_SZ), v.Value}, std::nullopt};
    if (old && old->Owner != v.Owner && old->Replaced.size() > v.Replaced.size()) set.onlyOver = old->Value;
    plan.sets.push_back(std::move(set));
  }
  for (const auto& v : before.Vars) {
    if (!findVar(after, v.Name)) plan.deletes.emplace_back(v.Name, v.Value);
  }
  // The user's own values live in the registry alone: one put back leaves
  // the record of what packages set.
  std::erase_if(after.Vars, [&](const Variable& v) {
    const Variable* old = findVar(before, v.Name);
    return v.Owner.empty() && old && !old->Owner.empty();
  });
  if (auto st = planPath(key.Get(), before, after, plan); !st) return Fail(st.error());
  return std::function<Status()>([plan = std::move(plan)] { return apply(plan); });
}

}  // namespace zarn::envset::detail
