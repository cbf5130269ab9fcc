// Resolving and storing manifest overrides.

#include "core/engine/internal/overrides/overrides.hpp"

#include <fmt/format.h>

#include "core/base/strings.hpp"
#include "core/config/config.hpp"
#include "core/crypto/crypto.hpp"
#include "core/engine/internal/runtime/pkgref.hpp"

namespace zarn::overrides {
namespace {

// Keeps the order and closes the gaps: "a", " ", " b " becomes "a", "b". An empty result is how
// the callers recognise that nothing was given.
std::vector<std::string> nonBlank(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    if (std::string t = Trim(v); !t.empty()) out.push_back(std::move(t));
  }
  return out;
}

std::unexpected<Error> notConfigured() { return Fail("engine not configured"); }

// What it takes to turn a reference into a bucket manifest and store something for it. Calls that
// only write under a known key need just the Layout.
bool canResolve(const OverrideEnv& env) { return env.Layout && env.Catalog.Registry && env.Catalog.Index; }

// Ref is the resolved reference, not the caller's text, so the key made from it belongs to the
// manifest at Path.
struct Found {
  std::string Ref;
  fs::path Path;
};

// The install reference and its bucket manifest, the bucket made available.
Result<Found> findBucketManifest(const OverrideEnv& env, const Context& ctx, std::string_view ref) {
  auto resolved = catalog::ResolveInstallRef(env.Catalog, ctx, ref);
  if (!resolved) return Fail(resolved.error());
  // Manifests are looked up with forward slashes, so a reference written with backslashes finds
  // the same one.
  std::string lookup = ReplaceAll(runtime::ManifestLookupRef(*resolved), "\\", "/");
  auto found = env.Catalog.Registry->FindManifest(lookup);
  if (!found) return FailWrap("find manifest", found.error());
  return Found{*resolved, found->Path};
}

// The digest saved with an override as its base; OverrideStale later hashes the file again and
// compares the two.
Result<std::string> hashBucketManifest(const fs::path& path) {
  auto digest = crypto::Sha256File(path);
  if (!digest) return FailWrap("hash bucket manifest", digest.error());
  return digest;
}

// The version of the bucket manifest a stored override was saved against
// (its hash still matching says the file is unchanged); empty when the file
// does not read.
std::string savedForVersion(const fs::path& manifest_path) {
  auto bucket = manifest::ParseFile(manifest_path);
  return bucket ? bucket->Version : std::string();
}

// Null when the manifest has no install block for this architecture or the block has no url.
const Json* blockURL(const manifest::Manifest& m, std::string_view arch) {
  const Json* block = m.InstallBlock(arch);
  if (!block || !block->is_object() || !block->contains("url")) return nullptr;
  return &block->at("url");
}

// An edited manifest whose architecture block names a new download while
// its top-level url is the bucket's: the top level would win and the edit
// go unused, so the block's url and hash are taken. Both edited differently
// is refused rather than guessed.
Status preferEditedArchitectureURL(manifest::Manifest& edited, const manifest::Manifest& bucket,
                                   std::string_view arch) {
  const Json* block = blockURL(edited, arch);
  // Without a block url there is no edit to rescue, and without a top-level url nothing stands in
  // its way. An empty array counts as no url.
  if (!block || edited.URL.is_null() || (edited.URL.is_array() && edited.URL.empty())) return {};
  const Json* bucket_block = blockURL(bucket, arch);
  // The block is the same as the bucket's, so the user did not touch it and the top level may go
  // on winning.
  if (bucket_block && *bucket_block == *block) return {};
  // Say the bucket has A at the top and the edit adds a block with B. If the top is still A, it is
  // dropped and B is used; if the top was changed to C, there are two edits and no way to tell
  // which one is meant.
  if (edited.URL != bucket.URL) {
    return Fail(fmt::format("manifest override sets both url and architecture.{}.url; keep one",
                            edited.ArchitectureForInstall(arch)));
  }
  // The hash has to go along with the url: it belongs to the top-level download and would not
  // match the block's.
  edited.URL = Json();
  edited.Hash = Json();
  return {};
}

}  // namespace

