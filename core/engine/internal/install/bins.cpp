// Manifest bin entries on disk, and the layout repairs run after hooks.

#include <fmt/format.h>

#include <algorithm>
#include <regex>

#include "core/base/strings.hpp"
#include "core/engine/internal/install/layout.hpp"
#include "core/platform/platform.hpp"
#include "core/safepath/safepath.hpp"

namespace zarn::install {

namespace {

// Turns a manifest's bin entries into paths inside a version folder, and reshapes that folder when
// its files sit one level too deep or carry underscore names. ParseBinPatternParts splits an entry
// into path, alias and arguments; the path and alias then go to resolveInstalledBinPath, which
// takes the first existing candidate. ensureMoveFlattenInstallDir repeats installNeedsMoveFlatten
// and the move until no wrapper folder is left, keeping the caller's file map in step. Folder
// listings are sorted, so the choice does not depend on the order the file system returns.
constexpr std::string_view kLayoutFolders[] = {"bin", "lib",  "libs",    "share",   "doc",    "docs",
                                               "man", "etc",  "mod",     "modules", "plugins"};

// Looks at the entry itself and not at a link's target, so a dangling link still counts as
// present.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Keeps the search one level down from picking a bin out of a hidden or dependency folder.
bool skippedSubdir(const std::string& name) {
  std::string l = ToLower(name);
  return name.starts_with(".") || l == ".git" || l == "node_modules" || l == "__pycache__";
}

// A matching pair loses one quote at each end, so '"x"' keeps its inner double quotes. Unmatched
// quotes are all stripped: "tool becomes tool.
std::string unquote(std::string_view token) {
  auto t = TrimView(token);
  if (t.size() >= 2 && (t.front() == '"' || t.front() == '\'') && t.back() == t.front()) {
    return std::string(t.substr(1, t.size() - 2));
  }
  while (!t.empty() && (t.front() == '"' || t.front() == '\'')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '"' || t.back() == '\'')) t.remove_suffix(1);
  return std::string(t);
}

// A bin path or alias from a manifest joined under dir, or nothing when it
// would leave dir.
std::optional<fs::path> under(const fs::path& dir, std::string_view rel) {
  auto p = safepath::JoinUnderBase(dir, rel);
  if (!p) return std::nullopt;
  return *p;
}

// The order is the preference, because resolveInstalledBinPath uses the first hit. For a.exe it
// tries a.exe, _a.exe, SourceDir/a.exe and then the alias, keeping those that exist and dropping
// repeats.
std::vector<fs::path> rootCandidates(const fs::path& dir, std::string_view bin_path, std::string_view alias) {
  std::vector<fs::path> out;
  auto add = [&](std::optional<fs::path> p) {
    if (p && present(*p) && std::find(out.begin(), out.end(), *p) == out.end()) out.push_back(*p);
  };
  add(under(dir, bin_path));
  add(under(dir, "_" + std::string(bin_path)));
  add(under(dir, "SourceDir/" + std::string(bin_path)));
  if (!alias.empty()) add(under(dir, alias));
  return out;
}

// A folder that cannot be read gives an empty or shortened list, not an error.
std::vector<fs::directory_entry> entries(const fs::path& dir) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(*it);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path() < b.path(); });
  return out;
}

bool isDirEntry(const fs::directory_entry& e) {
  std::error_code ec;
  return fs::is_directory(e.symlink_status(ec));
}

// Moves the content of the only folder up; returns its name and a slash.
Result<std::string> moveFlattenInstallDir(const fs::path& version_dir) {
  // An empty string means there was no lone folder to move, which is not an error. A link to a
  // folder does not count as one.
  auto top = entries(version_dir);
  if (top.size() != 1 || !isDirEntry(top[0])) return std::string();
  fs::path inner = top[0].path();
  for (const auto& e : entries(inner)) {
    std::error_code ec;
    fs::rename(e.path(), version_dir / e.path().filename(), ec);
    if (ec) return FailWrap(fmt::format("flatten {}", e.path().string()), Error::FromErrno("rename", ec.value()));
  }
  std::error_code ec;
  // Deletes an empty folder only, so content left behind by the move shows up as an error.
  fs::remove(inner, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return Fail(Error::FromErrno("remove " + inner.string(), ec.value()));
  for (const auto& e : entries(version_dir)) {
    if (ToLower(e.path().filename().string()).starts_with("freecad_")) (void)platform::RemoveAll(e.path());
  }
  return inner.filename().string() + "/";
}

}  // namespace

// Accepts a bare path, a comma list or a bracketed list. ["bin/a.exe", "a", "-x"] gives path
// bin/a.exe, alias a and one argument -x. A bare path is a single token, so spaces stay in it.
BinPattern ParseBinPatternParts(std::string_view entry) {
  auto text = TrimView(entry);
  std::vector<std::string> tokens;
  if (text.starts_with("[")) {
    while (!text.empty() && (text.front() == '[' || text.front() == ']')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == '[' || text.back() == ']')) text.remove_suffix(1);
    tokens = Split(text, ',');
  } else if (text.find(',') != std::string_view::npos) {
    tokens = Split(text, ',');
  } else {
    tokens = {std::string(text)};
  }
  BinPattern out;
  if (tokens.empty()) return out;
  out.Path = unquote(tokens[0]);
  // An entry without a path yields an empty pattern, even when an alias follows.
  if (out.Path.empty()) return {};
  if (tokens.size() > 1) out.Alias = unquote(tokens[1]);
  for (size_t i = 2; i < tokens.size(); ++i) out.Args.push_back(unquote(tokens[i]));
  return out;
}

