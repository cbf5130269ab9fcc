// The 7-Zip arm64 package ships a self-extracting installer whose payload
// names carry a leading underscore; it is unpacked with a minimal 7-Zip and
// the names are set right.
#include <fmt/format.h>

#include <system_error>

#include "core/base/strings.hpp"
#include "core/engine/internal/install/layout.hpp"
#include "core/extractor/extractor.hpp"
#include "core/platform/platform.hpp"
#include "core/safepath/safepath.hpp"

namespace zarn::install {

namespace {

// The link itself is examined, not its target, so a dangling symlink counts as present. A status
// that cannot be read counts as absent.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Best effort: failed deletions are ignored, and only the top level of the folder is scanned.
void removeInstallerLeftovers(const fs::path& dir, std::string_view download_name) {
  (void)platform::RemoveFile(dir / "Uninstall.exe");
  // The name is checked again because the caller validates it only when it has to extract.
  if (safepath::IsSafeSegment(download_name)) (void)platform::RemoveFile(dir / std::string(download_name));
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    // Lowercasing first makes the match ignore case: "Setup-ARM64.exe" is removed too.
    if (ToLower(it->path().filename().string()).ends_with("-arm64.exe")) (void)platform::RemoveFile(it->path());
  }
}

}  // namespace

// A folder whose layout is already complete skips staging and extraction, but still goes through
// the cleanup, renaming and final check, so a repeated call is harmless to a finished install.
Status applySevenZipArm64SFXInstall(const SevenZipArm64Sfx& in) {
  if (!in.Store) return Fail("7zip arm64 sfx: no store", ErrorKind::InvalidArgument);
  const fs::path& dir = in.VersionDir;
  if (!installBinLayoutReady(dir, in.Manifest)) {
    // The installer's name becomes a path: it must be one plain name.
    if (auto st = safepath::ValidateSegment("download name", in.DownloadName); !st) {
      return FailWrap("7zip arm64 installer not found", st.error());
    }
    fs::path installer = dir / in.DownloadName;
    // An installer already in the folder is used as it is; the store key matters only when the
    // file is absent.
    if (!present(installer)) {
      if (in.StoreKey.empty()) {
        return FailWrap("7zip arm64 installer not found",
                        Error(fmt::format("no store object for {}", in.DownloadName), ErrorKind::NotExist));
      }
      if (auto st = in.Store->Link(in.StoreKey, installer); !st) return FailWrap("stage 7zip arm64 sfx", st.error());
    }
    // Asked for only here, so a ready layout needs no 7-Zip.
    if (!in.EnsureSevenZip) return Fail("7zip arm64 sfx: no 7-Zip available");
    auto seven = in.EnsureSevenZip();
    if (!seven) return FailWrap("7zip arm64 sfx", seven.error());
    extractor::Extractor ex(*in.Store);
    ex.Set7zPath(*seven);
    if (auto st = ex.ExtractToDir(in.Ctx, installer, dir, in.DownloadName); !st) {
      return FailWrap("extract 7zip arm64 sfx", st.error());
    }
  }
  // The installer was unpacked into the folder it sits in, so it has to be taken out from among
  // the payload.
  removeInstallerLeftovers(dir, in.DownloadName);
  if (auto st = normalizeSevenZipArm64Names(dir); !st) return st;
  // A successful extraction does not prove the expected files are there, so the layout is tested
  // again after renaming.
  if (!installBinLayoutReady(dir, in.Manifest)) return Fail("7zip arm64 install incomplete after sfx extract");
  return {};
}

}  // namespace zarn::install
