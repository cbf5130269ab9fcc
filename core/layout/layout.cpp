/*
 * Builds checked paths under a root folder, creates the startup folders and hands out in-process
 * mutexes. The checked joins validate each segment first and return the validation error instead
 * of a path. Mutexes come from one static table, so separate RootLayout objects with the same root
 * share them.
 */
#include "core/layout/layout.hpp"

#include <fmt/format.h>

#include <map>
#include <memory>

#include "core/platform/platform.hpp"
#include "core/safepath/safepath.hpp"

namespace zarn::layout {
namespace {

Status makeDir(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return Fail(Error::FromErrno("create " + p.string(), ec.value()));
  // The umask can narrow the mode at creation, so it is set again here; failing to set it does not
  // fail the call.
  fs::permissions(p, fs::perms(0755), ec);
  return {};
}

// Works on the text alone: "/r/a/../b/" and "/r/b" share a key, but symbolic links are not
// resolved.
std::string pathKey(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) abs = path;
  std::string key = abs.lexically_normal().string();
  while (key.size() > 1 && (key.back() == '/' || key.back() == '\\')) key.pop_back();
  return key;
}

}  // namespace

std::mutex& PathMutex(std::string_view purpose, const fs::path& path) {
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> table;
  std::string key = std::string(purpose) + '\n' + pathKey(path);
  // Held only for the lookup; the caller locks the returned mutex afterwards, so waiting on one
  // path does not block lookups of others.
  std::lock_guard lock(guard);
  auto& m = table[key];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

std::mutex& RootLayout::Mutex(std::string_view purpose, std::string_view name) const {
  // An empty name selects the mutex of the root itself for that purpose.
  return PathMutex(purpose, name.empty() ? root_ : root_ / platform::PathFromUtf8(name));
}

std::string RootLayout::ShimStubFileName() { return "shim" + std::string(platform::kExeSuffix); }

Result<fs::path> RootLayout::PackageDir(std::string_view name) const {
  if (auto st = safepath::ValidateSegment("package name", name); !st) return Fail(st.error());
  return Apps() / platform::PathFromUtf8(name);
}

Result<fs::path> RootLayout::VersionDir(std::string_view name, std::string_view version) const {
  auto pkg = PackageDir(name);
  if (!pkg) return pkg;
  if (auto st = safepath::ValidateSegment("version", version); !st) return Fail(st.error());
  return *pkg / platform::PathFromUtf8(version);
}

Result<fs::path> RootLayout::PersistDir(std::string_view name) const {
  if (auto st = safepath::ValidateSegment("package name", name); !st) return Fail(st.error());
  return Persist() / platform::PathFromUtf8(name);
}

Result<fs::path> RootLayout::BucketDir(std::string_view bucket) const {
  if (auto st = safepath::ValidateSegment("bucket name", bucket); !st) return Fail(st.error());
  return Buckets() / platform::PathFromUtf8(bucket);
}

Status RootLayout::EnsureDirs() const {
  for (const fs::path& p : {Store(), Cache(), Buckets(), Shims(), ShimsMeta()}) {
    if (auto st = makeDir(p); !st) return st;
  }
  // Two padded hex digits, so 10 becomes "0a"; existing folders are accepted, which makes repeated
  // calls harmless.
  for (int i = 0; i < 256; ++i) {
    if (auto st = makeDir(Store() / fmt::format("{:02x}", i)); !st) return st;
  }
  return {};
}

}  // namespace zarn::layout
