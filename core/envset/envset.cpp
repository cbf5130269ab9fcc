// The user environment's operations over the store.

#include <algorithm>

#include "core/base/strings.hpp"
#include "core/envset/envset_internal.hpp"
#include "core/platform/platform.hpp"

namespace zarn::envset {
namespace {

using detail::Store;

Status invalid(std::string text) { return Fail(std::move(text), ErrorKind::InvalidArgument); }

// Only a NUL is refused, since it would end the value early wherever it is handled as a C string.
// Empty values, line breaks and '=' pass, unlike in names.
Status validateValue(std::string_view name, std::string_view value) {
  if (value.find('\0') != std::string_view::npos) {
    return invalid("value of " + Quote(name) + " contains a NUL byte");
  }
  return {};
}

// A %NAME% at the start: a folder relative to another variable.
bool startsWithReference(std::string_view dir) {
  // The shortest reference is three characters, such as %A%. With "%%/bin" the closing sign is
  // found at 1, which means an empty name, and the answer is false. Whether the variable exists is
  // not checked.
  if (dir.size() < 3 || dir[0] != '%') return false;
  size_t close = dir.find('%', 1);
  return close != std::string_view::npos && close > 1;
}

Status validatePathDir(std::string_view dir) {
  // The length 3 is needed because a view built from the bare literal would stop at the leading
  // NUL and search for nothing.
  if (dir.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
    return invalid("PATH folder " + Quote(dir) + " contains a NUL byte or line break");
  }
  // Inside the joined PATH the separator would split this one folder into two entries.
  if (dir.find(platform::kPathListSep) != std::string_view::npos) {
    return invalid("PATH folder " + Quote(dir) + " contains the list separator");
  }
  // A relative entry would make every command look in whatever folder the
  // user happens to be in.
  if (!platform::PathFromUtf8(dir).is_absolute() && !startsWithReference(dir)) {
    return invalid("PATH folder " + Quote(dir) + " is not absolute");
  }
  return {};
}

}  // namespace

// Only the blank test trims. Surrounding blanks are otherwise accepted here, so a caller that
// wants them gone trims first, as ApplyUser does.
Status ValidateName(std::string_view name) {
  if (TrimView(name).empty()) return invalid("variable name is blank");
  if (name.find('=') != std::string_view::npos) return invalid("variable name " + Quote(name) + " contains '='");
  if (name.find('\0') != std::string_view::npos) {
    return invalid("variable name " + Quote(name) + " contains a NUL byte");
  }
  if (name.find_first_of("\r\n") != std::string_view::npos) {
    return invalid("variable name " + Quote(name) + " contains a line break");
  }
  return {};
}

// Works in two passes: all pairs are trimmed and checked before the store is touched, so one bad
// name means that none of them is set. An empty map succeeds without opening the store.
Status ApplyUser(const layout::RootLayout& root, std::string_view owner,
                 const std::map<std::string, std::string>& vars) {
  std::vector<std::pair<std::string, std::string>> clean;
  for (const auto& [name, value] : vars) {
    std::string n = Trim(name);
    if (auto st = ValidateName(n); !st) return FailWrap("set user env " + Quote(name), st.error());
    if (auto st = validateValue(n, value); !st) return FailWrap("set user env " + n, st.error());
    clean.emplace_back(std::move(n), value);
  }
  if (clean.empty()) return {};
  return detail::Mutate(root, true, [&](Store& store) -> Result<bool> {
    for (const auto& [name, value] : clean) store.Set(Variable{name, value, std::string(owner), false});
    // Reports a change without comparing, even if the same values were already set.
    return true;
  });
}

// Names are not validated; blank ones are dropped and unknown ones match nothing, which is no
// error. A variable this owner holds now gets its previous value back, while one that another
// owner has taken over keeps its value.
Status RemoveUser(const layout::RootLayout& root, std::string_view owner, const std::vector<std::string>& names) {
  std::vector<std::string> clean;
  for (const auto& name : names) {
    if (std::string n = Trim(name); !n.empty()) clean.push_back(std::move(n));
  }
  if (clean.empty()) return {};
  return detail::Mutate(root, false, [&](Store& store) -> Result<bool> {
    bool changed = false;
    for (auto it = store.Vars.begin(); it != store.Vars.end();) {
      Variable& v = *it;
      if (std::none_of(clean.begin(), clean.end(), [&](const std::string& n) { return detail::SameName(n, v.Name); })) {
        ++it;
        continue;
      }
      if (v.Owner != owner) {
        // Someone set it since; a value of ours beneath theirs has nobody
        // left to put it back for.
        changed |= std::erase_if(v.Replaced, [&](const ReplacedValue& r) { return r.Owner == owner; }) > 0;
        ++it;
        continue;
      }
      changed = true;
      // Nothing was replaced, so there is no value to return to and the whole entry goes. erase
      // yields the next element, which is why this branch does not advance the iterator.
      if (v.Replaced.empty()) {
        it = store.Vars.erase(it);
        continue;
      }
      // The last replaced value is the one restored: with A and B beneath ours, B becomes current
      // and A stays beneath it. It is moved out first because pop_back destroys the element.
      ReplacedValue back = std::move(v.Replaced.back());
      v.Replaced.pop_back();
      v.Value = std::move(back.Value);
      v.Owner = std::move(back.Owner);
      v.Expandable = back.Expandable;
      ++it;
    }
    return changed;
  });
}

// Folders are checked before the store is touched, so one bad folder adds none. They are compared
// as exact text, so /a and /a/ count as two.
Status AddUserPath(const layout::RootLayout& root, std::string_view owner, const std::vector<std::string>& dirs) {
  std::vector<std::string> clean;
  for (const auto& dir : dirs) {
    std::string d = Trim(dir);
    if (d.empty()) continue;
    if (auto st = validatePathDir(d); !st) return FailWrap("add user PATH", st.error());
    clean.push_back(std::move(d));
  }
  if (clean.empty()) return {};
  return detail::Mutate(root, true, [&](Store& store) -> Result<bool> {
    auto it =
        std::find_if(store.Paths.begin(), store.Paths.end(), [&](const PathAddition& p) { return p.Owner == owner; });
    if (it == store.Paths.end()) {
      store.Paths.push_back({std::string(owner), {}});
      // push_back may move the elements and invalidate the iterator, so it is taken again. clean
      // is not empty, so a new record always receives at least one folder.
      it = std::prev(store.Paths.end());
    }
    bool changed = false;
    for (auto& d : clean) {
      // Also catches a folder given twice in one call, since the first copy is already in Dirs
      // when the second is looked up.
      if (std::find(it->Dirs.begin(), it->Dirs.end(), d) != it->Dirs.end()) continue;
      it->Dirs.push_back(std::move(d));
      changed = true;
    }
    return changed;
  });
}

Status RemoveUserPath(const layout::RootLayout& root, std::string_view owner) {
  return detail::Mutate(root, false, [&](Store& store) -> Result<bool> {
    auto gone =
        std::remove_if(store.Paths.begin(), store.Paths.end(), [&](const PathAddition& p) { return p.Owner == owner; });
    // Has to be worked out before the erase, which invalidates gone. An owner without a record
    // gives false and is no error.
    bool changed = gone != store.Paths.end();
    store.Paths.erase(gone, store.Paths.end());
    return changed;
  });
}

Result<std::vector<Variable>> ListUser(const layout::RootLayout& root) {
  auto store = detail::Load(root);
  if (!store) return Fail(store.error());
  // The loaded store is local to this call, so its list can be given away. Without the move,
  // returning a member would copy it.
  return std::move(store->Vars);
}

Result<std::vector<PathAddition>> ListUserPath(const layout::RootLayout& root) {
  auto store = detail::Load(root);
  if (!store) return Fail(store.error());
  return std::move(store->Paths);
}

}  // namespace zarn::envset