// Matches at the root come before those in direct subfolders, so a nested copy never wins over a
// root one.
std::vector<fs::path> ResolveBinCandidates(const fs::path& dir, std::string_view bin_path, std::string_view alias) {
  auto out = rootCandidates(dir, bin_path, alias);
  for (const auto& e : entries(dir)) {
    if (!isDirEntry(e) || skippedSubdir(e.path().filename().string())) continue;
    for (auto p : {under(e.path(), bin_path), under(e.path(), "_" + std::string(bin_path))}) {
      if (p && present(*p) && std::find(out.begin(), out.end(), *p) == out.end()) out.push_back(*p);
    }
  }
  return out;
}

ResolvedBin resolveInstalledBinPath(const fs::path& dir, std::string_view bin_path, std::string_view alias) {
  auto cands = ResolveBinCandidates(dir, bin_path, alias);
  if (!cands.empty()) {
    std::error_code ec;
    // When no relative path can be formed, the bare file name stands in for it.
    auto rel = fs::relative(cands[0], dir, ec);
    return {cands[0], ec ? cands[0].filename().string() : rel.generic_string(), true};
  }
  std::vector<fs::path> exes;
  for (const auto& e : entries(dir)) {
    std::error_code ec;
    if (fs::is_regular_file(e.symlink_status(ec)) && ToLower(e.path().extension().string()) == ".exe") {
      exes.push_back(e.path());
    }
  }
  // A lone .exe at the top is accepted in place of the named bin. With two or more the choice
  // would be a guess, so the result stays empty.
  if (exes.size() == 1) return {exes[0], exes[0].filename().string(), true};
  return {};
}

bool isMoveFlattenPreInstall(const std::vector<std::string>& pre_install) {
  static const std::regex ws("\\s+");
  for (const auto& line : pre_install) {
    std::string l = ToLower(std::regex_replace(line, ws, " "));
    if (l.find("mv */*") != std::string::npos || l.find("mv *\\*") != std::string::npos) return true;
  }
  return false;
}

bool installNeedsMoveFlatten(const fs::path& version_dir) {
  auto top = entries(version_dir);
  if (top.size() != 1 || !isDirEntry(top[0])) return false;
  std::string name = ToLower(top[0].path().filename().string());
  // A lone folder such as bin or lib is the package's own layout; moving its content up would
  // break the paths that go through it.
  if (std::find(std::begin(kLayoutFolders), std::end(kLayoutFolders), name) != std::end(kLayoutFolders)) return false;
  return platform::DirHasEntries(top[0].path());
}

// Wrappers may be nested. With a/b/tool.exe the first pass strips a/ and the second b/, which
// leaves tool.exe both on disk and in the map.
Status ensureMoveFlattenInstallDir(const fs::path& version_dir, InstalledPaths& files) {
  while (installNeedsMoveFlatten(version_dir)) {
    auto prefix = moveFlattenInstallDir(version_dir);
    if (!prefix) return Fail(prefix.error());
    // Nothing was moved, so another pass would find the same folder again; leaving here keeps the
    // loop from spinning.
    if (prefix->empty()) break;
    InstalledPaths moved;
    for (const auto& [path, key] : files) {
      std::string slash = path;
      std::replace(slash.begin(), slash.end(), '\\', '/');
      // The prefix is compared with forward slashes, since recorded paths may use backslashes. A
      // path outside the wrapper keeps its spelling.
      moved.insert_or_assign(slash.starts_with(*prefix) ? slash.substr(prefix->size()) : path, key);
    }
    files = std::move(moved);
  }
  return {};
}

Status normalizeSevenZipArm64Names(const fs::path& version_dir) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"_7z.exe", "7z.exe"},       {"_7zG.exe", "7zG.exe"},       {"_7zFM.exe", "7zFM.exe"},
      {"_7z.dll", "7z.dll"},       {"_7zip.dll", "7-zip.dll"},    {"_7zip32.dll", "7zip32.dll"},
      {"_7zip.chm", "7-zip.chm"},  {"_7-zip.chm", "7-zip.chm"},
  };
  for (const auto& [from, to] : kNames) {
    fs::path src = version_dir / from, dst = version_dir / to;
    if (!present(src)) continue;
    // The underscore file replaces one that already has the final name.
    if (present(dst)) {
      if (auto st = platform::RemoveAll(dst); !st) return FailWrap(fmt::format("replace 7zip {}", to), st.error());
    }
    std::error_code ec;
    fs::rename(src, dst, ec);
    if (ec) {
      return FailWrap(fmt::format("rename 7zip {} to {}", from, to), Error::FromErrno("rename", ec.value()));
    }
  }
  return {};
}

Status repairSevenZipArm64Layout(const fs::path& version_dir) {
  // This one file marks the layout; without it no name in the folder is touched.
  if (!present(version_dir / "_7zip.dll")) return {};
  return normalizeSevenZipArm64Names(version_dir);
}

}  // namespace zarn::install
