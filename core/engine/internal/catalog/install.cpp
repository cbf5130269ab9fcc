// The install path's view of the catalog: making a bucket available and
// turning what the user typed into one manifest reference.
#include <algorithm>

#include "core/apperr/kinds.hpp"
#include "core/base/strings.hpp"
#include "core/engine/internal/catalog/catalog.hpp"
#include "core/engine/internal/runtime/pkgref.hpp"

namespace zarn::catalog {
namespace {

bool isJson(const fs::path& p) { return EqualFold(p.extension().string(), ".json"); }

bool treeHasJson(const fs::path& dir) {
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    if (it->is_directory(sec)) {
      if (it->path().filename() == ".git") it.disable_recursion_pending();
      continue;
    }
    if (isJson(it->path()) && it->is_regular_file(sec)) return true;
  }
  return false;
}

// A bucket folder counts as present only when it holds manifests: an empty
// folder left by a failed clone does not.
bool holdsManifests(const fs::path& dir, std::string_view name) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return false;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    if (isJson(it->path()) && it->is_regular_file(sec)) return true;
  }
  for (const char* sub : {"bucket", "", "deprecated"}) {
    fs::path p = *sub ? dir / sub : dir / std::string(name);
    if (treeHasJson(p)) return true;
  }
  return false;
}

bool qualified(std::string_view ref) { return ref.find_first_of("/\\") != std::string_view::npos; }

// "bucket/name", or the name alone for main.
std::string shortRef(const runtime::Entry& e) {
  return e.Bucket.empty() || e.Bucket == runtime::kDefaultBucket ? e.Name : e.Bucket + "/" + e.Name;
}

}  // namespace

Status EnsureBucketForInstall(const Components& c, const Context& ctx, std::string_view ref,
                              const std::vector<std::string>& allowed) {
  std::string name = runtime::PackageBucketName(ref);
  if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
    return Fail("bucket " + Quote(name) + " is not in allowed buckets list: [" + Join(allowed, " ") + "]");
  }
  if (auto st = bucket::ValidateBucketName(name); !st) return st;

  fs::path dir = c.Registry->BucketsDir() / name;
  if (holdsManifests(dir, name)) {
    if (c.Registry->Get(name)) {
      if (!c.Index->HasLoadedBucket(name)) SyncSearchIndex(c, false);
      return {};
    }
    if (auto st = c.Registry->ReloadFromDisk(); !st) return FailWrap("reload buckets", st.error());
    SyncSearchIndex(c, false);
    return {};
  }

  if (auto err = ctx.Err()) return Fail(*err);
  auto url = c.Registry->GetKnownBucketURL(name);
  if (!url) return Fail(MakeBucketNotInstalled(name));
  if (auto st = c.Registry->EnsureGit(ctx); !st) {
    return Fail(Error::WrapText("git not available: " + st.error().Message() + "\n\nRun: zarn bucket add " + name,
                                st.error()));
  }
  if (auto err = ctx.Err()) return Fail(*err);
  if (auto st = c.Registry->Git().Clone(*url, dir, true, ctx); !st) {
    return Fail(Error::WrapText("clone bucket " + Quote(name) + ": " + st.error().Message(), st.error()));
  }
  if (auto st = c.Registry->ReloadFromDisk(); !st) return FailWrap("reload buckets", st.error());
  SyncSearchIndex(c, false);
  return {};
}

namespace {

// main counts as added only when it holds manifests, as for any bucket.
bool mainAdded(const Components& c) {
  return holdsManifests(c.Registry->BucketsDir() / std::string(runtime::kDefaultBucket), runtime::kDefaultBucket);
}

}  // namespace

Result<std::string> ResolveInstallRef(const Components& c, const Context& ctx, std::string_view raw,
                                      std::string_view prefer) {
  std::string ref = Trim(raw);
  if (ref.empty()) return Fail("empty package name");
  std::string base = runtime::PackageBaseName(ref);
  // A bare name with main absent: an added bucket that holds it is used
  // rather than a clone of main, which may not even be reachable.
  if (!qualified(ref) && !mainAdded(c)) {
    SyncSearchIndex(c, false);
    auto matches = c.Index->FindExactName(base);
    if (prefer.empty() && matches.size() > 1) {
      std::vector<std::string> all;
      for (const auto& m : matches) all.push_back(shortRef(*m));
      return Fail(MakeManifestAmbiguous(base, std::move(all)));
    }
    // An index still holding main's entries cannot send the name there.
    if (auto hit = c.Index->ResolvePackage(base, prefer); hit && hit->Bucket != runtime::kDefaultBucket) {
      std::string resolved = shortRef(*hit);
      if (auto st = EnsureBucketForInstall(c, ctx, resolved, {}); !st) return Fail(st.error());
      return resolved;
    }
  }
  // The registry splits at '/' only; a Windows-style "extras\foo" means the same.
  std::string lookup = ReplaceAll(runtime::ManifestLookupRef(ref), "\\", "/");
  if (auto st = EnsureBucketForInstall(c, ctx, lookup, {}); !st) return Fail(st.error());
  auto found = c.Registry->FindManifest(lookup);
  if (found) return ref;
  if (qualified(ref)) return FailWrap("find manifest", found.error());

  auto matches = c.Index->FindExactName(base);
  if (matches.empty()) return FailWrap("find manifest", MakeManifestNotFound(base));
  runtime::EntryRef chosen = matches.front();
  if (matches.size() > 1) {
    std::vector<runtime::EntryRef> others;
    for (const auto& m : matches) {
      if (!m->Bucket.empty() && m->Bucket != runtime::kDefaultBucket) others.push_back(m);
    }
    // A dependency names its own bucket's package when that bucket has it.
    auto own =
        std::find_if(others.begin(), others.end(), [&](const runtime::EntryRef& m) { return m->Bucket == prefer; });
    if (!prefer.empty() && own != others.end()) {
      chosen = *own;
    } else if (others.size() != 1) {
      std::vector<std::string> all;
      for (const auto& m : matches) all.push_back(shortRef(*m));
      return Fail(MakeManifestAmbiguous(base, std::move(all)));
    } else {
      chosen = others.front();
    }
  }
  std::string resolved = shortRef(*chosen);
  if (auto st = EnsureBucketForInstall(c, ctx, resolved, {}); !st) return Fail(st.error());
  return resolved;
}

Error WrapManifestNotFound(const Components& c, std::string_view ref, const Error& err) {
  std::string r = Trim(ref);
  if (!qualified(r)) {
    auto matches = c.Index->FindExactName(runtime::PackageBaseName(r));
    if (!matches.empty()) {
      std::vector<std::string> hints;
      for (const auto& m : matches) hints.push_back("zarn install " + shortRef(*m));
      return MakeManifestSuggest(err, std::move(hints));
    }
  }
  return Error::Wrap("find manifest", err);
}

}  // namespace zarn::catalog
