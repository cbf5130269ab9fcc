#pragma once
// The layout of a version folder: where archive members go under extract_to
// and extract_dir, flattening of extract_dir and of single wrapper folders,
// parallel linking from the store and adopting into it, install file maps,
// and finding a manifest's bin entries on disk. Every outside path is joined
// through safepath.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/apperr/error.hpp"
#include "core/safepath/safepath.hpp"
#include "core/store/store.hpp"

namespace zarn::manifest {
struct Manifest;
}

namespace zarn::install {

namespace fs = std::filesystem;

// Member path to store key (an archive's member index).
using MemberMap = std::map<std::string, std::string>;
// Path inside the version folder (slash separators) to store key: every
// file, those of identical content included.
using InstalledPaths = std::map<std::string, std::string>;

// A path whose last element starts with "." (or an empty path).
bool IsHiddenInstallPath(std::string_view rel);

// ---- extract_to / extract_dir -------------------------------------------------
Result<fs::path> installExtractDest(const fs::path& version_dir, std::string_view extract_to);
std::vector<std::string> extractDirLookupPaths(std::string_view extract_dir);
// Path inside the version folder for a member; "" means skip it.
Result<std::string> installMemberRelPath(std::string_view extract_to, std::string_view extract_dir,
                                         std::string_view member);
Result<bool> applyExtractDirLayout(const fs::path& dir, std::string_view extract_dir);
Status flattenExtractDir(const fs::path& base, std::string_view rel_dir);

// ---- Store linking ---------------------------------------------------------------
using LinkCallback = std::function<void(const std::string& key, const std::string& install_path)>;
// Links every member into the version folder; returns how many were linked.
Result<int64_t> LinkExtractedFiles(const store::Store& store, const fs::path& version_dir,
                                   std::string_view extract_to, std::string_view extract_dir,
                                   const MemberMap& members, const LinkCallback& on_file = {},
                                   int cpus = 0);

// Relinks a cached install from its recorded paths. The
// archive itself is left out unless the download is a script (".py", ".sh",
// ".jar", ".ps1", ".vbs", ".bat", ".cmd") or `keep_archive` says a hook needs
// it (an MSI-hook download or a hook-extracted self-extracting archive).
Result<int64_t> LinkFromCache(const store::Store& store, const fs::path& version_dir, const InstalledPaths& cached,
                              std::string_view download_name, std::string_view extension, bool keep_archive,
                              std::string_view archive_key, std::string_view extract_to,
                              std::string_view extract_dir);

struct Adopted {
  MemberMap Members;  // relative path to key
  int64_t TotalBytes = 0;
};
Result<Adopted> adoptInstallDirToStore(const store::Store& store, const fs::path& dir,
                                       const std::function<void(int64_t, int64_t)>& progress = {});

struct IndexedFiles {
  InstalledPaths Paths;
  int64_t TotalBytes = 0;
};
Result<IndexedFiles> indexZipMemberLinks(const store::Store& store, const MemberMap& members, int64_t total_bytes,
                                         std::string_view extract_to, std::string_view extract_dir,
                                         std::string_view download_name, std::string_view archive_key);
Result<int64_t> sumUniqueStoreObjectSizes(const store::Store& store, const InstalledPaths& files);

Status cleanInstallDir(const fs::path& dir);
Status validateInstallDir(const fs::path& dir);

// ---- bin entries -------------------------------------------------------------------
struct BinPattern {
  std::string Path;
  std::string Alias;
  std::vector<std::string> Args;
};
// Nothing (an empty Path) for an entry without a path.
BinPattern ParseBinPatternParts(std::string_view entry);
std::vector<fs::path> ResolveBinCandidates(const fs::path& dir, std::string_view bin_path, std::string_view alias);
struct ResolvedBin {
  fs::path Abs;
  std::string Rel;
  bool Found = false;
};
ResolvedBin resolveInstalledBinPath(const fs::path& dir, std::string_view bin_path, std::string_view alias);

// ---- Manifest checks and file maps from disk ----------------------------------------
Status validateManifestBins(const fs::path& version_dir, const manifest::Manifest& m, std::string_view arch = {});
// True without a manifest, or when every bin path has a root candidate.
bool installBinLayoutReady(const fs::path& dir, const manifest::Manifest* m, std::string_view arch = {});
// Flattens extract_dir, then up to four single wrapper folders, until the bin
// entries are found; reports whether anything moved.
Result<bool> ensureExtractDirFlattened(const fs::path& version_dir, const manifest::Manifest* m, std::string_view arch);
// Rebuilds the file map by hashing every visible file.
Status refreshInstalledFilesFromDir(const store::Store& store, const fs::path& version_dir, InstalledPaths& files,
                                    int64_t& total);
// Counts and sizes the visible files without hashing; the map keeps only the
// installer itself. Returns the file count.
Result<int64_t> indexDirectExtractInstall(const fs::path& version_dir, std::string_view download_name,
                                          std::string_view archive_key, InstalledPaths& files, int64_t& total,
                                          const std::function<void(int64_t, int64_t)>& progress = {});

// ---- Layout repairs ------------------------------------------------------------------
bool isMoveFlattenPreInstall(const std::vector<std::string>& pre_install);
bool installNeedsMoveFlatten(const fs::path& version_dir);
Status ensureMoveFlattenInstallDir(const fs::path& version_dir, InstalledPaths& files);
// Renames the 7-Zip arm64 installer's "_7z.exe"-style names to their real ones.
Status normalizeSevenZipArm64Names(const fs::path& version_dir);
Status repairSevenZipArm64Layout(const fs::path& version_dir);

// The 7-Zip arm64 package: its self-extracting installer unpacked into the
// version folder with a minimal 7-Zip, leftovers removed, names set right.
struct SevenZipArm64Sfx {
  const store::Store* Store = nullptr;
  fs::path VersionDir;
  const manifest::Manifest* Manifest = nullptr;
  std::string DownloadName;
  std::string StoreKey;  // the installer's object, used when the file is not in the folder
  // Finds or fetches a 7-Zip able to open the installer.
  std::function<Result<fs::path>()> EnsureSevenZip;
  Context Ctx;
};
Status applySevenZipArm64SFXInstall(const SevenZipArm64Sfx& in);

}  // namespace zarn::install
