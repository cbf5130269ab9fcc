// zarn cat REF: the manifest an install of REF would use, overrides applied.
// zarn override set|clear|list: the user's replacements for a package's
// download addresses or for its whole manifest. Both kinds are kept against
// the bucket manifest they were made for, and stop applying once the bucket
// changes that manifest.
#include <iostream>

#include "cli/cli.hpp"
#include "cli/session.hpp"
#include "cli/table.hpp"
#include "core/base/json.hpp"
#include "core/base/strings.hpp"
#include "core/config/config.hpp"
#include "core/engine/engine.hpp"
#include "core/manifest/manifest.hpp"
#include "core/platform/platform.hpp"

namespace zarn::cli {
namespace {

namespace fs = std::filesystem;

// The engine of an existing root: nothing to show or change without one.
Result<engine::Engine*> existingEngine(Session& s) {
  auto e = s.Engine(Open::Existing);
  if (!e) return Fail(e.error());
  // Success can still carry a null engine. Turning that into an error here lets callers use the
  // pointer without a second check.
  if (!*e) return Fail(Error("no buckets: add one with zarn bucket add main", ErrorKind::BucketNotInstalled));
  return *e;
}

int runCat(Session& s, const std::string& ref) {
  auto e = existingEngine(s);
  if (!e) return s.Failed(e.error());
  auto p = (*e)->EffectiveManifest(s.Ctx(), ref);
  // Runs before the result is looked at, so that both the error and the manifest are printed after
  // it.
  s.FinishProgress();
  if (!p) return s.Failed(p.error());
  // JSON either way: the text is a manifest, and --json gets the same.
  std::cout << DumpJson(manifest::Encode(*p->Overrides.Effective)) << '\n';
  return 0;
}

// A valid call fills either urls or manifest, not both; hashes may only accompany urls. runSet
// enforces this, not the option parser.
struct SetArgs {
  std::string ref;
  std::vector<std::string> urls;
  std::vector<std::string> hashes;
  std::string manifest;
};

// Arguments and the replacement file are checked before the engine is asked for, so bad input
// fails without changing anything. After storing, the package is inspected again, and the output
// reports that state rather than the request.
int runSet(Session& s, const SetArgs& a) {
  const Globals& g = s.globals();
  // The two sides are equal both when neither option is given and when both are, so one test
  // refuses both cases. With only --url it compares false to true and passes.
  if (a.urls.empty() == a.manifest.empty()) {
    return s.Failed(Error("override set: give either --url or --manifest", ErrorKind::InvalidArgument));
  }
  // Reached with --manifest and --hash together, which the test above lets through.
  if (!a.hashes.empty() && a.urls.empty()) {
    return s.Failed(Error("override set: --hash goes with --url", ErrorKind::InvalidArgument));
  }
  std::string text;
  if (!a.manifest.empty()) {
    // Bounded like a bucket manifest.
    auto read = platform::ReadFile(a.manifest, manifest::kMaxManifestBytes + 1);
    if (!read) return s.Failed(Error::Wrap("read " + a.manifest, read.error()));
    // The read asks for one byte more than the limit: a file of exactly kMaxManifestBytes passes,
    // while one that is a byte longer shows up here as too large instead of being cut off
    // unnoticed.
    if (read->size() > manifest::kMaxManifestBytes) {
      return s.Failed(Error(a.manifest + " is larger than a manifest may be", ErrorKind::InvalidArgument));
    }
    text = std::move(*read);
    // A file holding only whitespace counts as empty too.
    if (TrimView(text).empty()) return s.Failed(Error(a.manifest + " is empty", ErrorKind::InvalidArgument));
  }
  auto e = existingEngine(s);
  if (!e) return s.Failed(e.error());
  auto resolved = (*e)->ResolveInstallRef(s.Ctx(), a.ref);
  if (!resolved) return s.Failed(resolved.error());
  // Stored under the resolved reference, not the text the user typed. Exactly one of the two
  // setters runs, as the check at the top guarantees.
  Status st = a.manifest.empty() ? (*e)->SetManifestDownloadOverrideForRef(s.Ctx(), *resolved, a.urls, a.hashes)
                                 : (*e)->SetManifestJSONOverrideForRef(s.Ctx(), *resolved, text);
  s.FinishProgress();
  if (!st) return s.Failed(st.error());
  auto info = (*e)->InspectPackageManifest(s.Ctx(), *resolved);
  if (!info) return s.Failed(info.error());
  if (g.json) {
    std::cout << DumpJson(overrides::ToJson(*info)) << '\n';
    return 0;
  }
  // The setter can succeed without keeping a manifest override, so success alone does not prove
  // there is one. This is a normal outcome and exits with 0.
  if (!a.manifest.empty() && !info->JSONOverrideActive) {
    std::cout << "The manifest is the same as the bucket's: no override kept for " << *resolved << '\n';
    return 0;
  }
  std::cout << "Override set for " << *resolved << (a.manifest.empty() ? " (download)" : " (manifest)") << '\n';
  if (info->Unverified) {
    std::cout << "warning: no hash is given for some downloads; installs of " << *resolved
              << " will not be verified\n";
  }
  return 0;
}

// With neither flag both kinds are cleared. The two steps are separate: if the second fails, the
// download override is already gone, and if the first fails, the second is not tried.
int runClear(Session& s, const std::string& ref, bool url_only, bool manifest_only) {
  const Globals& g = s.globals();
  auto e = existingEngine(s);
  if (!e) return s.Failed(e.error());
  // An override of a package the buckets no longer offer can still be
  // cleared under the name it was given.
  auto resolved = (*e)->ResolveInstallRef(s.Ctx(), ref);
  // Any failure to resolve falls back to the trimmed text, so the user must then give the name
  // under which the override was stored.
  std::string key = resolved ? *resolved : Trim(ref);
  bool both = !url_only && !manifest_only;
  if (both || url_only) {
    if (auto st = (*e)->ClearManifestDownloadOverride(key); !st) return s.Failed(st.error());
  }
  if (both || manifest_only) {
    if (auto st = (*e)->ClearManifestJSONOverride(key); !st) return s.Failed(st.error());
  }
  s.FinishProgress();
  if (g.json) {
    std::cout << DumpJson(Json{{"ref", key}, {"cleared", true}}) << '\n';
  } else {
    std::cout << "Override cleared for " << key << '\n';
  }
  return 0;
}

// Reads the overrides straight from the config instead of going through the engine, so listing
// does not need one. JSON and table rows are built in the same pass and hold the same entries in
// the same order.
int runList(Session& s) {
  const Globals& g = s.globals();
  auto root = s.RootPath();
  if (!root) return s.Failed(root.error());
  std::map<std::string, config::DownloadOverride> downloads;
  std::map<std::string, config::ManifestOverride> manifests;
  // Without a root both maps stay empty, and the command ends with an empty array or "No
  // overrides." instead of an error.
  if (s.RootExists()) {
    auto d = config::ReadConfigManifestDownloadOverrides(*root);
    if (!d) return s.Failed(d.error());
    auto m = config::ReadConfigManifestJSONOverrides(*root);
    if (!m) return s.Failed(m.error());
    downloads = std::move(*d);
    manifests = std::move(*m);
  }
  // Stale when the bucket no longer has the manifest, or it changed since.
  auto reg = s.Buckets(Open::Existing);
  if (!reg) return s.Failed(reg.error());
  auto stale = [&](const std::string& key, const std::string& base) {
    auto found = (*reg)->FindManifest(key);
    // Any failed lookup counts as stale, not just a missing manifest.
    return !found || overrides::OverrideStale(found->Path, base);
  };
  Json out = Json::array();
  std::vector<std::vector<std::string>> rows;
  for (const auto& [key, o] : downloads) {
    bool isStale = stale(key, o.BaseHash);
    out.push_back(Json{{"ref", key}, {"kind", "download"}, {"stale", isStale}, {"urls", o.URLs}, {"hashes", o.Hashes}});
    rows.push_back({key, "download", isStale ? "stale" : "active", Join(o.URLs, " ")});
  }
  for (const auto& [key, o] : manifests) {
    // An entry with blank text replaces nothing, so it is left out of both outputs.
    if (TrimView(o.JSON).empty()) continue;
    bool isStale = stale(key, o.BaseHash);
    // The replacement text itself is not listed; the matching row keeps an empty fourth cell
    // because the table has four columns.
    out.push_back(Json{{"ref", key}, {"kind", "manifest"}, {"stale", isStale}});
    rows.push_back({key, "manifest", isStale ? "stale" : "active", ""});
  }
  if (g.json) {
    std::cout << DumpJson(out) << '\n';
    return 0;
  }
  if (rows.empty()) {
    std::cout << "No overrides.\n";
    return 0;
  }
  // Escaped for the terminal only; the JSON was built earlier from the unescaped addresses.
  for (auto& r : rows) r[3] = EscapeControls(r[3]);
  PrintTable(std::cout, {"PACKAGE", "KIND", "STATE", "URLS"}, rows);
  return 0;
}

}  // namespace

// Option values live in shared pointers because parsing writes them after this function returns
// and the stored jobs read them later still. Each callback only sets g.run; the Session is created
// when that job runs and lasts until its command returns.
void RegisterOverrideCommands(CLI::App& app, Globals& g) {
  auto catRef = std::make_shared<std::string>();
  auto* cat = app.add_subcommand("cat", "Print the manifest an install would use, overrides applied");
  cat->fallthrough();
  cat->add_option("REF", *catRef, "[bucket/]name")->required();
  cat->callback([&g, catRef] { g.run = [&g, catRef] { Session s(g); return runCat(s, *catRef); }; });

  auto* group = app.add_subcommand("override", "Replace a package's download addresses or its whole manifest");
  group->fallthrough();
  group->require_subcommand(1);

  auto set = std::make_shared<SetArgs>();
  auto* setCmd = group->add_subcommand("set", "Set an override (--url with optional --hash, or --manifest)");
  setCmd->fallthrough();
  setCmd->add_option("REF", set->ref, "[bucket/]name")->required();
  setCmd->add_option("--url", set->urls, "Download address (repeat for several downloads)");
  setCmd->add_option("--hash", set->hashes, "Hash of each download as ALGO:HEX, in the same order");
  setCmd->add_option("--manifest", set->manifest, "File holding the whole replacement manifest");
  setCmd->callback([&g, set] { g.run = [&g, set] { Session s(g); return runSet(s, *set); }; });

  auto clearRef = std::make_shared<std::string>();
  auto urlOnly = std::make_shared<bool>(false);
  auto manifestOnly = std::make_shared<bool>(false);
  auto* clear = group->add_subcommand("clear", "Remove a package's overrides (both kinds unless one is named)");
  clear->fallthrough();
  clear->add_option("REF", *clearRef, "[bucket/]name")->required();
  auto* u = clear->add_flag("--url", *urlOnly, "Only the download override");
  // Giving both flags is refused while parsing; to clear both kinds the user gives neither.
  clear->add_flag("--manifest", *manifestOnly, "Only the manifest override")->excludes(u);
  clear->callback([&g, clearRef, urlOnly, manifestOnly] {
    g.run = [&g, clearRef, urlOnly, manifestOnly] {
      Session s(g);
      return runClear(s, *clearRef, *urlOnly, *manifestOnly);
    };
  });

  auto* list = group->add_subcommand("list", "List the overrides and whether each still applies");
  list->fallthrough();
  list->callback([&g] { g.run = [&g] { Session s(g); return runList(s); }; });
}

}  // namespace zarn::cli
