// zarn cache list: the packages whose payloads the cache index records.
// zarn cache gc [--dry-run]: deletes partial downloads, store objects nothing
// references and stale download indexes. zarn cache purge NAME: drops one
// package from the cache index with the objects nothing else uses.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <system_error>

#include "cli/cli.hpp"
#include "cli/table.hpp"
#include "cli/session.hpp"
#include "core/cache/index.hpp"
#include "core/engine/engine.hpp"
#include "core/gc/maintenance.hpp"
#include "core/humanize/humanize.hpp"
#include "core/layout/layout.hpp"
#include "core/message/message.hpp"

namespace zarn::cli {
namespace {

// Reads the package entries and their file counts from the cache index, then prints them as a JSON
// array or as a table with a totals line. Both forms walk the same std::map, so the order is by
// name however the packages were recorded.
int runList(Session& s) {
  const Globals& g = s.globals();
  // A read-only command never creates a root: no database, nothing recorded.
  auto idx = s.CacheIndex(Open::Existing);
  if (!idx) {
    return s.Failed(idx.error());
  }
  std::map<std::string, cache::PackageEntry> packages;
  std::map<std::string, int64_t> counts;
  // A null index means there is no database yet. Both maps then stay empty, and the code below
  // prints [] or the "No cached packages." line with status 0.
  if (*idx) {
    packages = (*idx)->ListPackages();
    // Counts are a nicety: without them every package shows 0 files.
    if (auto c = (*idx)->PackageFileCounts()) counts = std::move(*c);
  }
  if (g.json) {
    Json out = Json::array();
    for (const auto& [name, e] : packages) {
      out.push_back(Json{{"name", name}, {"version", e.Version}, {"installed", e.Installed}, {"size", e.Size},
                         {"fileCount", counts[name]}});
    }
    std::cout << DumpJson(out) << '\n';
    return 0;
  }
  if (packages.empty()) {
    std::cout << "No cached packages.\n";
    return 0;
  }
  std::vector<std::vector<std::string>> rows;
  int64_t totalSize = 0;
  int64_t totalFiles = 0;
  for (const auto& [name, e] : packages) {
    // counts[name] gives 0 for a package without a count, so the row and the totals below still
    // work.
    rows.push_back({name, e.Version, std::to_string(counts[name]), humanize::Size(e.Size), e.Installed});
    totalSize += e.Size;
    totalFiles += counts[name];
  }
  PrintTable(std::cout, {"NAME", "VERSION", "FILES", "SIZE", "RECORDED"}, rows);
  std::cout << '\n'
            << packages.size() << (packages.size() == 1 ? " package, " : " packages, ") << totalFiles
            << (totalFiles == 1 ? " file, " : " files, ") << humanize::Size(totalSize) << '\n';
  return 0;
}

// Joins a number to its noun: 1 gives "1 object", while 0 and 2 give "0 objects" and "2 objects".
std::string plural(int64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// Prints the result of both gc and purge. A non-empty `purged` selects the purge wording; gc
// leaves it empty. The dry-run text is tested first, so it would win if both were set, but
// runPurge passes false. A gc that removed 2 files of 10 bytes in total prints "Removed 2 cache
// files, freed 10 B".
void printFreed(const Globals& g, int64_t removed, int64_t bytes, bool dry_run, std::string_view purged = {}) {
  if (g.json) {
    // A dry run uses different keys, so a script cannot mistake an estimate for a finished
    // deletion.
    Json out = dry_run ? Json{{"wouldRemove", removed}, {"wouldFreeBytes", bytes}}
                       : Json{{"removed", removed}, {"freedBytes", bytes}};
    if (!purged.empty()) out["name"] = purged;
    std::cout << DumpJson(out) << '\n';
  } else if (dry_run) {
    std::cout << "Would remove " << plural(removed, "orphaned object", "orphaned objects") << ", freeing "
              << humanize::Size(bytes) << " (dry run: nothing deleted)\n";
  } else if (!purged.empty()) {
    std::cout << "Purged " << purged << " from the cache: removed " << plural(removed, "object", "objects")
              << ", freed " << humanize::Size(bytes) << '\n';
  } else {
    std::cout << "Removed " << plural(removed, "cache file", "cache files") << ", freed " << humanize::Size(bytes)
              << '\n';
  }
}

// Cleaning goes through the root's engine; a root that does not exist has
// nothing to clean and is not created.
int runGC(Session& s, bool dry_run) {
  const Globals& g = s.globals();
  auto e = s.Engine(Open::Existing);
  if (!e) {
    return s.Failed(e.error());
  }
  // No root exists, so zero counts are printed in the same form as a real run, and the command
  // succeeds.
  if (!*e) {
    printFreed(g, 0, 0, dry_run);
    return 0;
  }
  auto r = (*e)->RunCacheGC(s.Ctx(), dry_run);
  // Closes the progress display before either the error or the summary is printed.
  s.FinishProgress();
  if (!r) {
    return s.Failed(r.error());
  }
  printFreed(g, r->RemovedBlobs, r->FreedBytes, dry_run);
  return 0;
}

// Drops one package through the engine and reports what was freed. Unlike gc, which succeeds when
// there is no root, a purge without one fails, because the named package cannot be in the index.
int runPurge(Session& s, const std::string& name) {
  auto e = s.Engine(Open::Existing);
  if (!e) {
    return s.Failed(e.error());
  }
  if (!*e) {
    // The kind matters as well as the text: the exit status is chosen from it, and a plain Error
    // would not say that the package was missing.
    return s.Failed(Error("package not in cache index: " + name, ErrorKind::NotExist));
  }
  auto r = (*e)->PurgeCachePackage(s.Ctx(), name);
  s.FinishProgress();
  if (!r) {
    return s.Failed(r.error());
  }
  printFreed(s.globals(), r->RemovedBlobs, r->FreedBytes, false, name);
  return 0;
}

}  // namespace

// Each callback only stores its command in g.run, which runs after parsing. `dryRun` and `name`
// are shared_ptrs because CLI11 fills them after this function has returned, and the closures that
// read them keep them alive.
void RegisterCacheCommands(CLI::App& app, Globals& g) {
  auto* cache = app.add_subcommand("cache", "Inspect and clean the package cache");
  cache->fallthrough();
  // Exactly one subcommand must follow, so a bare `zarn cache` is a usage error instead of doing
  // nothing.
  cache->require_subcommand(1);
  auto* list = cache->add_subcommand("list", "List the packages whose files the cache holds");
  list->fallthrough();
  list->callback([&g] { g.run = [&g] { Session s(g); return runList(s); }; });

  // Starts as false, so a gc without the flag really deletes.
  auto dryRun = std::make_shared<bool>(false);
  auto* gcCmd = cache->add_subcommand("gc", "Delete partial downloads and store objects nothing uses any more");
  gcCmd->fallthrough();
  gcCmd->add_flag("--dry-run", *dryRun, "Only count what would be deleted");
  gcCmd->callback([&g, dryRun] { g.run = [&g, dryRun] { Session s(g); return runGC(s, *dryRun); }; });

  auto name = std::make_shared<std::string>();
  auto* purge = cache->add_subcommand("purge", "Drop a package from the cache with the objects nothing else uses");
  purge->fallthrough();
  purge->add_option("name", *name, "Package name as the cache index records it")->required();
  purge->callback([&g, name] { g.run = [&g, name] { Session s(g); return runPurge(s, *name); }; });
}

}  // namespace zarn::cli
