// The user environment and shortcuts of a package.
#include <fmt/format.h>

#include "core/engine/internal/install/state.hpp"

namespace zarn::install {

Status applyPackageEnvSet(InstallState& s, const std::string& arch) {
  auto vars = s.manifest->EnvSetForInstall(arch);
  if (vars.empty()) return {};
  return Fail("env_set is not supported yet");
}

Status createPackageShortcuts(InstallState& s, const std::string& arch) {
  if (s.manifest->ShortcutEntriesForInstall(arch).empty()) return {};
  return Fail("shortcuts are not supported yet");
}

void applyInstallContextRegistry(InstallState&) {}

}  // namespace zarn::install
