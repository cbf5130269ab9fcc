// The launch operations of one root: collecting a package's runnable files,
// applying the user's choices from the index, and starting one of them.
#include "core/engine/internal/launch/launch.hpp"

#include <algorithm>

#include "core/apps/apps.hpp"
#include "core/base/strings.hpp"
#include "core/engine/internal/install/layout.hpp"
#include "core/manifest/manifest.hpp"
#include "core/message/message.hpp"

namespace zarn::launch {
namespace {

// Where collect found an entry. Only PackageIconPath looks at it, to prefer shortcuts over
// binaries over the rest; paths taken from the index are tagged Scan as well.
enum class Source { Shortcut, Bin, Scan };

struct Entry {
  std::string Label;
  fs::path Path;
  Source From;
};

// The version folder itself is depth 0, so a/b/c/d/x.exe is found and a/b/c/d/e/x.exe is not.
constexpr int kScanDepth = 4;  // folders below the version folder

Error launchErr(std::string_view key, const message::Args& args = message::Args()) {
  return Error(message::FormatEN(key, args), ErrorKind::InvalidArgument);
}

Error fileMissing(const fs::path& file) {
  return Error(
      message::FormatEN("error.launch.file_missing") + ": stat " + file.string() + ": no such file or directory",
      ErrorKind::NotExist);
}

// Must pass before storedForm is used: that function lets an unknown word through unchanged. Empty
// and "auto" are valid and both mean no preference.
bool validKind(std::string_view k) {
  const std::string l = ToLower(Trim(k));
  return l.empty() || l == "auto" || l == kGui || l == kConsole || l == kSkip;
}
// "" when the kind asks for no stored preference.
std::string storedForm(std::string_view k) {
  std::string l = ToLower(Trim(k));
  return l == "auto" ? "" : l;
}

// `p` cleaned lies inside `dir` (or is it).
bool inside(const fs::path& dir, const fs::path& p) {
  // Works on the text of the paths, so neither has to exist. From /r/1, the path /r/1/bin/x.exe
  // gives "bin/x.exe" and is inside, /r/2/x.exe gives "../2/x.exe" and is not. The result is empty
  // when no relative path can be formed, which counts as outside.
  const fs::path rel = p.lexically_normal().lexically_relative(dir.lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

std::string relOf(const fs::path& dir, const fs::path& p) {
  return p.lexically_normal().lexically_relative(dir.lexically_normal()).generic_string();
}

fs::path joinRel(const fs::path& dir, std::string_view rel) {
#ifdef _WIN32
  return (dir / ReplaceAll(std::string(rel), "/", "\\")).lexically_normal();
#else
  // Normalising also folds "..", so the result can lie outside `dir`; where that matters the
  // caller tests it with inside().
  return (dir / ReplaceAll(std::string(rel), "\\", "/")).lexically_normal();
#endif
}

// Follows links, and a path that cannot be examined counts as no file.
bool regularFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The index's files are shared with other programs on this root.
struct IndexLock {
  // Members are destroyed in reverse order, so the file lock goes before the mutex, the opposite
  // of the order lockIndex takes them in.
  std::unique_lock<std::mutex> mu;
  platform::FileLock file;
};
Result<IndexLock> lockIndex(const Env& env) {
  IndexLock l;
  // The mutex comes first, so threads of this process queue here and only one at a time reaches
  // the file lock. Without env.Mu the file lock stands alone.
  if (env.Mu) l.mu = std::unique_lock(*env.Mu);
  fs::path lock_file = env.Root->LaunchIndex();
  lock_file += ".lock";
  std::error_code ec;
  // The lock file lies beside the index, so the root folder has to exist before Acquire.
  fs::create_directories(env.Root->Root(), ec);
  auto fl = platform::FileLock::Acquire(lock_file, platform::FileLock::Mode::Exclusive);
  if (!fl) return Fail(Error::Wrap("lock launch index", fl.error()));
  l.file = std::move(*fl);
  return l;
}

Result<LaunchIndex> readIndex(const Env& env) {
  // Reading takes the exclusive lock too, because LoadIndex may move a damaged file aside. The
  // lock ends on return, so the caller holds a snapshot that others may since have changed.
  auto lock = lockIndex(env);
  if (!lock) return Fail(lock.error());
  return LoadIndex(env.Root->LaunchIndex());
}

template <typename F>
Status updateIndex(const Env& env, F&& change) {
  // Held from load to save, so no other writer's change is lost in between. `change` must not call
  // readIndex or updateIndex: the mutex is not recursive.
  auto lock = lockIndex(env);
  if (!lock) return Fail(lock.error());
  auto idx = LoadIndex(env.Root->LaunchIndex());
  if (!idx) return Fail(idx.error());
  change(*idx);
  // Repeated after the load's own pass because `change` can leave a package with no entries.
  Dedupe(*idx);
  return SaveIndex(env.Root->LaunchIndex(), *idx);
}

// The stored kind of a path, compared case-insensitively.
std::optional<std::string> kindFor(const LaunchIndex& idx, std::string_view name, std::string_view rel) {
  auto p = idx.Packages.find(std::string(name));
  if (p == idx.Packages.end()) return std::nullopt;
  for (const auto& [path, kind] : p->second) {
    // The map is ordered by exact bytes, so find() would miss "Bin/App.exe" when asked for
    // "bin/app.exe"; hence the walk.
    if (EqualFold(path, rel)) return kind;
  }
  return std::nullopt;
}

bool isRemoved(const LaunchIndex& idx, std::string_view name, std::string_view rel) {
  auto r = idx.Removed.find(std::string(name));
  if (r == idx.Removed.end()) return false;
  return std::ranges::any_of(r->second, [&](const std::string& p) { return EqualFold(p, rel); });
}

void eraseFold(std::map<std::string, std::string>& m, std::string_view rel) {
  std::erase_if(m, [&](const auto& kv) { return EqualFold(kv.first, rel); });
}

// The manifest of the active version, else the first bucket's that parses
// (description, homepage and binaries are all it is used for).
std::optional<manifest::Manifest> launchManifest(const Env& env, std::string_view name, const fs::path& dir) {
  if (auto rec = apps::LoadInstallRecord(dir); rec && !rec->Manifest.is_null()) {
    if (auto m = manifest::Decode(rec->Manifest)) return *m;
  }
  std::error_code ec;
  std::vector<fs::path> buckets;
  for (fs::directory_iterator it(env.Root->Buckets(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) buckets.push_back(it->path());
  }
  // Directory order is unspecified; sorting makes the same bucket win on each run.
  std::ranges::sort(buckets);
  for (const auto& b : buckets) {
    const fs::path file = b / "bucket" / (std::string(name) + ".json");
    if (!regularFile(file)) continue;
    if (auto m = manifest::ParseFile(file)) return *m;
  }
  return std::nullopt;
}

// Asked for folders only, and only by scan: a file named .tool.exe is still listed, and a shortcut
// or index entry may point into such a folder.
bool skippedDir(const std::string& name) {
  return name.starts_with('.') || EqualFold(name, ".git") || EqualFold(name, "node_modules") ||
         EqualFold(name, "__pycache__");
}

void scan(const fs::path& dir, int depth, std::vector<fs::path>& out) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  // Sorted so that results do not depend on directory order: PackageIconPath takes the first match
  // it meets.
  std::ranges::sort(entries, {}, [](const fs::directory_entry& e) { return e.path().filename().string(); });
  for (const auto& e : entries) {
    const std::string name = e.path().filename().string();
    // Links to folders are not entered: a scan stays inside the version.
    if (e.is_symlink(ec)) {
      // is_regular_file follows the link, so a link to a program counts, while one to a folder or
      // to nothing does not.
      if (IsRunnableName(name) && e.is_regular_file(ec)) out.push_back(e.path());
      continue;
    }
    if (e.is_directory(ec)) {
      if (depth < kScanDepth && !skippedDir(name)) scan(e.path(), depth + 1, out);
    } else if (IsRunnableName(name)) {
      out.push_back(e.path());
    }
  }
}

// Gathers from the manifest's shortcuts, its binaries, a folder scan and the index, in that order.
// The first source to name a file fixes its label and Source: with a shortcut "My App" and an
// alias "app" for one file, a single entry "My App" remains.
std::vector<Entry> collect(const fs::path& dir, const std::optional<manifest::Manifest>& m, const LaunchIndex& idx,
                           std::string_view name) {
  std::vector<Entry> out;
  auto add = [&](const fs::path& raw, std::string label, Source from) {
    const fs::path p = raw.lexically_normal();
    // Manifest and index paths may name files this version does not have; they are dropped here
    // without an error.
    if (!IsRunnableName(p.filename().string()) || !regularFile(p)) return;
    if (std::ranges::any_of(out, [&](const Entry& e) { return e.Path == p; })) return;
    if (label.empty()) label = DisplayName(p.filename().string());
    out.push_back({std::move(label), p, from});
  };
  if (m) {
    for (const auto& s : m->LaunchShortcuts()) add(joinRel(dir, s.Target), s.Label, Source::Shortcut);
    for (const auto& b : m->LaunchBinaries()) {
      auto pat = install::ParseBinPatternParts(b);
      if (pat.Path.empty()) continue;
      for (const auto& p : install::ResolveBinCandidates(dir, pat.Path, pat.Alias)) add(p, pat.Alias, Source::Bin);
    }
  }
  // The scan is a fallback for when the manifest is absent, defines nothing to launch, or names
  // only files that were not usable.
  if (!m || !m->HasLaunchDefinitions() || out.empty()) {
    std::vector<fs::path> found;
    scan(dir, 0, found);
    for (const auto& p : found) add(p, "", Source::Scan);
  }
  // Adds files the user chose that neither the manifest nor the scan came up with. Their kind is
  // not applied here; ListLaunchCandidates looks it up.
  if (auto p = idx.Packages.find(std::string(name)); p != idx.Packages.end()) {
    for (const auto& [rel, _] : p->second) add(joinRel(dir, rel), "", Source::Scan);
  }
  return out;
}

}  // namespace

// Resolves the active version's folder and fails when there is none. SetLaunchPreferences and
// RemoveLaunchEntry do without it, so they also work for a package that is not installed.
Result<fs::path> PackageInstallDir(const Env& env, std::string_view name) {
  auto cur = apps::CurrentInstalledPath(*env.Root, name);
  if (!cur) return Fail(cur.error());
  if (cur->Version.empty()) return Fail("package " + std::string(name) + " has no active version", ErrorKind::NotExist);
  auto dir = env.Root->VersionDir(name, cur->Version);
  if (!dir) return Fail(dir.error());
  return *dir;
}

Result<std::vector<LaunchCandidate>> ListLaunchCandidates(const Env& env, std::string_view name) {
  auto dir = PackageInstallDir(env, name);
  if (!dir) return Fail(dir.error());
  auto idx = readIndex(env);
  if (!idx) return Fail(idx.error());
  std::vector<LaunchCandidate> out;
  for (const auto& e : collect(*dir, launchManifest(env, name, *dir), *idx, name)) {
    // A shortcut or index path holding ".." can end up outside the version folder and would have
    // no usable RelPath.
    if (!inside(*dir, e.Path)) continue;
    LaunchCandidate c{.Label = e.Label, .Path = e.Path, .RelPath = relOf(*dir, e.Path), .AutoKind = AutoKind(e.Path)};
    // Hiding wins over a stored kind, so this test comes before the kind is looked up.
    if (isRemoved(*idx, name, c.RelPath)) continue;
    if (auto k = kindFor(*idx, name, c.RelPath)) {
      c.Kind = *k;
      c.UserSet = true;
    } else {
      c.Kind = c.AutoKind;
    }
    c.Openable = c.Kind == kGui || c.Kind == kConsole;
    out.push_back(std::move(c));
  }
  // The path breaks ties, so entries with equal labels keep a fixed order.
  std::ranges::sort(out, [](const LaunchCandidate& a, const LaunchCandidate& b) {
    return std::tie(a.Label, a.Path.native()) < std::tie(b.Label, b.Path.native());
  });
  return out;
}

Result<std::vector<LaunchTarget>> ListLaunchTargets(const Env& env, std::string_view name) {
  auto cands = ListLaunchCandidates(env, name);
  if (!cands) return Fail(cands.error());
  std::vector<LaunchTarget> out;
  for (const auto& c : *cands) {
    if (c.Openable) out.push_back({c.Label, c.Path, c.Kind});
  }
  return out;
}

Status OpenLaunchTarget(const Env& env, std::string_view name, const fs::path& path) {
  auto dir = PackageInstallDir(env, name);
  if (!dir) return Fail(dir.error());
  fs::path target = path.lexically_normal();
  if (!inside(*dir, target)) {
    // A path into another version of the package opens the active version's
    // file of the same relative name.
    const std::string g = target.generic_string();
    // Expects <root>/apps/<name>/<version>/...: with 2.0 active, /r/apps/tool/1.0/bin/t.exe leaves
    // "1.0/bin/t.exe", and what follows the first slash, "bin/t.exe", is joined to the 2.0 folder.
    const std::string needle = ToLower("/apps/" + std::string(name) + "/");
    const size_t at = ToLower(g).find(needle);
    fs::path mapped;
    if (at != std::string::npos) {
      const std::string rest = g.substr(at + needle.size());
      const size_t slash = rest.find('/');
      if (slash != std::string::npos) mapped = joinRel(*dir, rest.substr(slash + 1));
    }
    // A path ending right after the version maps to the folder itself and is refused by the name
    // test. A file the active version lacks is reported as an invalid path, not as missing.
    if (mapped.empty() || !inside(*dir, mapped) || !IsRunnableName(mapped.filename().string()) ||
        !regularFile(mapped)) {
      return Fail(launchErr("error.launch.invalid_path"));
    }
    target = mapped;
  }
  if (!IsRunnableName(target.filename().string())) return Fail(launchErr("error.launch.unsupported_type"));
  if (!regularFile(target)) return Fail(fileMissing(target));
  auto idx = readIndex(env);
  if (!idx) return Fail(idx.error());
  // The user's kind outranks the detected one, so a program marked "skip" is refused below even
  // when asked for by path. The index lock is already released, so starting the program holds up
  // nobody.
  std::string kind = kindFor(*idx, name, relOf(*dir, target)).value_or(AutoKind(target));
  if (kind != kGui && kind != kConsole) return Fail(launchErr("error.launch.not_openable"));
  const platform::ProcessSpec spec = LaunchCommand(target, kind);
  Status st = env.Start ? env.Start(spec) : platform::StartDetached(spec);
  if (!st) return Fail(Error::Wrap("start " + target.string(), st.error()));
  return {};
}

Status SetLaunchPreferences(const Env& env, std::string_view name, const std::map<std::string, std::string>& kinds) {
  if (Trim(name).empty()) return Fail(launchErr("error.launch.invalid_rel_path"));
  std::vector<std::pair<std::string, std::string>> changes;
  for (const auto& [rel, kind] : kinds) {
    // Everything is checked and normalised before the index is touched, so one bad entry means
    // none of the changes is saved.
    std::string p = NormalizeRelPath(rel);
    if (p.empty()) return Fail(launchErr("error.launch.invalid_rel_path"));
    if (!validKind(kind))
      return Fail(launchErr("error.launch.invalid_kind", message::Args{{"kind", std::string(kind)}}));
    changes.emplace_back(std::move(p), storedForm(kind));
  }
  return updateIndex(env, [&](LaunchIndex& idx) {
    auto& entries = idx.Packages[std::string(name)];
    for (const auto& [rel, kind] : changes) {
      // Other spellings must go first. With "App.exe" stored as gui, setting "app.exe" to skip
      // would otherwise leave both, and Dedupe would keep gui because it outranks skip. For "auto"
      // the erasing is the whole change.
      eraseFold(entries, rel);
      if (!kind.empty()) entries[rel] = kind;
    }
  });
}

Status SetLaunchPreference(const Env& env, std::string_view name, std::string_view rel_path, std::string_view kind) {
  // Here a bad kind is reported ahead of a bad path; SetLaunchPreferences checks them the other
  // way round.
  if (!validKind(kind)) return Fail(launchErr("error.launch.invalid_kind", message::Args{{"kind", std::string(kind)}}));
  std::string rel = NormalizeRelPath(rel_path);
  if (rel.empty()) return Fail(launchErr("error.launch.invalid_rel_path"));
  return SetLaunchPreferences(env, name, {{rel, std::string(kind)}});
}

Status AddLaunchEntry(const Env& env, std::string_view name, std::string_view rel_path, std::string_view kind) {
  const std::string rel = NormalizeRelPath(rel_path);
  if (rel.empty() || Trim(name).empty()) return Fail(launchErr("error.launch.invalid_rel_path"));
  if (!validKind(kind)) return Fail(launchErr("error.launch.invalid_kind", message::Args{{"kind", std::string(kind)}}));
  auto dir = PackageInstallDir(env, name);
  if (!dir) return Fail(dir.error());
  const fs::path file = joinRel(*dir, rel);
  if (!inside(*dir, file)) return Fail(launchErr("error.launch.invalid_rel_path"));
  if (!IsRunnableName(file.filename().string())) return Fail(launchErr("error.launch.unsupported_type"));
  if (!regularFile(file)) return Fail(fileMissing(file));
  std::string stored = storedForm(kind);
  // An entry without a kind would be dropped by Dedupe, so "auto" is stored as gui here, for a
  // .bat too; AutoKind is not consulted.
  if (stored.empty()) stored = std::string(kGui);
  return updateIndex(env, [&](LaunchIndex& idx) {
    // Takes the path off the hidden list; otherwise ListLaunchCandidates would go on leaving it
    // out.
    if (auto r = idx.Removed.find(std::string(name)); r != idx.Removed.end()) {
      std::erase_if(r->second, [&](const std::string& p) { return EqualFold(p, rel); });
    }
    auto& entries = idx.Packages[std::string(name)];
    eraseFold(entries, rel);
    entries[rel] = stored;
  });
}

Status RemoveLaunchEntry(const Env& env, std::string_view name, std::string_view rel_path) {
  const std::string rel = NormalizeRelPath(rel_path);
  if (rel.empty() || Trim(name).empty()) return Fail(launchErr("error.launch.invalid_rel_path"));
  // Changes the index only and does not look for the file, so an entry whose file is gone can be
  // hidden too.
  return updateIndex(env, [&](LaunchIndex& idx) {
    auto& removed = idx.Removed[std::string(name)];
    if (!std::ranges::any_of(removed, [&](const std::string& p) { return EqualFold(p, rel); })) {
      removed.push_back(rel);
    }
    // The stored kind goes as well, so adding the entry again later starts without the old choice.
    if (auto p = idx.Packages.find(std::string(name)); p != idx.Packages.end()) eraseFold(p->second, rel);
  });
}

Result<fs::path> PackageIconPath(const Env& env, std::string_view name) {
  auto dir = PackageInstallDir(env, name);
  if (!dir) return Fail(dir.error());
  auto idx = readIndex(env);
  if (!idx) return Fail(idx.error());
  const auto entries = collect(*dir, launchManifest(env, name, *dir), *idx, name);
  auto isExe = [](const Entry& e) { return EqualFold(e.Path.extension().string(), ".exe"); };
  // The first pass accepts only GUI programs from any source, the second any .exe. A GUI program
  // found by the scan thus beats a console program named by a shortcut. The file's own kind
  // decides, not the user's choice.
  for (bool want_gui : {true, false}) {
    for (Source s : {Source::Shortcut, Source::Bin, Source::Scan}) {
      for (const auto& e : entries) {
        if (e.From == s && isExe(e) && (!want_gui || AutoKind(e.Path) == kGui)) return e.Path;
      }
    }
  }
  return fs::path();
}

}  // namespace zarn::launch
