// launch-index.json: the kinds the user chose and the entries they hid.
#include <algorithm>

#include "core/base/strings.hpp"
#include "core/engine/internal/launch/launch.hpp"

namespace zarn::launch {
namespace {

// Matches the exact lower-case words only, so an entry stored as "GUI" counts as unknown and
// Dedupe drops it.
bool storedKind(std::string_view k) { return k == kGui || k == kConsole || k == kSkip; }

int rank(std::string_view kind) { return kind == kSkip ? 0 : 1; }

}  // namespace

std::string NormalizeRelPath(std::string_view rel) {
  // Backslashes are turned before the prefix is stripped, so ".\" counts as "./" too: "
  // .\.\bin\app.exe" becomes "bin/app.exe".
  std::string s = ReplaceAll(Trim(rel), "\\", "/");
  while (s.starts_with("./")) s.erase(0, 2);
  return s;
}

void Dedupe(LaunchIndex& index) {
  for (auto it = index.Packages.begin(); it != index.Packages.end();) {
    std::map<std::string, std::pair<std::string, std::string>> best;  // lower path -> (path, kind)
    for (const auto& [path, kind] : it->second) {
      if (path.empty() || !storedKind(kind)) continue;
      // try_emplace leaves an existing slot alone, so a second spelling is ranked against the
      // first: "Bin/a.exe" as skip and "bin/a.exe" as gui leave only "bin/a.exe" as gui.
      auto [slot, fresh] = best.try_emplace(ToLower(path), path, kind);
      if (fresh) continue;
      auto& [bpath, bkind] = slot->second;
      if (rank(kind) > rank(bkind) || (rank(kind) == rank(bkind) && path < bpath)) slot->second = {path, kind};
    }
    it->second.clear();
    for (auto& [_, pk] : best) it->second.emplace(pk.first, pk.second);
    // A package left without entries is erased, which also clears the empty ones that operator[]
    // creates in LoadIndex and in the updates. erase hands back the next iterator, so the loop
    // itself must not advance.
    it = it->second.empty() ? index.Packages.erase(it) : std::next(it);
  }
  for (auto it = index.Removed.begin(); it != index.Removed.end();) {
    it = it->second.empty() ? index.Removed.erase(it) : std::next(it);
  }
}

Result<LaunchIndex> LoadIndex(const fs::path& file) {
  LaunchIndex idx;
  std::error_code ec;
  if (!fs::exists(file, ec)) return idx;
  auto text = platform::ReadFile(file);
  if (!text) return Fail(Error::Wrap("read launch index", text.error()));
  auto doc = ParseJson(*text);
  if (!doc || !doc->is_object()) {
    // Preferences are lost, launching keeps working: the damaged file is
    // kept for the user and the index starts over.
    fs::path bak = file;
    bak += ".bak";
    // An earlier .bak is deleted, so one damaged copy is kept at most. The rename sets ec anew, so
    // a .bak that was not there is no error.
    fs::remove(bak, ec);
    fs::rename(file, bak, ec);
    // Going on with an empty index here would let the next SaveIndex overwrite the damaged file.
    if (ec) return Fail(Error::FromErrno("set aside " + file.string(), ec.value()));
    return idx;
  }
  if (auto p = doc->find("packages"); p != doc->end() && p->is_object()) {
    for (const auto& [name, entries] : p->items()) {
      // A value of the wrong type is skipped by itself; the other packages still load.
      if (!entries.is_object()) continue;
      auto& out = idx.Packages[name];
      for (const auto& [path, kind] : entries.items()) {
        if (kind.is_string()) out[path] = kind.get<std::string>();
      }
    }
  }
  if (auto r = doc->find("removed"); r != doc->end() && r->is_object()) {
    for (const auto& [name, list] : r->items()) {
      if (!list.is_array()) continue;
      auto& out = idx.Removed[name];
      for (const auto& path : list) {
        if (path.is_string() && !path.get<std::string>().empty()) out.push_back(path.get<std::string>());
      }
    }
  }
  Dedupe(idx);
  return idx;
}

Status SaveIndex(const fs::path& file, const LaunchIndex& index) {
  Json packages = Json::object();
  for (const auto& [name, entries] : index.Packages) {
    Json e = Json::object();
    for (const auto& [path, kind] : entries) e[path] = kind;
    packages[name] = std::move(e);
  }
  Json doc{{"packages", std::move(packages)}};
  Json removed = Json::object();
  for (const auto& [name, list] : index.Removed) {
    if (!list.empty()) removed[name] = list;
  }
  // "packages" is written even when empty, "removed" only when some list has entries.
  if (!removed.empty()) doc["removed"] = std::move(removed);
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return Fail(Error::FromErrno("create " + file.parent_path().string(), ec.value()));
  if (auto st = platform::AtomicWriteFile(file, doc.dump(2) + "\n", fs::perms(0644)); !st) {
    return Fail(Error::Wrap("write launch index", st.error()));
  }
  return {};
}

}  // namespace zarn::launch
