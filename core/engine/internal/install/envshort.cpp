// The user environment, shortcuts and shell integration of a package.
#include <fmt/format.h>

#include "core/base/strings.hpp"
#include "core/engine/internal/install/state.hpp"
#include "core/envset/envset.hpp"
#include "core/safepath/safepath.hpp"
#include "core/shortcut/shortcut.hpp"

namespace zarn::install {

Status applyPackageEnvSet(InstallState& s, const std::string& arch) {
  auto vars = s.manifest->EnvSetForInstall(arch);
  if (vars.empty()) return {};
  // "$dir" is this version's folder, not `current`.
  for (auto& [name, value] : vars) value = ReplaceAll(value, "$dir", s.installDir.string());
  if (auto st = envset::ApplyUser(s.engine->Layout(), s.pkgName, vars); !st) return st;
  for (const auto& [name, value] : vars) s.Line(fmt::format("    {} env_set {}", kGreenCheck, name));
  return {};
}

Status createPackageShortcuts(InstallState& s, const std::string& arch) {
  auto entries = s.manifest->ShortcutEntriesForInstall(arch);
  if (entries.empty()) return {};
  auto folder = shortcut::ShortcutsFolder();
  if (!folder) return Fail(folder.error());
  for (const auto& e : entries) {
    auto target = safepath::JoinUnderBase(s.installDir, ReplaceAll(e.Target, "\\", "/"));
    if (!target) return Fail(target.error());
    std::error_code ec;
    if (!fs::exists(*target, ec)) {
      s.Line(fmt::format("  Skipping shortcut {} (target missing: {})", e.Label, e.Target));
      continue;
    }
    fs::path icon;
    if (!e.Icon.empty()) {
      auto joined = safepath::JoinUnderBase(s.installDir, ReplaceAll(e.Icon, "\\", "/"));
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