// Gives one package one key: with or without the default bucket in front, in any letter case of
// that bucket, and with either kind of slash. Writers and the resolver must both go through it, or
// a stored override would not be found again.
std::string OverrideKey(std::string_view ref) {
  std::string r = ReplaceAll(runtime::ManifestLookupRef(ref), "\\", "/");
  std::string prefix = std::string(runtime::kDefaultBucket) + "/";
  if (EqualFold(r.substr(0, prefix.size()), prefix)) r = r.substr(prefix.size());
  return config::NormalizeManifestOverrideKey(r);
}

// Stale means that a match could not be shown: besides a different digest, a blank base hash, a
// blank path and a file that cannot be hashed all count.
bool OverrideStale(const fs::path& manifest_path, std::string_view base_hash) {
  std::string_view base = TrimView(base_hash);
  if (base.empty() || Trim(manifest_path.string()).empty()) return true;
  auto digest = crypto::Sha256File(manifest_path);
  return !digest || *digest != base;
}

// Precedence runs from an active manifest edit to the request's URLs, then the stored URLs, then
// the bucket's manifest as it is. A stale override is reported in the flags and passed over, while
// an unreadable config, a broken edit or invalid URLs are errors.
Result<Resolution> ResolveManifestOverrides(const OverrideEnv& env, std::string_view ref, const fs::path& manifest_path,
                                            const manifest::Manifest* m, std::string_view arch,
                                            const types::InstallRequest* request) {
  Resolution res;
  if (!m) return res;
  // Starting from a copy of the bucket's manifest lets every later return that ignores an override
  // still carry a complete result. Only a null m leaves Effective empty.
  res.Effective = *m;
  std::string key = OverrideKey(ref);

  std::optional<config::DownloadOverride> stored;
  // Without a Layout there is no config to read, but overrides in the request still apply.
  if (env.Layout) {
    auto cfg = config::ReadConfig(env.Layout->Root());
    if (!cfg) return FailWrap("read manifest overrides", cfg.error());
    if (auto it = cfg->ManifestJSONOverrides.find(key);
        it != cfg->ManifestJSONOverrides.end() && !TrimView(it->second.JSON).empty()) {
      // The hash has to be checked first: only while the file is unchanged does its version tell
      // what the edit was made for. With an unchanged file at 2.0 and an install of 1.0, the edit
      // is passed over and 2.0 is reported. An empty version is not taken as a mismatch.
      if (OverrideStale(manifest_path, it->second.BaseHash)) {
        res.JSONOverrideStale = true;
      } else if (std::string saved = savedForVersion(manifest_path); !saved.empty() && saved != m->Version) {
        // Made for the bucket's version; this install is of another.
        res.JSONOverrideStale = true;
        res.IgnoredSavedForVersion = saved;
      } else {
        // A broken edit fails the install rather than falling back to the
        // bucket without a word.
        auto parsed = ParseOverrideManifest(it->second.JSON);
        if (!parsed) return FailWrap("parse manifest override", parsed.error());
        // Must run before the edit becomes effective, as it may clear the top-level url and hash.
        if (auto st = preferEditedArchitectureURL(*parsed, *m, arch); !st) {
          return FailWrap("parse manifest override", st.error());
        }
        // The edit replaces the bucket's manifest as a whole; fields it leaves out are not filled
        // in from the bucket.
        res.Effective = std::move(*parsed);
        res.JSONOverrideActive = true;
      }
    }
    if (auto it = cfg->ManifestDownloadOverrides.find(key);
        it != cfg->ManifestDownloadOverrides.end() && !nonBlank(it->second.URLs).empty()) {
      // Copied because cfg ends with this block while the override is needed further down.
      stored = it->second;
    }
  }

  // The same two tests as for the manifest edit: first whether the file changed, then whether it
  // describes the version being installed.
  bool storedStale = stored && OverrideStale(manifest_path, stored->BaseHash);
  if (stored && !storedStale) {
    if (std::string saved = savedForVersion(manifest_path); !saved.empty() && saved != m->Version) {
      storedStale = true;
      res.IgnoredSavedForVersion = saved;
    }
  }
  if (res.JSONOverrideActive) {
    // Reported only: the edited manifest carries its own URLs.
    res.URLOverrideActive = stored && !storedStale;
    res.URLOverrideStale = stored && storedStale;
    // Returning here also passes over URLs in the request, so an active edit outranks them.
    return res;
  }

  std::vector<std::string> urls;
  std::vector<std::string> hashes;
  bool stale = false;
  // The request replaces the stored override as a whole. If it brings URLs but no hashes, the
  // stored hashes are not borrowed, since they belong to other downloads. It has no base hash, so
  // stale stays false.
  if (request && !nonBlank(request->DownloadURLOverrides).empty()) {
    urls = nonBlank(request->DownloadURLOverrides);
    hashes = nonBlank(request->DownloadHashOverrides);
  } else if (stored) {
    urls = nonBlank(stored->URLs);
    hashes = nonBlank(stored->Hashes);
    stale = storedStale;
  }
  if (urls.empty()) return res;
  // Comes before validation, so an outdated override cannot fail the install even if its URLs are
  // malformed.
  if (stale) {
    res.URLOverrideStale = true;
    return res;
  }
  // config.json may have been edited by hand and a request comes from outside.
  if (auto st = ValidateDownloadOverride(urls, hashes); !st) return FailWrap("invalid download override", st.error());
  // Builds a changed manifest from the bucket's; Effective is replaced only once that has
  // succeeded.
  auto applied = manifest::ApplyDownloadOverride(m, arch, urls, hashes);
  if (!applied) return Fail(applied.error());
  res.Effective = std::move(*applied);
  res.URLOverrideActive = true;
  return res;
}

