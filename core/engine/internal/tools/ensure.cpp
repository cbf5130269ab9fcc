// Making tools ready for an install: selecting 7-Zip in the extractor,
// finding dark and innounp, and asking the bootstrapper when nothing is found.
#include "core/base/strings.hpp"
#include "core/bootstrap/bootstrap.hpp"
#include "core/engine/internal/tools/tools.hpp"
#include "core/extractor/extractor.hpp"
#include "core/layout/layout.hpp"

namespace zarn::tools {
namespace {

constexpr std::string_view kDarkHint = "\n\nWiX Burn packages need dark.exe in zarn/bin";
constexpr std::string_view kInnounpHint = "\n\nInno Setup packages need innounp in zarn/bin";

fs::path rootOf(const ToolEnv& env) { return env.layout ? env.layout->Root() : fs::path(); }

// The tools' own packages are matched as users type them.
bool isPackage(std::string_view package, std::string_view name) { return EqualFold(TrimView(package), name); }

bool isFile(const fs::path& p) {
  std::error_code ec;
  return !p.empty() && fs::is_regular_file(p, ec);
}

// Runs a bootstrap step, adding the time it took to the profile.
template <class F>
auto timed(InstallProfile* prof, F&& step) {
  const auto started = std::chrono::steady_clock::now();
  auto r = step();
  if (prof) prof->Bootstrap += std::chrono::steady_clock::now() - started;
  return r;
}

Error notFound(const Error* cause, std::string_view bare, std::string_view hint) {
  if (cause) return Error::WrapText(cause->Message() + std::string(hint), *cause, cause->Kind());
  return Error(std::string(bare) + std::string(hint), ErrorKind::NotExist);
}

// Keeps the extractor's selection while it is still usable (`ok`), else
// selects what the root offers.
bool selectFromLocal(const ToolEnv& env, bool (*ok)(const fs::path&), fs::path (*resolve)(const fs::path&)) {
  if (!env.extractor) return false;
  if (ok(env.extractor->SevenZipPath())) return true;
  fs::path found = resolve(rootOf(env));
  if (found.empty()) return false;
  env.extractor->Set7zPath(std::move(found));
  return true;
}

}  // namespace

Error darkNotFoundErr(const Error* cause) { return notFound(cause, "dark.exe or wix.exe not found", kDarkHint); }
Error innounpNotFoundErr(const Error* cause) { return notFound(cause, "innounp.exe not found", kInnounpHint); }

// ---- 7-Zip ------------------------------------------------------------------------

bool SetFullSevenZipFromLocal(const ToolEnv& env) {
  return selectFromLocal(env, [](const fs::path& p) { return IsFullSevenZip(p); }, &ResolveFullLocalSevenZip);
}

bool SetSevenZipFromLocal(const ToolEnv& env) { return selectFromLocal(env, &isFile, &ResolveLocalSevenZip); }

Status ensureExtractor7zWithProf(const ToolEnv& env, const Context& ctx, InstallProfile* prof,
                                 std::string_view package) {
  // The 7-Zip package installs itself with whatever 7-Zip is at hand.
  const bool self = isPackage(package, "7zip");
  if (self ? SetSevenZipFromLocal(env) : SetFullSevenZipFromLocal(env)) {
    if (env.bootstrap) env.bootstrap->CleanupSevenZipSeeds();
    return {};
  }
  if (!env.bootstrap) return Fail("7z not found", ErrorKind::NotExist);
  auto path = timed(prof, [&] { return self ? env.bootstrap->Ensure7z(ctx) : env.bootstrap->Ensure7zip(ctx); });
  if (!path) return Fail(path.error());
  if (env.extractor) env.extractor->Set7zPath(*path);
  env.bootstrap->CleanupSevenZipSeeds();
  return {};
}

// ---- dark and innounp -----------------------------------------------------------------

Result<fs::path> ensureDarkWithProf(const ToolEnv& env, const Context& ctx, InstallProfile* prof,
                                    const std::vector<std::string>& lines, std::string_view package) {
  if (!HookNeedsDark(lines)) return fs::path();
  auto found = ResolveLocalDark(rootOf(env));
  if (found) return found;
  // The tool's own package cannot wait for a copy of itself.
  if (isPackage(package, "dark") || isPackage(package, "wix") || !env.bootstrap) {
    return Fail(darkNotFoundErr(&found.error()));
  }
  auto boot = timed(prof, [&] { return env.bootstrap->EnsureDark(ctx); });
  if (!boot) return Fail(darkNotFoundErr(&boot.error()));
  auto again = ResolveLocalDark(rootOf(env));
  if (!again) return Fail(darkNotFoundErr(&again.error()));
  return again;
}

Result<fs::path> ensureInnounpWithProf(const ToolEnv& env, const Context& ctx, InstallProfile* prof, bool needed,
                                       std::string_view package) {
  if (!needed) return fs::path();
  auto found = ResolveLocalInnounp(rootOf(env));
  if (found) return found;
  if (isPackage(package, "innounp") || !env.bootstrap) return Fail(innounpNotFoundErr(&found.error()));
  auto boot = timed(prof, [&] { return env.bootstrap->EnsureInnounp(ctx); });
  if (!boot) return Fail(innounpNotFoundErr(&boot.error()));
  auto again = ResolveLocalInnounp(rootOf(env));
  if (!again) return Fail(innounpNotFoundErr(&again.error()));
  return again;
}

Result<HookHelpers> ResolveHookHelpers(const ToolEnv& env, const Context& ctx, const std::vector<std::string>& lines,
                                       InstallProfile* prof, std::string_view package) {
  HookHelpers out;
  if (HookNeedsSevenZip(lines)) {
    if (auto st = ensureExtractor7zWithProf(env, ctx, prof, package); !st) {
      return FailWrap("ensure 7z for hook", st.error());
    }
    out.SevenZip = env.extractor ? env.extractor->SevenZipPath() : fs::path();
    if (out.SevenZip.empty()) return Fail("hook requires 7z.exe (install 7zip first)", ErrorKind::NotExist);
  }
  auto dark = ensureDarkWithProf(env, ctx, prof, lines, package);
  if (!dark) return Fail(dark.error());
  out.Dark = std::move(*dark);
  return out;
}

// ---- Bootstrap entry points ------------------------------------------------------------

Result<fs::path> EnsureGitBootstrap(const ToolEnv& env, const Context& ctx) {
  if (!env.bootstrap) return Fail("git not found", ErrorKind::NotExist);
  return env.bootstrap->EnsureGit(ctx);
}

Result<fs::path> EnsureSevenZipBootstrap(const ToolEnv& env, const Context& ctx) {
  if (!env.bootstrap) return Fail("7z not found", ErrorKind::NotExist);
  auto path = env.bootstrap->Ensure7z(ctx);
  if (path) (void)SetSevenZipFromLocal(env);
  return path;
}

Result<fs::path> EnsureDarkBootstrap(const ToolEnv& env, const Context& ctx) {
  if (!env.bootstrap) return Fail(darkNotFoundErr(nullptr));
  return env.bootstrap->EnsureDark(ctx);
}

Result<fs::path> EnsureInnounpBootstrap(const ToolEnv& env, const Context& ctx) {
  if (!env.bootstrap) return Fail(innounpNotFoundErr(nullptr));
  return env.bootstrap->EnsureInnounp(ctx);
}

}  // namespace zarn::tools
