#include "core/engine/internal/runtime/rootlayout.hpp"

#include <fmt/format.h>

#include "core/apps/apps.hpp"
#include "core/engine/internal/runtime/pkgref.hpp"
#include "core/platform/platform.hpp"
#include "core/safepath/safepath.hpp"

namespace zarn::runtime {
namespace {

Status makeDir(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return Fail(Error::FromErrno("create " + p.string(), ec.value()));
  fs::permissions(p, fs::perms(0755), ec);
  return {};
}

}  // namespace

Result<fs::path> RootLayout::PackageDir(std::string_view name) const {
  if (auto st = ValidatePackageName(name); !st) return Fail(st.error());
  return Apps() / std::string(name);
}

Result<fs::path> RootLayout::VersionDir(std::string_view name, std::string_view version) const {
  auto pkg = PackageDir(name);
  if (!pkg) return pkg;
  if (auto st = safepath::ValidateSegment("version", version); !st) return Fail(st.error());
  return *pkg / std::string(version);
}

Result<fs::path> RootLayout::PersistDir(std::string_view name) const {
  if (auto st = ValidatePackageName(name); !st) return Fail(st.error());
  return Persist() / std::string(name);
}

Result<fs::path> RootLayout::BucketDir(std::string_view bucket) const {
  if (auto st = safepath::ValidateSegment("bucket name", bucket); !st) return Fail(st.error());
  return Buckets() / std::string(bucket);
}

Status RootLayout::EnsureDirs() const {
  for (const fs::path& p : {Store(), Cache(), Buckets(), Shims(), ShimsMeta()}) {
    if (auto st = makeDir(p); !st) return st;
  }
  for (int i = 0; i < 256; ++i) {
    if (auto st = makeDir(Store() / fmt::format("{:02x}", i)); !st) return st;
  }
  return {};
}

bool VersionDirInstalled(const fs::path& root, std::string_view name, std::string_view version) {
  if (version.empty()) return false;
  auto dir = RootLayout(root).VersionDir(name, version);
  return dir && platform::DirHasEntries(*dir);
}

std::optional<std::string> InstalledPackage(const fs::path& root, std::string_view name) {
  auto pkg = RootLayout(root).PackageDir(name);
  if (!pkg) return std::nullopt;
  if (auto cur = apps::ReadCurrent(*pkg); cur && VersionDirInstalled(root, name, *cur)) return *cur;
  return apps::PickDefaultVersion(*pkg);
}

}  // namespace zarn::runtime
