// The manifest parser and its checks, then every accessor an install reads,
// for each architecture, and the derivation of another version. A manifest
// that parses must also survive its own encoding: install.json is written
// with Encode and read back with Parse.

#include <cstdlib>
#include <stop_token>

#include "core/base/json.hpp"
#include "core/manifest/manifest.hpp"
#include "fuzz/scratch.hpp"

using namespace zarn;

namespace {

void readAll(const manifest::Manifest& m, std::string_view arch) {
  (void)m.ArchitectureForInstall(arch);
  (void)m.FallbackArchitecture(arch);
  (void)m.InstallBlock(arch);
  for (const auto& url : m.GetURLsForInstall(arch)) (void)manifest::ParseURL(url);
  (void)m.GetHashesForInstall(arch);
  (void)m.GetExtractDirsForInstall(arch);
  (void)m.GetExtractTosForInstall(arch);
  (void)m.ShortcutEntriesForInstall(arch);
  (void)m.EnvVarsForInstall(arch);
  (void)m.EnvSetForInstall(arch);
  (void)m.PreInstallHooksForInstall(arch);
  (void)m.PostInstallHooksForInstall(arch);
  (void)m.PreUninstallHooksForInstall(arch);
  (void)m.PostUninstallHooksForInstall(arch);
  (void)m.InstallerScriptHooksForInstall(arch);
  (void)m.UninstallerScriptHooksForInstall(arch);
  (void)m.HasInstallerScriptForInstall(arch);
  for (const auto& p : m.PersistEntriesForInstall(arch)) (void)p.LooksLikeFile();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = manifest::Parse(fuzz::AsText(data, size));
  if (!m) return 0;
  for (std::string_view arch : {std::string_view{}, manifest::kArch64, manifest::kArch32, manifest::kArchArm64}) {
    readAll(*m, arch);
  }
  (void)m->AvailableArchitectures();
  (void)m->Binaries();
  (void)m->LaunchBinaries();
  (void)m->LaunchShortcuts();
  (void)m->HasLaunchDefinitions();
  (void)m->DependsPreList();
  (void)m->DependsPostList();
  (void)m->EnvAddPaths();
  (void)m->GetNotes();
  (void)m->GetLicense();
  (void)m->Suggestions();
  (void)m->IsDeprecatedMarked();
  (void)manifest::Substitute(m->GetURL(), manifest::VersionSubstitutions(m->Version));

  std::string encoded = DumpJson(manifest::Encode(*m));
  if (!manifest::Parse(encoded)) std::abort();  // what we write, we must read back

  // Hash files named by autoupdate are never fetched: the context is
  // already cancelled, so only the derivation itself runs.
  std::stop_source stop;
  stop.request_stop();
  auto ctx = Context::Background().WithStop(stop.get_token());
  (void)m->ForVersion("fuzz", "1.2.3-beta.4", ctx);
  return 0;
}
