// Probes and resolvers for the environment doctor and the start-up
// bootstrap, and the questions asked of manifests and the catalog.
#include "core/bootstrap/bootstrap.hpp"
#include "core/bucket/bucket.hpp"
#include "core/engine/internal/runtime/searchindex.hpp"
#include "core/engine/internal/tools/tools.hpp"
#include "core/git/git.hpp"
#include "core/layout/layout.hpp"
#include "core/manifest/manifest.hpp"
#include "core/platform/platform.hpp"

namespace zarn::tools {
namespace {

constexpr std::chrono::seconds kGitProbeTimeout{300};

fs::path rootOf(const ToolEnv& env) { return env.layout ? env.layout->Root() : fs::path(); }

bool isFile(const fs::path& p) {
  std::error_code ec;
  return !p.empty() && fs::is_regular_file(p, ec);
}

fs::path bootstrappedGit(const fs::path& root) { return layout::RootLayout(root).Bin() / "git" / "mingw64" / "bin" / "git.exe"; }

// <root>/bin itself or anything below it, compared as cleaned text.
bool underBin(const fs::path& root, const fs::path& path) {
  if (root.empty()) return false;
  const fs::path bin = (layout::RootLayout(root).Bin()).lexically_normal();
  const fs::path p = path.lexically_normal();
  auto b = bin.begin(), e = bin.end();
  if (b != e && std::prev(e)->empty()) --e;  // a trailing separator
  auto it = p.begin();
  for (; b != e; ++b, ++it) {
    if (it == p.end() || *it != *b) return false;
  }
  return true;
}

ToolAvailability fromRoot(const fs::path& root, fs::path path) {
  if (path.empty()) return {};
  const bool bootstrapped = underBin(root, path);
  return {.OK = true, .Path = std::move(path), .InSystemPath = false, .FromBootstrap = bootstrapped};
}

}  // namespace

// ---- Probes -------------------------------------------------------------------------

ToolAvailability ProbeGit(const fs::path& root) {
  git::Runner runner("git", kGitProbeTimeout);
  if (!runner.Check()) {
    if (!root.empty() && bootstrap::GitExecutableReady(bootstrappedGit(root))) {
      return {.OK = true, .Path = bootstrappedGit(root), .InSystemPath = false, .FromBootstrap = true};
    }
    return {};
  }
  fs::path path = "git";
  if (auto found = platform::FindExecutable("git")) {
    path = *found;
  } else if (auto exe = platform::FindExecutable("git.exe")) {
    path = *exe;
  }
  return {.OK = true, .Path = std::move(path), .InSystemPath = true, .FromBootstrap = false};
}

ToolAvailability ProbeSevenZip(const fs::path& root) { return fromRoot(root, ResolveLocalSevenZip(root)); }

ToolAvailability ProbeDark(const fs::path& root) {
  auto p = ResolveLocalDark(root);
  return fromRoot(root, p ? *p : fs::path());
}

ToolAvailability ProbeInnounp(const fs::path& root) {
  auto p = ResolveLocalInnounp(root);
  return fromRoot(root, p ? *p : fs::path());
}

// ---- Resolvers -------------------------------------------------------------------------

Result<fs::path> ResolveGitPath(const ToolEnv& env) {
  auto a = ProbeGit(rootOf(env));
  if (!a.OK) return Fail("git not found", ErrorKind::NotExist);
  return a.Path;
}

Result<fs::path> ResolveSevenZipPath(const ToolEnv& env) {
  fs::path p = ResolveLocalSevenZip(rootOf(env));
  if (p.empty()) return Fail("7z not found", ErrorKind::NotExist);
  return p;
}

Result<fs::path> ResolveDarkPath(const ToolEnv& env) { return ResolveLocalDark(rootOf(env)); }
Result<fs::path> ResolveInnounpPath(const ToolEnv& env) { return ResolveLocalInnounp(rootOf(env)); }

Result<fs::path> ResolveBootstrappedGitPath(const ToolEnv& env) {
  const fs::path root = rootOf(env);
  if (!root.empty() && bootstrap::GitExecutableReady(bootstrappedGit(root))) return bootstrappedGit(root);
  return Fail("bootstrapped git not found", ErrorKind::NotExist);
}

Result<fs::path> ResolveBootstrappedSevenZipPath(const ToolEnv& env) {
  const fs::path root = rootOf(env);
  if (!root.empty()) {
    // Off Windows a copy under the local names counts too.
    std::vector<std::string_view> names = {"7z.exe"};
    if (!kWindowsTools) names.insert(names.end(), {"7zz", "7z"});
    for (auto name : names) {
      if (fs::path p = layout::RootLayout(root).Bin() / name; isFile(p)) return p;
    }
  }
  return Fail("bootstrapped 7z not found", ErrorKind::NotExist);
}

Result<fs::path> ResolveBootstrappedDarkPath(const ToolEnv& env) {
  const fs::path root = rootOf(env);
  if (!root.empty()) {
    const fs::path wix = layout::RootLayout(root).Bin() / "wix";
    for (auto name : {"wix.exe", "dark.exe"}) {
      fs::path p = wix / name;
      if (isFile(p) && (p.filename() == "wix.exe" || isFile(wix / "wix.dll"))) return p;
    }
  }
  return Fail("bootstrapped wix not found", ErrorKind::NotExist);
}

Result<fs::path> ResolveBootstrappedInnounpPath(const ToolEnv& env) {
  const fs::path root = rootOf(env);
  if (!root.empty()) {
    if (fs::path p = layout::RootLayout(root).Bin() / "innounp" / "innounp.exe"; isFile(p)) return p;
  }
  return Fail("bootstrapped innounp not found", ErrorKind::NotExist);
}

// ---- Manifests and the catalog -------------------------------------------------------------

bool ManifestMayNeedDark(const manifest::Manifest& m) {
  return HookNeedsDark(m.InstallerScriptHooks()) || HookNeedsDark(m.PreInstallHooks());
}

bool catalogHasMatchingManifest(const ToolEnv& env, const std::function<bool(const manifest::Manifest&)>& test) {
  if (!env.registry || !test) return false;
  for (const auto& b : env.registry->List()) {
    for (const auto& path : runtime::DiscoverBucketManifests(b.Root, b.Name)) {
      auto m = manifest::ParseFile(path);
      if (m && test(*m)) return true;
    }
  }
  return false;
}

}  // namespace zarn::tools
