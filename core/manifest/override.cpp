// Replacing a manifest's download URLs and hashes (user overrides, mirrors).

#include "core/manifest/manifest.hpp"

namespace zarn::manifest {
namespace {

// Writes one value as a plain string and several as an array, the two forms manifests use for url
// and hash.
Json oneOrMany(const std::vector<std::string>& values) {
  if (values.size() == 1) return Json(values.front());
  return Json(values);
}

}  // namespace

Result<Manifest> ApplyDownloadOverride(const Manifest* m, std::string_view arch, const std::vector<std::string>& urls,
                                       const std::vector<std::string>& hashes) {
  if (!m) return Fail("manifest is nil");
  if (urls.empty()) return *m;
  Json doc = Encode(*m);
  Json* target = &doc;
  // Only an architecture block that exists is changed; otherwise the top level is. Since doc is a
  // fresh encoding, the caller's manifest stays as it was.
  if (!arch.empty() && m->ArchitectureBlock(arch)) target = &doc["architecture"][std::string(arch)];
  (*target)["url"] = oneOrMany(urls);
  if (!hashes.empty()) (*target)["hash"] = oneOrMany(hashes);
  return Decode(std::move(doc));
}

}  // namespace zarn::manifest
