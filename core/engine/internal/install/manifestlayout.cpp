// Layout checks that read a manifest: its bin entries on disk, and the
// extract_dir and wrapper flattening run after hooks and installer scripts.
// Also the install file maps rebuilt from what is on disk.

#include <set>

#include <fmt/format.h>

#include "core/engine/internal/install/layout.hpp"
#include "core/manifest/manifest.hpp"

namespace zarn::install {

namespace {

// Names that are never taken for a wrapper folder, compared without regard to case, so
// "Node_Modules" is skipped too.
bool skippedName(const std::string& name) {
  std::string l;
  for (char c : name) l += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name.starts_with(".") || l == "node_modules" || l == "__pycache__";
}

// Every bin path has a root candidate (the alias is not consulted).
bool binsReadyIn(const fs::path& dir, const std::vector<std::string>& bins) {
  // An empty list, or one with only empty paths, counts as ready.
  for (const auto& entry : bins) {
    auto bin = ParseBinPatternParts(entry);
    if (bin.Path.empty()) continue;
    bool any = false;
    // The underscore goes before the whole path, not the file name: "bin/tool.exe" is also looked
    // for as "_bin/tool.exe" and "SourceDir/bin/tool.exe".
    for (const auto& rel : {bin.Path, "_" + bin.Path, "SourceDir/" + bin.Path}) {
      auto p = safepath::JoinUnderBase(dir, rel);
      std::error_code ec;
      // A path that JoinUnderBase refuses is just not a match. Links are not followed, so one
      // whose target is gone still counts as present.
      if (p && fs::exists(fs::symlink_status(*p, ec))) {
        any = true;
        break;
      }
    }
    if (!any) return false;
  }
  return true;
}

}  // namespace

// Unlike binsReadyIn, this resolves each entry with its alias and stops at the first one not
// found, naming it in the error.
Status validateManifestBins(const fs::path& version_dir, const manifest::Manifest& m, std::string_view arch) {
  for (const auto& entry : m.BinariesForInstall(arch)) {
    auto bin = ParseBinPatternParts(entry);
    if (bin.Path.empty()) continue;
    if (!resolveInstalledBinPath(version_dir, bin.Path, bin.Alias).Found) {
      return Fail(fmt::format("expected binary missing after install: {} (installer may be incomplete; try force reinstall)",
                              bin.Path));
    }
  }
  return {};
}

// Without a manifest there is nothing to check, so the layout counts as ready.
bool installBinLayoutReady(const fs::path& dir, const manifest::Manifest* m, std::string_view arch) {
  if (!m) return true;
  return binsReadyIn(dir, m->BinariesForInstall(arch));
}

// Leaves the folder alone when the executables are already in place. Otherwise it applies the
// manifest's extract_dir first, and only if that is not enough looks for a single wrapper folder
// to lift.
Result<bool> ensureExtractDirFlattened(const fs::path& version_dir, const manifest::Manifest* m,
                                       std::string_view arch) {
  if (!m || installBinLayoutReady(version_dir, m, arch)) return false;
  bool changed = false;
  std::string extract_dir = m->GetExtractDirForInstall(arch);
  if (!extract_dir.empty()) {
    auto flat = applyExtractDirLayout(version_dir, extract_dir);
    if (!flat) return Fail(flat.error());
    if (*flat && installBinLayoutReady(version_dir, m, arch)) return true;
  }
  // With bin "tool.exe" found only in "app-1.0", the first round lifts that folder's content and
  // the condition then ends the loop. The limit of four keeps a layout that never becomes ready
  // from looping on.
  for (int round = 0; round < 4 && !installBinLayoutReady(version_dir, m, arch); ++round) {
    std::optional<std::string> only;
    int ready = 0;
    std::error_code ec;
    for (fs::directory_iterator it(version_dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      // is_directory follows links, so links need their own test; a linked folder must not be
      // flattened.
      if (!it->is_directory(ec) || it->is_symlink(ec) || skippedName(name)) continue;
      if (binsReadyIn(it->path(), m->BinariesForInstall(arch))) {
        ++ready;
        only = name;
      }
    }
    // Exactly one candidate is required. With none there is nothing to lift, and with two, say
    // "x64" and "arm64" both holding the executable, the choice would be a guess. The folder is
    // only changed here, after the listing has ended.
    if (ready != 1) break;
    if (auto st = flattenExtractDir(version_dir, *only); !st) return Fail(st.error());
    changed = true;
  }
  return changed;
}

// Rebuilds both outputs from scratch, so whatever the caller passed in files and total is
// discarded.
Status refreshInstalledFilesFromDir(const store::Store& store, const fs::path& version_dir, InstalledPaths& files,
                                    int64_t& total) {
  files.clear();
  total = 0;
  std::set<std::string> sized;
  std::error_code ec;
  fs::recursive_directory_iterator it(version_dir, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code fe;
    if (!fs::is_regular_file(it->symlink_status(fe)) || fe) continue;
    std::string rel = fs::relative(it->path(), version_dir, fe).generic_string();
    if (fe || IsHiddenInstallPath(rel)) continue;
    auto key = store::Store::HashForPath(it->path());
    // A file for which no key can be obtained is left out of the map and the total rather than
    // failing the refresh.
    if (!key) continue;
    // Only the first file with a given key adds to the total; further copies are still listed in
    // files.
    if (sized.insert(*key).second) total += store.PayloadSize(*key, static_cast<int64_t>(it->file_size(fe)));
    files[rel] = *key;
  }
  return {};
}

// Records just the archive in files; the extracted files are counted and measured but get no
// entries and no keys. The return value is their number, and total adds up their sizes on disk,
// equal files included.
Result<int64_t> indexDirectExtractInstall(const fs::path& version_dir, std::string_view download_name,
                                          std::string_view archive_key, InstalledPaths& files, int64_t& total,
                                          const std::function<void(int64_t, int64_t)>& progress) {
  files.clear();
  total = 0;
  if (!download_name.empty() && !archive_key.empty()) files[std::string(download_name)] = std::string(archive_key);
  int64_t count = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(version_dir, fs::directory_options::skip_permission_denied, ec), end;
  if (ec) return Fail(Error::FromErrno("walk " + version_dir.string(), ec.value()));
  for (; it != end; it.increment(ec)) {
    if (ec) return Fail(Error::FromErrno("walk " + version_dir.string(), ec.value()));
    std::error_code fe;
    if (!fs::is_regular_file(it->symlink_status(fe)) || fe) continue;
    if (IsHiddenInstallPath(fs::relative(it->path(), version_dir, fe).generic_string())) continue;
    ++count;
    total += static_cast<int64_t>(it->file_size(fe));
    // The final count is unknown during the walk, so 0 is passed as the total. For 2500 files the
    // calls are (1000, 0), (2000, 0) and at the end (2500, 2500).
    if (progress && count % 1000 == 0) progress(count, 0);
  }
  if (progress && count > 0) progress(count, count);
  return count;
}

}  // namespace zarn::install
