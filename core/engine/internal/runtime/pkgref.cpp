/*
 * Splits package references by plain text search and checks the pieces as single path segments.
 * Parsing itself rejects nothing, so text bound for a path has to go through ParsePkgRefChecked or
 * the validators.
 */
#include "core/engine/internal/runtime/pkgref.hpp"

#include "core/base/strings.hpp"
#include "core/safepath/safepath.hpp"

namespace zarn::runtime {
namespace {

std::string_view dropVersion(std::string_view ref) {
  size_t at = ref.rfind('@');
  return at == std::string_view::npos ? ref : ref.substr(0, at);
}

}  // namespace

PkgRef ParsePkgRef(std::string_view ref) {
  std::string_view r = TrimView(ref);
  size_t at = r.rfind('@');
  if (at == std::string_view::npos) return {PackageBaseName(r), ""};
  // PackageBaseName drops a version again, so "a@b@1" gives name "a" and version "1".
  return {PackageBaseName(r.substr(0, at)), std::string(r.substr(at + 1))};
}

std::string PackageBaseName(std::string_view ref) {
  std::string_view r = dropVersion(ref);
  size_t sep = r.find_last_of("/\\");
  return std::string(sep == std::string_view::npos ? r : r.substr(sep + 1));
}

std::string PackageBucketName(std::string_view ref) {
  std::string_view r = dropVersion(ref);
  // First separator here, last one in PackageBaseName: "a/b/c" has bucket "a" and name "c".
  size_t sep = r.find_first_of("/\\");
  return sep == std::string_view::npos ? std::string(kDefaultBucket) : std::string(r.substr(0, sep));
}

std::string ManifestLookupRef(std::string_view ref) {
  std::string_view r = dropVersion(TrimView(ref));
  // A written bucket stays, so "x/tool@2" becomes "x/tool"; a bare "tool@2" becomes "tool",
  // without the default bucket.
  if (r.find_first_of("/\\") != std::string_view::npos) return std::string(r);
  return PackageBaseName(r);
}

Status ValidatePackageName(std::string_view name) { return safepath::ValidateSegment("package name", name); }

Status ValidatePackageVersion(std::string_view version) {
  if (version.empty()) return {};
  return safepath::ValidateSegment("version", version);
}

Result<PkgRef> ParsePkgRefChecked(std::string_view ref) {
  PkgRef r = ParsePkgRef(ref);
  if (auto st = ValidatePackageName(r.Name); !st) return Fail(st.error());
  if (auto st = ValidatePackageVersion(r.Version); !st) return Fail(st.error());
  return r;
}

}  // namespace zarn::runtime
