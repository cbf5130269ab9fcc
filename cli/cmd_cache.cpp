// zarn cache list: the packages whose payloads the cache index records.
#include <iostream>
#include <system_error>

#include "cli/cli.hpp"
#include "cli/table.hpp"
#include "core/cache/index.hpp"
#include "core/humanize/humanize.hpp"

namespace zarn::cli {
namespace {

// A read-only command must not create a root: without a database there is
// simply nothing recorded.
Result<std::unique_ptr<cache::Index>> openExisting(const std::filesystem::path& root) {
  std::error_code ec;
  if (!std::filesystem::exists(root / "cache" / "index.db", ec)) return std::unique_ptr<cache::Index>();
  return cache::NewIndex(root);
}

int runList(const Globals& g) {
  auto root = RootDir();
  if (!root) {
    PrintError(root.error());
    return 1;
  }
  auto idx = openExisting(*root);
  if (!idx) {
    PrintError(idx.error());
    return 1;
  }
  std::map<std::string, cache::PackageEntry> packages;
  std::map<std::string, int64_t> counts;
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

}  // namespace

void RegisterCacheCommands(CLI::App& app, Globals& g) {
  auto* cache = app.add_subcommand("cache", "Inspect the package cache");
  cache->fallthrough();
  cache->require_subcommand(1);
  auto* list = cache->add_subcommand("list", "List the packages whose files the cache holds");
  list->fallthrough();
  list->callback([&g] { g.run = [&g] { return runList(g); }; });
}

}  // namespace zarn::cli