// For callers that need the manifest but not the flags. A successful result is empty only when m
// is null.
Result<std::optional<manifest::Manifest>> ApplyManifestOverrides(const OverrideEnv& env, std::string_view ref,
                                                                 const fs::path& manifest_path,
                                                                 const manifest::Manifest* m, std::string_view arch,
                                                                 const types::InstallRequest* request) {
  auto res = ResolveManifestOverrides(env, ref, manifest_path, m, arch, request);
  if (!res) return Fail(res.error());
  return std::move(res->Effective);
}

// ---- Download overrides ------------------------------------------------------------

Status SetManifestDownloadOverrideForRef(const OverrideEnv& env, const Context& ctx, std::string_view ref,
                                         const std::vector<std::string>& urls, const std::vector<std::string>& hashes) {
  if (!canResolve(env)) return notConfigured();
  auto found = findBucketManifest(env, ctx, ref);
  if (!found) return Fail(found.error());
  // The key comes from the resolved reference, so the override is stored for the manifest that is
  // hashed below.
  std::string key = OverrideKey(found->Ref);
  std::vector<std::string> u = nonBlank(urls);
  std::vector<std::string> h = nonBlank(hashes);
  // No URLs means removing the override, with the same arguments ClearManifestDownloadOverride
  // passes. This has to precede validation, and hashes given without URLs are dropped with it.
  if (u.empty()) return config::SetConfigManifestDownloadOverride(env.Layout->Root(), key, {}, "", {});
  if (auto st = ValidateDownloadOverride(u, h); !st) return FailWrap("invalid download override", st.error());
  // Ties the URLs to the bucket file as it is now; once its contents change, the resolver treats
  // them as stale.
  auto base = hashBucketManifest(found->Path);
  if (!base) return Fail(base.error());
  return config::SetConfigManifestDownloadOverride(env.Layout->Root(), key, u, *base, h);
}

