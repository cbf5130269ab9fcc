// zarn search QUERY and zarn info REF: the catalog from the command line.
//
// A command-line process has no engine keeping an index in memory, so search
// reads the persisted snapshot beside the buckets and rescans only buckets
// whose commit (or, for plain folders, whose files) changed. No git runs.
#include <algorithm>
#include <iostream>

#include "cli/cli.hpp"
#include "cli/session.hpp"
#include "cli/table.hpp"
#include "core/apperr/kinds.hpp"
#include "core/base/json.hpp"
#include "core/base/strings.hpp"
#include "core/bucket/bucket.hpp"
#include "core/config/config.hpp"
#include "core/engine/internal/catalog/catalog.hpp"
#include "core/engine/internal/runtime/pkgref.hpp"
#include "core/engine/internal/runtime/searchindex.hpp"
#include "core/layout/layout.hpp"

namespace zarn::cli {
namespace {

namespace fs = std::filesystem;

struct Catalog {
  fs::path root;
  fs::path snapshot;
  std::vector<std::pair<std::string, fs::path>> buckets;
  runtime::Index index;
  bool loaded = false;  // index filled from the snapshot
};

Status listBuckets(Session& s, Catalog& cat) {
  auto root = s.Layout();
  if (!root) return Fail(root.error());
  cat.root = (*root)->Root();
  fs::path dir = (*root)->Buckets();
  cat.snapshot = dir / std::string(runtime::kSnapshotFile);
  auto names = bucket::ListBucketDirs(dir);
  if (!names) return Fail(names.error());
  for (const auto& n : *names) cat.buckets.emplace_back(n, dir / n);
  return {};
}

void loadIndex(Catalog& cat) {
  if (cat.loaded) return;
  cat.loaded = true;
  auto snap = runtime::LoadCatalogSnapshot(cat.snapshot, cat.buckets);
  cat.index.Replace(std::move(snap.entries), std::move(snap.loaded));
}

int runSearch(Session& s, const std::string& query, const std::vector<std::string>& only) {
  const Globals& g = s.globals();
  Catalog cat;
  if (auto st = listBuckets(s, cat); !st) {
    return s.Failed(st.error());
  }
  auto hidden = catalog::HiddenFromSettings(s.SettingsOrDefault());
  // Straight over the snapshot's bytes when it is current; otherwise rebuild
  // what changed (which rewrites the snapshot) and search that.
  auto found = runtime::SearchCatalogSnapshot(cat.snapshot, cat.buckets, query, only, hidden);
  if (!found) {
    loadIndex(cat);
    found.emplace();
    for (const auto& e : cat.index.Search(query, only, hidden)) found->push_back(*e);
  }
  if (g.json) {
    Json out = Json::array();
    for (const auto& e : *found) out.push_back(types::ToJson(catalog::ToPackage(e, false)));
    std::cout << DumpJson(out) << '\n';
    return 0;
  }
  if (found->empty()) {
    if (cat.buckets.empty()) {
      std::cout << "No buckets. Add one with: zarn bucket add main\n";
    } else {
      std::cout << "No packages match '" << EscapeControls(Trim(query)) << "'.\n";
    }
    return 0;
  }
  // Every cell comes from a bucket: shown, never obeyed by the terminal.
  std::vector<std::vector<std::string>> rows;
  rows.reserve(found->size());
  for (const auto& e : *found) {
    rows.push_back({EscapeControls(e.Name), EscapeControls(e.Version), EscapeControls(e.Bucket),
                    EscapeControls(e.Description)});
  }
  PrintTable(std::cout, {"NAME", "VERSION", "BUCKET", "DESCRIPTION"}, rows);
  return 0;
}

// ---- info ----------------------------------------------------------------------------

// The catalog is loaded only when the manifest is not where the reference
// points: a plain lookup reads one file, not the whole snapshot.
Result<bucket::FoundManifest> findForInfo(const bucket::Registry& reg, Catalog& cat, const std::string& ref) {
  std::string lookup = ReplaceAll(runtime::ManifestLookupRef(ref), "\\", "/");
  auto found = reg.FindManifest(lookup);
  if (!found && lookup.find('/') == std::string::npos) {
    // A bare name not in main: the catalog's best match elsewhere.
    loadIndex(cat);
    if (auto e = cat.index.ResolvePackage(runtime::PackageBaseName(ref), "")) {
      if (auto other = reg.FindManifest(e->Bucket + "/" + e->Name)) return other;
    }
  }
  if (!found && found.error().Is(ErrorKind::BucketNotInstalled)) {
    std::string name = runtime::PackageBucketName(lookup);
    if (bucket::GetKnownBucketURL(name)) {
      return Fail(Error::WrapText("bucket not found: " + name + " (add it with: zarn bucket add " + name + ")",
                                  found.error()));
    }
  }
  return found;
}

Json infoJson(const bucket::FoundManifest& f, const std::string& source, const std::string& name) {
  const auto& m = f.Manifest;
  Json j = Json::object();
  j["name"] = name;
  j["version"] = m.Version;
  j["bucket"] = f.Bucket;
  SetIfNotEmpty(j, "description", m.Description);
  SetIfNotEmpty(j, "homepage", m.Homepage);
  SetIfNotEmpty(j, "license", m.GetLicense());
  SetIfNotEmpty(j, "deprecated", m.IsDeprecatedMarked());
  SetIfNotEmpty(j, "architectures", m.AvailableArchitectures());
  SetIfNotEmpty(j, "urls", m.GetURLs());
  SetIfNotEmpty(j, "binaries", m.Binaries());
  SetIfNotEmpty(j, "depends", m.Depends);
  SetIfNotEmpty(j, "notes", m.GetNotes());
  j["manifest"] = f.Path.string();
  SetIfNotEmpty(j, "source", source);
  return j;
}

int runInfo(Session& s, const std::string& ref) {
  const Globals& g = s.globals();
  if (TrimView(ref).empty()) {
    return s.Failed(Error("empty package name", ErrorKind::InvalidArgument));
  }
  // Info shows the bucket's current manifest whatever version is pinned, but
  // a pinned version that could never name a version is refused, not dropped.
  if (auto pinned = runtime::ValidatePackageVersion(runtime::ParsePkgRef(ref).Version); !pinned) {
    return s.Failed(pinned.error());
  }
  Catalog cat;
  if (auto st = listBuckets(s, cat); !st) {
    return s.Failed(st.error());
  }
  auto reg = s.Buckets(Open::Existing);
  if (!reg) {
    return s.Failed(reg.error());
  }
  auto found = findForInfo(**reg, cat, Trim(ref));
  if (!found) {
    Error err = found.error();
    if (err.Is(ErrorKind::ManifestNotFound)) {
      loadIndex(cat);
      catalog::Components c{**s.Layout(), *reg, &cat.index, nullptr};
      err = catalog::WrapManifestNotFound(c, Trim(ref), err);
    }
    return s.Failed(err);
  }
  std::string name = found->Path.filename().string();
  if (EndsWith(name, ".json")) name.resize(name.size() - 5);
  auto bucket = (*reg)->Get(found->Bucket);
  std::string source = bucket ? bucket->RepoURL : "";
  Json j = infoJson(*found, source, name);
  if (g.json) {
    std::cout << DumpJson(j) << '\n';
    return 0;
  }
  // Values are padded to one column past the longest label; every value but
  // the fixed texts comes from the bucket, so control characters are shown
  // as escapes.
  constexpr std::string_view kLabels[] = {"Name:",     "Version:",       "Bucket:",    "Description:",
                                          "Homepage:", "License:",       "Binaries:",  "Architectures:",
                                          "Depends:",  "Download:",      "Manifest:",  "Source:",
                                          "Notes:"};
  size_t width = 0;
  for (auto l : kLabels) width = std::max(width, l.size() + 1);
  auto line = [width](std::string_view label, const std::string& value) {
    if (!value.empty()) std::cout << label << std::string(label.size() < width ? width - label.size() : 1, ' ') << EscapeControls(value) << '\n';
  };
  auto list = [&](std::string_view label, const char* key) {
    if (j.contains(key)) line(label, Join(j[key].get<std::vector<std::string>>(), ", "));
  };
  const auto& m = found->Manifest;
  line("Name:", name);
  line("Version:", m.Version + (m.IsDeprecatedMarked() ? " (deprecated)" : ""));
  line("Bucket:", found->Bucket);
  line("Description:", m.Description);
  line("Homepage:", m.Homepage);
  line("License:", m.GetLicense());
  list("Architectures:", "architectures");
  list("Binaries:", "binaries");
  list("Depends:", "depends");
  list("Download:", "urls");
  line("Manifest:", found->Path.string());
  line("Source:", source);
  for (const auto& note : m.GetNotes()) line("Notes:", note);
  return 0;
}

}  // namespace

void RegisterSearchCommands(CLI::App& app, Globals& g) {
  auto query = std::make_shared<std::string>();
  auto buckets = std::make_shared<std::vector<std::string>>();
  auto* search = app.add_subcommand("search", "Find packages by name or description");
  search->fallthrough();
  search->add_option("QUERY", *query, "Text to look for (case does not matter)")->required();
  search->add_option("-b,--bucket", *buckets, "Only these buckets");
  search->callback([&g, query, buckets] { g.run = [&g, query, buckets] { Session s(g); return runSearch(s, *query, *buckets); }; });

  auto ref = std::make_shared<std::string>();
  auto* info = app.add_subcommand("info", "Show a package's manifest and where it comes from");
  info->fallthrough();
  info->add_option("REF", *ref, "[bucket/]name")->required();
  info->callback([&g, ref] { g.run = [&g, ref] { Session s(g); return runInfo(s, *ref); }; });
}

}  // namespace zarn::cli
