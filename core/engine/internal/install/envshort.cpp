// The user environment, shortcuts and shell integration of a package.
#include <fmt/format.h>

#include "core/base/strings.hpp"
#include "core/engine/internal/install/state.hpp"
#include "core/envset/envset.hpp"
#include "core/safepath/safepath.hpp"
#include "core/shortcut/shortcut.hpp"

namespace zarn::install {

namespace {

// Turns a package's environment variables, shortcuts and optional registry file into settings of
// the user. Environment values first have their "$" names replaced with facts taken from the
// install state and a chosen version folder. Trouble with environment settings or shortcuts goes
// back to the caller as a failed Status, while trouble with the registry import becomes a printed
// warning. A package that has nothing for a step passes through it silently and successfully, and
// progress is reported as lines on the install state.
constexpr std::string_view kPathVars[] = {"$persist_dir", "$original_dir", "$dir"};

}  // namespace

std::string ExpandPackageVars(std::string_view text, const PackageVars& vars) {
  std::string out(text);
  bool names_path = false;
  // Judged on the text before any value goes in, so outside Windows "$dir\bin" becomes "$dir/bin",
  // while "a\b $version" keeps its backslash.
  for (auto name : kPathVars) names_path = names_path || out.find(name) != std::string::npos;
#ifndef _WIN32
  // A manifest writes the rest of such a path with Windows separators.
  if (names_path) out = safepath::SlashSeparators(out);
#endif
  // "$dir" comes after the names it would otherwise cut short.
  const std::pair<std::string_view, std::string> values[] = {
      {"$persist_dir", vars.persistDir.string()}, {"$original_dir", vars.dir.string()},
      {"$architecture", vars.arch.empty() ? std::string(manifest::kArch64) : vars.arch},
      {"$version", vars.version}, {"$bucket", vars.bucket}, {"$dir", vars.dir.string()}, {"$app", vars.app}};
  for (const auto& [name, value] : values) out = ReplaceAll(out, name, value);
  return out;
}

PackageVars packageVars(const InstallState& s, const fs::path& version_dir, std::string_view arch) {
  PackageVars v;
  v.dir = version_dir;
  // The persist folder is keyed by package name without a version, which is how successive
  // versions come to share the same data.
  v.persistDir = s.engine->Layout().Persist() / s.pkgName;
  v.version = s.manifest ? s.manifest->Version : std::string();
  v.app = s.pkgName;
  v.bucket = RefBucket(s.pkgRef);
  v.arch = std::string(arch);
  return v;
}

Status applyPackageEnvSet(InstallState& s, const std::string& arch) {
  auto vars = s.manifest->EnvSetForInstall(arch);
  if (vars.empty()) return {};
  const auto pkg = packageVars(s, s.installDir, arch);
  for (auto& [name, value] : vars) value = ExpandPackageVars(value, pkg);
  // The ticks below are printed after this call has succeeded, so a failure here leaves no line
  // that claims a variable was set.
  if (auto st = envset::ApplyUser(s.engine->Layout(), s.pkgName, vars); !st) return st;
  for (const auto& [name, value] : vars) s.Line(fmt::format("    {} env_set {}", kGreenCheck, name));
  return {};
}

Status createPackageShortcuts(InstallState& s, const std::string& arch) {
  auto entries = s.manifest->ShortcutEntriesForInstall(arch);
  if (entries.empty()) return {};
  // Looked up after the empty check, so a package without shortcuts cannot fail for want of a
  // shortcuts folder.
  auto folder = shortcut::ShortcutsFolder();
  if (!folder) return Fail(folder.error());
  for (const auto& e : entries) {
    auto target = safepath::JoinUnderBase(s.installDir, e.Target);
    if (!target) return Fail(target.error());
    std::error_code ec;
    // A target that is absent costs just this shortcut, but a target or icon path that
    // JoinUnderBase refuses ends the whole step.
    if (!fs::exists(*target, ec)) {
      s.Line(fmt::format("  Skipping shortcut {} (target missing: {})", e.Label, e.Target));
      continue;
    }
    fs::path icon;
    if (!e.Icon.empty()) {
      auto joined = safepath::JoinUnderBase(s.installDir, e.Icon);
      if (!joined) return Fail(joined.error());
      icon = *joined;
    }
    if (auto st = shortcut::CreateStartMenuShortcut(*folder, s.installDir, *target, e.Label, e.Args, icon); !st) {
      return st;
    }
    s.Line(fmt::format("  Shortcut: {}", e.Label));
  }
  return {};
}

void applyInstallContextRegistry(InstallState& s) {
  fs::path reg = s.installDir / "install-context.reg";
  std::error_code ec;
  if (!fs::is_regular_file(reg, ec)) return;
  auto r = envset::ImportRegFile(s.engine->Layout(), s.pkgName, reg);
  if (!r) {
    s.Line(fmt::format("  Warning: failed to register shell integration: {}", r.error().Message()));
    return;
  }
  for (const auto& skipped : r->Skipped) s.Line("    skipped " + skipped);
  s.Line("  Registered shell integration");
}

}  // namespace zarn::install
