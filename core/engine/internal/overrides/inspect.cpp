// The inspection record: a package's effective manifest beside its bucket's.

#include <fmt/format.h>

#include "core/apps/apps.hpp"
#include "core/base/strings.hpp"
#include "core/engine/internal/overrides/overrides.hpp"
#include "core/engine/internal/runtime/pkgref.hpp"

namespace zarn::overrides {
namespace {

// Both manifests of the record pass through here, so they are shortened and laid out by one rule
// and can be compared side by side. A std::exception thrown on the way becomes an error that
// begins with what, since the callers handle only Result.
Result<std::string> encode(const manifest::Manifest& m, std::string_view what) {
  try {
    return FormatManifestForDisplay(DumpJsonCompact(manifest::Encode(m)));
  } catch (const std::exception& e) {
    return Fail(std::string(what) + ": " + e.what());
  }
}

// UTF-8 bytes after the first of a character have the form 10xxxxxx, so the top two bits alone
// decide.
bool continuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Every URL needs a non-blank hash in its place.
bool missingHash(const std::vector<std::string>& urls, const std::vector<std::string>& hashes) {
  // Hashes belong to URLs by position: two URLs with one hash count as missing, one URL with two
  // hashes does not. Without URLs nothing is missing.
  for (size_t i = 0; i < urls.size(); ++i) {
    if (i >= hashes.size() || TrimView(hashes[i]).empty()) return true;
  }
  return false;
}

}  // namespace

// The limit applies to the compact text, so the indented result may be longer. Text that does not
// parse, as is usual after a cut, is returned as it stands.
std::string FormatManifestForDisplay(std::string_view compact) {
  bool cut = compact.size() > kMaxDisplayedManifestBytes;
  size_t n = compact.size();
  if (cut) {
    // Reading compact[n] is within range because a cut means the text is longer than n. If the
    // limit falls before the third byte of a three-byte character, n steps back two places to its
    // first byte and the whole character is left out.
    n = kMaxDisplayedManifestBytes;
    // The byte after the cut continuing a character means the cut is inside
    // it: end before that character instead of showing half of it.
    while (n > 0 && continuationByte(compact[n])) --n;
  }
  std::string_view head = compact.substr(0, n);
  std::string out;
  if (auto doc = ParseJson(head)) {
    out = DumpJson(*doc);
  } else {
    out = std::string(head);
  }
  if (cut) {
    out += '\n';
    out += kTruncatedLine;
  }
  return out;
}

Json ToJson(const InstallManifestInfo& info) {
  Json j = Json::object();
  j["manifestPath"] = info.ManifestPath;
  j["manifestJSON"] = info.ManifestJSON;
  j["bucketManifestJSON"] = info.BucketManifestJSON;
  j["version"] = info.Version;
  j["downloadUrls"] = info.DownloadURLs;
  j["bucketDownloadUrls"] = info.BucketDownloadURLs;
  j["urlOverrideActive"] = info.URLOverrideActive;
  j["urlOverrideStale"] = info.URLOverrideStale;
  j["jsonOverrideActive"] = info.JSONOverrideActive;
  j["jsonOverrideStale"] = info.JSONOverrideStale;
  j["hashes"] = info.Hashes;
  // The fields above are written even when empty or false. These may be absent, which a reader has
  // to take as empty or false.
  SetIfNotEmpty(j, "architecture", info.Architecture);
  SetIfNotEmpty(j, "availableArchitectures", info.AvailableArchitectures);
  SetIfNotEmpty(j, "defaultArchitecture", info.DefaultArchitecture);
  SetIfNotEmpty(j, "hasInstallerScript", info.HasInstallerScript);
  SetIfNotEmpty(j, "unverified", info.Unverified);
  return j;
}

Result<InstallManifestInfo> BuildInstallManifestInfo(const fs::path& manifest_path, const manifest::Manifest& bucket,
                                                     const manifest::Manifest& effective, const Resolution& flags) {
  InstallManifestInfo info;
  info.ManifestPath = manifest_path.string();
  // The architecture is chosen from the bucket's manifest and used for both, so the two URL lists
  // describe the same build even if an edit changed the architecture blocks.
  std::string arch = bucket.SelectedArchitecture();
  info.Architecture = arch;
  info.DefaultArchitecture = arch;
  info.AvailableArchitectures = bucket.AvailableArchitectures();
  info.BucketDownloadURLs = bucket.GetURLsForInstall(arch);
  info.DownloadURLs = effective.GetURLsForInstall(arch);
  info.Hashes = effective.GetHashesForInstall(arch);
  info.Version = effective.Version;
  info.HasInstallerScript = effective.HasInstallerScriptForInstall(arch);
  info.JSONOverrideActive = flags.JSONOverrideActive;
  info.JSONOverrideStale = flags.JSONOverrideStale;
  // With an edited manifest active the downloads come from that manifest. The resolver may still
  // report stored URLs beside it, so both URL flags are cleared here.
  info.URLOverrideActive = flags.URLOverrideActive && !flags.JSONOverrideActive;
  info.URLOverrideStale = flags.URLOverrideStale && !flags.JSONOverrideActive;
  // Needs the flags and lists set above. It speaks only of overrides: a bucket manifest that lacks
  // hashes is not marked.
  info.Unverified = (info.URLOverrideActive || info.JSONOverrideActive) && missingHash(info.DownloadURLs, info.Hashes);

  auto bucketText = encode(bucket, "marshal manifest");
  if (!bucketText) return Fail(bucketText.error());
  auto effectiveText = encode(effective, "marshal effective manifest");
  if (!effectiveText) return Fail(effectiveText.error());
  info.BucketManifestJSON = std::move(*bucketText);
  info.ManifestJSON = std::move(*effectiveText);
  return info;
}

// Passes no install request, so only stored overrides can change the result.
Result<PackageManifest> ResolvePackageManifest(const OverrideEnv& env, const Context& ctx, std::string_view ref) {
  if (!env.Layout || !env.Catalog.Registry || !env.Catalog.Index) return Fail("engine not configured");
  auto resolved = catalog::ResolveInstallRef(env.Catalog, ctx, ref);
  if (!resolved) return Fail(resolved.error());
  auto found = env.Catalog.Registry->FindManifest(ReplaceAll(runtime::ManifestLookupRef(*resolved), "\\", "/"));
  if (!found) return FailWrap("find manifest", found.error());
  PackageManifest out{*resolved, found->Path, std::move(found->Manifest), {}};
  // The manifest was moved into out beforehand, so the resolver must be given out.Bucket;
  // found->Manifest no longer holds it.
  auto res = ResolveManifestOverrides(env, out.Ref, out.Path, &out.Bucket, out.Bucket.SelectedArchitecture(), nullptr);
  if (!res) return Fail(res.error());
  out.Overrides = std::move(*res);
  return out;
}

Result<InstallManifestInfo> InspectPackageManifest(const OverrideEnv& env, const Context& ctx, std::string_view ref) {
  auto p = ResolvePackageManifest(env, ctx, ref);
  if (!p) return Fail(p.error());
  // Effective can be dereferenced because the resolver was given a manifest and then fills it on
  // every successful return.
  return BuildInstallManifestInfo(p->Path, p->Bucket, *p->Overrides.Effective, p->Overrides);
}

// Shows what was recorded at install time, without asking the bucket or the stored overrides.
Result<InstallManifestInfo> InspectInstalledManifest(const OverrideEnv& env, std::string_view name,
                                                     std::string_view version) {
  if (TrimView(name).empty() || TrimView(version).empty()) return Fail("package name and version required");
  if (!env.Layout) return Fail("engine not configured");
  auto dir = env.Layout->VersionDir(name, version);
  if (!dir) return FailWrap("load install record", dir.error());
  auto rec = apps::LoadInstallRecord(*dir);
  if (!rec) return FailWrap("load install record", rec.error());
  if (rec->Manifest.is_null()) {
    return Fail(fmt::format("no manifest stored for {}@{}", name, version));
  }
  auto m = manifest::Decode(rec->Manifest);
  if (!m) return FailWrap("load install record", m.error());
  // The stored manifest stands on both sides and the flags keep their defaults, so the record
  // shows no difference and no active override.
  return BuildInstallManifestInfo(*dir / std::string(apps::kInstallRecordFile), *m, *m, Resolution{});
}

}  // namespace zarn::overrides