Status SetManifestDownloadOverride(const OverrideEnv& env, std::string_view ref, const std::vector<std::string>& urls,
                                   const std::vector<std::string>& hashes) {
  if (!env.Layout) return notConfigured();
  std::vector<std::string> u = nonBlank(urls);
  std::vector<std::string> h = nonBlank(hashes);
  if (auto st = ValidateDownloadOverride(u, h); !st) return FailWrap("invalid download override", st.error());
  return config::SetConfigManifestDownloadOverride(env.Layout->Root(), OverrideKey(ref), u, "", h);
}

// Looks nothing up in the catalog, so an override can be cleared even after its package has left
// the bucket.
Status ClearManifestDownloadOverride(const OverrideEnv& env, std::string_view ref) {
  if (!env.Layout) return notConfigured();
  return config::SetConfigManifestDownloadOverride(env.Layout->Root(), OverrideKey(ref), {}, "", {});
}

Result<std::vector<std::string>> PruneStaleManifestDownloadOverrides(const OverrideEnv& env) {
  if (!env.Layout) return notConfigured();
  const bucket::Registry* registry = env.Catalog.Registry;
  return config::PruneManifestDownloadOverrides(
      env.Layout->Root(), [&](const std::string& key, const std::vector<std::string>&, const std::vector<std::string>&,
                              const std::string& base_hash) {
        // The answer is true for an entry that still holds. A blank base hash can never match, so
        // it is settled without a lookup. Without a registry there is nothing to compare with, so
        // the entry passes. Otherwise the manifest must be found and its hash must still match.
        if (Trim(base_hash).empty()) return false;
        if (!registry) return true;
        auto found = registry->FindManifest(ReplaceAll(runtime::ManifestLookupRef(key), "\\", "/"));
        return found && !OverrideStale(found->Path, base_hash);
      });
}

// ---- Manifest overrides ------------------------------------------------------------

Status SetManifestJSONOverrideForRef(const OverrideEnv& env, const Context& ctx, std::string_view ref,
                                     std::string_view json) {
  if (!canResolve(env)) return notConfigured();
  auto found = findBucketManifest(env, ctx, ref);
  if (!found) return Fail(found.error());
  // Passes on the resolved reference and the path found for it, so the key and the base hash
  // belong to one manifest.
  return SetManifestJSONOverride(env, found->Ref, found->Path, json);
}

Status SetManifestJSONOverride(const OverrideEnv& env, std::string_view ref, const fs::path& manifest_path,
                               std::string_view json) {
  if (!env.Layout) return {};
  const fs::path& root = env.Layout->Root();
  std::string key = OverrideKey(ref);
  std::string text = Trim(json);
  // Blank text removes the stored edit. This comes before the bucket file is read, so it works
  // even when that file is gone or broken.
  if (text.empty()) return config::SetConfigManifestJSONOverride(root, key, "", "");

  auto bucketManifest = manifest::ParseFile(manifest_path);
  if (!bucketManifest) return FailWrap("read bucket manifest", bucketManifest.error());
  // Parsing here refuses a broken edit at once; if it were stored, the resolver would fail later
  // installs over it.
  auto edited = ParseOverrideManifest(text);
  if (!edited) return FailWrap("invalid manifest JSON", edited.error());
  // Nothing to override: keep no copy that would only go stale.
  if (DumpJsonCompact(manifest::Encode(*bucketManifest)) == DumpJsonCompact(manifest::Encode(*edited))) {
    return config::SetConfigManifestJSONOverride(root, key, "", "");
  }
  // What is stored is the user's own trimmed text, not the encoded form used for the comparison,
  // together with the hash of the file it was checked against.
  auto base = hashBucketManifest(manifest_path);
  if (!base) return Fail(base.error());
  return config::SetConfigManifestJSONOverride(root, key, text, *base);
}

// Needs only the key, so neither the package nor its manifest has to be found.
Status ClearManifestJSONOverride(const OverrideEnv& env, std::string_view ref) {
  if (!env.Layout) return notConfigured();
  return config::SetConfigManifestJSONOverride(env.Layout->Root(), OverrideKey(ref), "", "");
}

}  // namespace zarn::overrides
