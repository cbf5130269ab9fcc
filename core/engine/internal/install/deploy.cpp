// The deploy phase: fills the version folder from the store by the kind of
// the download, records every placed file, and ends in finalize.
#include <fmt/format.h>

#include "core/base/strings.hpp"
#include "core/engine/internal/install/state.hpp"
#include "core/engine/internal/tools/tools.hpp"
#include "core/extractor/extractor.hpp"
#include "core/platform/platform.hpp"
#include "core/safepath/safepath.hpp"

namespace zarn::install {

// Takes a download, fresh or recorded in the cache, and turns it into a filled version folder with
// a map of its paths to store keys. deployInstallPhase runs the preamble and picks the route:
// several artifacts, a cache entry or a fresh download. The last two choose a strategy by
// extension and manifest, and a strategy either links members out of the store or extracts first
// and adopts the result. All of them share InstallState, above all installedPaths and totalSize,
// which should be filled before finalizePackageInstall is called as the last step.
Status deployPreamble(InstallState& s);

// ---- Tests on the manifest ------------------------------------------------------------

namespace {

// Takes the text from the last dot on, in lower case: tool-1.2.EXE gives .exe. When a slash
// follows that dot, as in dir.d/tool, the dot belongs to a folder and the result is empty.
std::string ownExtension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view ext = name.substr(dot);
  if (ext.find_first_of("/\\") != std::string_view::npos) return {};
  return ToLower(ext);
}

// The line break between hook lines keeps a search word from matching across two of them.
std::string joinedLower(const std::vector<std::string>& lines) { return ToLower(Join(lines, "\n")); }

std::string baseName(std::string_view path) {
  std::string p(path);
  auto cut = p.find_last_of("/\\");
  return cut == std::string::npos ? p : p.substr(cut + 1);
}

}  // namespace

// True when a hook line names one of these unpacking commands, in any case. Such a download is
// input for the hook and not the finished program.
bool preInstallExtractsDownloadBlob(const std::vector<std::string>& lines) {
  std::string t = joinedLower(lines);
  for (const char* w : {"expand-7ziparchive", "expand-msiarchive", "expand-innoarchive", "expand-darkarchive",
                        "msiextract"}) {
    if (t.find(w) != std::string::npos) return true;
  }
  return false;
}

// Decides whether the downloaded .exe is the program itself. Installer arguments, a script, an
// Inno Setup flag, an extract_dir or an unpacking hook each say that it has to be run or opened
// instead.
bool isPortableExeInstall(const manifest::Manifest& m, std::string_view download_name, std::string_view arch) {
  if (ownExtension(download_name) != ".exe") return false;
  if (m.HasInstallerScriptForInstall(arch) || !m.Installer.Args.empty() || m.InnoSetup ||
      !m.GetExtractDirForInstall(arch).empty() || preInstallExtractsDownloadBlob(m.PreInstallHooksForInstall(arch))) {
    return false;
  }
  auto bins = m.BinariesForInstall(arch);
  // With no bin or a single one there is nothing to tell apart, so the name is not compared. With
  // several, one must share the download's file name: tool.exe matches a bin written as
  // bin/Tool.exe.
  if (bins.empty() || bins.size() == 1) return true;
  std::string want = ToLower(baseName(download_name));
  for (const auto& b : bins) {
    auto parsed = ParseBinPatternParts(b);
    if (!parsed.Path.empty() && ToLower(baseName(parsed.Path)) == want) return true;
  }
  return false;
}

// Both words must occur somewhere in the hooks. isPreInstall7zHookInstall uses this test to leave
// the case out.
bool isSevenZipArm64SFXPreInstall(std::string_view package, std::string_view arch,
                                  const std::vector<std::string>& lines) {
  if (package != "7zip" || arch != "arm64" || lines.empty()) return false;
  std::string t = joinedLower(lines);
  return t.find("7zr") != std::string::npos && t.find("invoke-externalcommand") != std::string::npos;
}

// Recognizes a self-extracting .exe that the package's own hook unpacks, so it has to be placed
// under its download name for the hook to find.
bool isPreInstall7zHookInstall(const manifest::Manifest& m, std::string_view download_name, std::string_view arch,
                               std::string_view package) {
  if (ownExtension(download_name) != ".exe") return false;
  auto lines = m.PreInstallHooksForInstall(arch);
  if (lines.empty() || isSevenZipArm64SFXPreInstall(package, arch, lines)) return false;
  if (joinedLower(lines).find("expand-7ziparchive") == std::string::npos) return false;
  // The command and $fname have to stand on the same line; a hook that unpacks some other file
  // does not count.
  for (const auto& l : lines) {
    std::string t = ToLower(l);
    if (t.find("expand-7ziparchive") != std::string::npos && t.find("$fname") != std::string::npos) return true;
  }
  return false;
}

bool isExeInstallerScriptInstall(std::string_view ext, const manifest::Manifest& m, std::string_view arch) {
  return ToLower(ext) == ".exe" && m.HasInstallerScriptForInstall(arch);
}

std::string innounpComponentArg(std::string_view extract_dir) { return extractor::InnounpComponentArg(extract_dir); }

// ---- Strategies ------------------------------------------------------------------------

Status ensure7z(InstallState& s) {
  tools::InstallProfile tp;
  auto st = tools::ensureExtractor7zWithProf(s.engine->Tools(), s.ctx, s.prof ? &tp : nullptr, s.pkgName);
  // Added before the status is looked at, so the time of a failed bootstrap is counted too.
  if (s.prof) s.prof->Bootstrap += tp.Bootstrap;
  if (!st) return FailWrap("ensure 7z", st.error());
  return {};
}

Status cleanVersionDir(InstallState& s) {
  if (auto st = cleanInstallDir(s.installDir); !st) return FailWrap("clean install dir", st.error());
  return {};
}

namespace {

constexpr std::string_view kExtractHint = "Run zarn install 7zip to install 7-Zip, or reinstall the package";

// Only the first download counts, as the strategies for a single artifact expect. Without results
// the key is empty.
std::string archiveKey(const InstallState& s) {
  return s.downloadResults.empty() ? std::string() : s.downloadResults.front().Hash;
}

Result<fs::path> archivePath(const InstallState& s, std::string_view key) {
  auto p = s.engine->Store().ObjectPath(key);
  if (!p) return Fail(Error::Wrap("archive not found in CAS", p.error()));
  return p;
}

Status clean(InstallState& s) { return cleanVersionDir(s); }

bool isSingleCompressedExt(std::string_view ext) { return ext == ".gz" || ext == ".xz" || ext == ".bz2"; }

// The callback keeps references to the state and the mutex, so both must outlive the link call it
// is passed to. The lock lets the linker call it from more than one thread.
LinkCallback recorder(InstallState& s, std::mutex& mu) {
  return [&s, &mu](const std::string& key, const std::string& path) {
    std::lock_guard lock(mu);
    recordFile(s, key, path);
  };
}

// Paths are added to the map, or overwrite the same path, while the total is set and not summed,
// so a size counted during linking does not enter twice.
void mergeFiles(InstallState& s, const IndexedFiles& idx) {
  for (const auto& [rel, k] : idx.Paths) s.installedPaths[rel] = k;
  s.totalSize = idx.TotalBytes;
}

// Rebuilds map and size from what lies on disk. Anything recorded earlier is dropped, so a record
// that is not a file in the folder has to be added after this call.
Status refreshFromDir(InstallState& s) {
  s.installedPaths.clear();
  s.totalSize = 0;
  if (auto st = refreshInstalledFilesFromDir(s.engine->Store(), s.installDir, s.installedPaths, s.totalSize); !st) {
    return FailWrap("index installed files", st.error());
  }
  return {};
}

// Links one object to <version>/<name> (the name is one safe segment).
Status linkObject(InstallState& s, std::string_view key, std::string_view name) {
  // The name may come from a URL or manifest, so it is joined under the version folder and refused
  // when it would leave it.
  auto target = safepath::JoinUnderBase(s.installDir, name);
  if (!target) return Fail(target.error());
  std::error_code ec;
  fs::create_directories(target->parent_path(), ec);
  auto st = Timed(s.prof.get(), &Profile::Link, [&] { return s.engine->Store().Link(key, *target); });
  if (!st) return FailWrap(fmt::format("link {}", name), st.error());
  // Paths in the map use forward slashes, whatever the name was written with.
  recordFile(s, key, ReplaceAll(std::string(name), "\\", "/"));
  return {};
}

// True when member names and install paths are the same. The callers test it before saving an
// index made from an adopted folder.
bool extractSettingsPlain(const InstallState& s) {
  return s.manifest->GetExtractToForInstall(s.installArch).empty() &&
         s.manifest->GetExtractDirForInstall(s.installArch).empty();
}

// Extract into the folder and adopt it into the store; `kind` names the
// archive in console lines.
Result<Adopted> extractAndAdopt(InstallState& s, const fs::path& archive, std::string_view kind) {
  std::string extract_to = s.manifest->GetExtractToForInstall(s.installArch);
  std::string extract_dir = s.manifest->GetExtractDirForInstall(s.installArch);
  auto run = [&]() -> Result<Adopted> {
    s.Line(fmt::format("  Extracting {} to install dir...", kind));
    // extract_to moves the destination below the version folder; the extract_dir step then works
    // inside that destination and not at the root.
    auto dest = installExtractDest(s.installDir, extract_to);
    if (!dest) return FailWrap("extract destination", dest.error());
    // The store object is named by its key, so the download name goes along to tell the extractor
    // what kind of archive it is.
    if (auto st = s.engine->Extractor().ExtractToDir(s.ctx, archive, *dest, s.downloadName); !st) return Fail(st.error());
    if (!extract_dir.empty()) {
      // The outcome has three cases: an error, false when the folder does not exist, and true when
      // the layout was applied.
      auto applied = applyExtractDirLayout(*dest, extract_dir);
      if (!applied) return FailWrap("apply extract_dir", applied.error());
      // Installing the whole archive instead would hide a wrong manifest.
      if (!*applied) return Fail(fmt::format("extract_dir {} not found in {}", Quote(extract_dir), s.downloadName));
    }
    s.Line("  Adopting installed files into store...");
    // Adopts the whole version folder and not just the destination, so the member names that come
    // back are install paths with extract_to already in them.
    return adoptInstallDirToStore(s.engine->Store(), s.installDir, [&s](int64_t done, int64_t total) {
      s.ctx.ReportFiles(progress::kPhaseExtract, done, total);
    });
  };
  auto adopted = Timed(s.prof.get(), &Profile::Extract, run);
  if (!adopted) return Fail(phaseError("extraction failed", adopted.error(), kExtractHint));
  return adopted;
}

// Reads the zip's members straight into the store and records its member
// index, so the version folder is linked instead of extracted and adopted
// (and the next install of the same archive links at once). Nothing when
// the archive is one this reader does not handle: 7-Zip takes over then.
std::optional<archmember::ZipIndex> ingestZipMembers(InstallState& s, std::string_view key) {
  archmember::IngestOptions opt;
  opt.workers = s.engine->Config().Workers;
  // The configured limit on how far an archive may grow when unpacked is handed to the reader.
  opt.max_expansion_ratio = s.engine->Settings().ZipMaxExpansionRatio;
  auto ingested = Timed(s.prof.get(), &Profile::Extract, [&] {
    return archmember::IngestZipFromStore(s.ctx, s.engine->Store(), key, s.firstHashAlgo, s.firstHashValue, opt);
  });
  // A failed read of any kind ends as nothing, including one stopped by a cancel. The caller
  // therefore checks the context itself.
  if (!ingested) return std::nullopt;
  return s.engine->Downloader().ResolveZipMemberIndex(key);
}

// Whether any member lies inside extract_dir (any of its accepted spellings):
// linking the whole archive instead would hide a wrong manifest.
Status checkExtractDirInMembers(const InstallState& s, const MemberMap& members, std::string_view extract_dir) {
  // A blank extract_dir asks for the whole archive, so there is nothing to look for.
  if (TrimView(extract_dir).empty()) return {};
  for (const auto& cand : extractDirLookupPaths(extract_dir)) {
    for (const auto& [name, key] : members) {
      std::string norm = archmember::NormalizeMember(name);
      // The character after the prefix has to be a slash. For extract_dir app, app/x.exe counts
      // and apple/x.exe does not; a member named exactly app counts too.
      if (norm == cand || (norm.size() > cand.size() && norm.starts_with(cand) && norm[cand.size()] == '/')) return {};
    }
  }
  return Fail(fmt::format("extract_dir {} not found in {}", Quote(extract_dir), s.downloadName));
}

// Tries three sources in turn: an index saved earlier, an index made now by reading the members
// into the store, and last a full extraction with 7-Zip. The first two link from the store and
// share one branch.
Status deployZipArchive(InstallState& s, const fs::path& archive, std::string_view key) {
  std::string extract_to = s.manifest->GetExtractToForInstall(s.installArch);
  std::string extract_dir = s.manifest->GetExtractDirForInstall(s.installArch);
  auto index = s.engine->Downloader().ResolveZipMemberIndex(key);
  if (!index || index->Files.empty()) {
    if (auto c = s.ctx.Check(); !c) return c;
    index = ingestZipMembers(s, key);
    // Asked again after the read, because a cancelled read also returns nothing and would
    // otherwise start the 7-Zip route.
    if (auto c = s.ctx.Check(); !c) return c;
  }
  if (index && !index->Files.empty()) {
    // Checked before the folder is cleaned, so a wrong extract_dir fails while the old content is
    // still in place.
    if (auto st = checkExtractDirInMembers(s, index->Files, extract_dir); !st) return st;
    if (auto st = clean(s); !st) return st;
    s.Step(progress::kPhaseLink, progress::kStatusRunning, "progress.link.files");
    s.Line("  Linking files from store...");
    // Guards the map while the recorder runs. It is declared before the link call and outlives it.
    std::mutex mu;
    auto linked = Timed(s.prof.get(), &Profile::Link, [&] {
      return LinkExtractedFiles(s.engine->Store(), s.installDir, extract_to, extract_dir, index->Files,
                                recorder(s, mu));
    });
    if (!linked) return Fail(linked.error());
    // An index with members can still place no file once the extract settings are applied; that is
    // a failure and not an empty install.
    if (*linked == 0) return Fail("no files were linked from archive");
    s.Line(fmt::format("  Linked {} file(s)", *linked));
    // The index holds raw member names, so both extract settings are passed to map them to the
    // paths the linker used.
    auto idx = indexZipMemberLinks(s.engine->Store(), index->Files, index->TotalBytes, extract_to, extract_dir,
                                   s.downloadName, key);
    if (!idx) return FailWrap("index linked files", idx.error());
    mergeFiles(s, *idx);
    return finalizePackageInstall(s, s.fileExt);
  }
  // The tool is secured before the folder is cleaned, so a failed bootstrap leaves the folder's
  // content alone.
  if (auto st = ensure7z(s); !st) return st;
  if (auto st = clean(s); !st) return st;
  s.Step(progress::kPhaseExtract, progress::kStatusRunning, "progress.extract.files");
  auto adopted = extractAndAdopt(s, archive, "zip");
  if (!adopted) return Fail(adopted.error());
  // Counts the unpacked files and the archive itself: 30 MB of files from a 10 MB zip give 40 MB.
  int64_t total = adopted->TotalBytes + s.engine->Store().PayloadSize(key, 0);
  // An index of install paths would be mapped through extract_to and
  // extract_dir a second time when reused: keep it only where they are none.
  if (extractSettingsPlain(s)) {
    if (auto st = s.engine->Downloader().SaveZipMemberIndex(key, adopted->Members, total); !st) {
      return FailWrap("save zip member index", st.error());
    }
  }
  // The extract settings are passed empty because the adopted names are already install paths;
  // mapping them again would shift them.
  auto idx = indexZipMemberLinks(s.engine->Store(), adopted->Members, total, "", "", s.downloadName, key);
  if (!idx) return FailWrap("index adopted files", idx.error());
  mergeFiles(s, *idx);
  s.Line(fmt::format("  Installed {} file(s)", adopted->Members.size()));
  return finalizePackageInstall(s, s.fileExt);
}

// Tar archives, and lone compressed files (.gz, .xz, .bz2) that unpack to
// the one file they hold.
Status deployTarArchive(InstallState& s, const fs::path& archive, std::string_view key,
                        std::string_view ext = ".tar") {
  std::string extract_to = s.manifest->GetExtractToForInstall(s.installArch);
  std::string extract_dir = s.manifest->GetExtractDirForInstall(s.installArch);
  // Tar members are kept in the same kind of index as zip members, under the archive's key, so a
  // repeat install can link without extracting.
  auto index = s.engine->Downloader().ResolveZipMemberIndex(key);
  if (index && !index->Files.empty()) {
    if (auto st = checkExtractDirInMembers(s, index->Files, extract_dir); !st) return st;
    if (auto st = clean(s); !st) return st;
    s.Step(progress::kPhaseLink, progress::kStatusRunning, "progress.link.files");
    s.Line("  Linking files from store...");
    auto linked = Timed(s.prof.get(), &Profile::Link, [&] {
      // No recorder is passed: refreshFromDir clears the map right after and fills it from the
      // folder.
      return LinkExtractedFiles(s.engine->Store(), s.installDir, extract_to, extract_dir, index->Files);
    });
    if (!linked) return Fail(linked.error());
    if (auto st = refreshFromDir(s); !st) return st;
    s.Line(fmt::format("  Installed {} file(s)", *linked));
    return finalizePackageInstall(s, ext);
  }
  if (auto st = clean(s); !st) return st;
  s.Step(progress::kPhaseExtract, progress::kStatusRunning, "progress.extract.files");
  // The console name drops the leading dot, so .gz is shown as gz.
  auto adopted = extractAndAdopt(s, archive, ext == ".tar" ? "tar" : ext.substr(1));
  if (!adopted) return Fail(adopted.error());
  if (extractSettingsPlain(s)) {
    int64_t total = adopted->TotalBytes + s.engine->Store().PayloadSize(key, 0);
    // A failed save is only a warning, since the files are already in place and the index merely
    // spares a later install the extraction.
    if (auto st = s.engine->Downloader().SaveZipMemberIndex(key, adopted->Members, total); !st) {
      s.Line(fmt::format("  Warning: failed to save tar index: {}", st.error().Message()));
    }
  }
  if (auto st = refreshFromDir(s); !st) return st;
  s.Line(fmt::format("  Installed {} file(s)", adopted->Members.size()));
  return finalizePackageInstall(s, ext);
}

// 7z archives and executables opened as archives: members into the store,
// linked from there.
Status installArchiveFromMemberIndex(InstallState& s, const fs::path& archive, std::string_view key,
                                     std::string_view ext) {
  // Runs even when a saved index makes extraction needless, so a missing tool stops the install
  // before the folder is cleaned.
  if (auto st = ensure7z(s); !st) return st;
  std::string extract_to = s.manifest->GetExtractToForInstall(s.installArch);
  std::string extract_dir = s.manifest->GetExtractDirForInstall(s.installArch);
  std::optional<archmember::ZipIndex> index;
  if (!key.empty()) index = s.engine->Downloader().ResolveZipMemberIndex(key);
  bool have_index = index && !index->Files.empty();
  s.Step(have_index ? progress::kPhaseLink : progress::kPhaseExtract, progress::kStatusRunning,
         have_index ? "progress.link.files" : "progress.extract.files");
  // Members are unpacked into the store and not into this folder, so cleaning it first does not
  // touch the extraction.
  if (auto st = clean(s); !st) return st;
  auto run = [&]() -> Result<std::pair<MemberMap, int64_t>> {
    if (have_index) return std::pair{index->Files, index->TotalBytes};
    // The store object has no name to tell its kind by.
    std::string kind = ext == ".exe" ? "exe" : "7z";
    // Yields a map of raw member names to store keys. Unlike the adopt route, nothing is written
    // to the version folder until the link step.
    auto ex = Timed(s.prof.get(), &Profile::Extract,
                    [&] { return s.engine->Extractor().ExtractFile(s.ctx, archive, kind); });
    if (!ex) return Fail(ex.error());
    // Starts from the archive and adds each member: a 10 MB archive with members of 4 and 6 MB
    // gives 20 MB.
    int64_t total = s.engine->Store().PayloadSize(key, 0);
    for (const auto& [name, k] : ex->Files) total += s.engine->Store().PayloadSize(k, 0);
    // Saved whatever the extract settings are, because the names are the archive's own and the
    // mapping happens when they are linked.
    if (auto st = s.engine->Downloader().SaveZipMemberIndex(key, ex->Files, total); !st) {
      return FailWrap("save archive member index", st.error());
    }
    return std::pair{ex->Files, total};
  };
  auto members = run();
  if (!members) return Fail(phaseError("extraction failed", members.error(), kExtractHint));
  // The members are known only now, so here the check follows the clean and stands before linking.
  if (auto st = checkExtractDirInMembers(s, members->first, extract_dir); !st) return st;
  auto linked = Timed(s.prof.get(), &Profile::Link, [&] {
    return LinkExtractedFiles(s.engine->Store(), s.installDir, extract_to, extract_dir, members->first);
  });
  if (!linked) return Fail(phaseError("extraction failed", linked.error(), kExtractHint));
  // The message depends on the source: a saved index had members that placed nothing, while a
  // fresh extraction gave nothing usable.
  if (*linked == 0) {
    if (have_index) return Fail("no files were linked from archive");
    return Fail(fmt::format("no files were extracted from {}", ext));
  }
  auto idx = indexZipMemberLinks(s.engine->Store(), members->first, members->second, extract_to, extract_dir,
                                 s.downloadName, key);
  if (!idx) return FailWrap("index linked files", idx.error());
  mergeFiles(s, *idx);
  s.Line(fmt::format("  Installed {} file(s)", members->first.size()));
  return finalizePackageInstall(s, ext);
}

// An executable placed as it is (portable, or unpacked later by a hook).
Status placeExecutable(InstallState& s, std::string_view key, std::string_view how) {
  // The file has to be in the folder before it is validated. The refresh then replaces the record
  // made by linkObject with what the folder holds.
  if (auto st = linkObject(s, key, s.downloadName); !st) return st;
  s.Line(fmt::format("  Installed {} ({})", s.downloadName, how));
  if (auto st = validateInstallDir(s.installDir); !st) return st;
  if (auto st = refreshFromDir(s); !st) return st;
  return finalizePackageInstall(s, ".exe");
}

Status deployInnoSetup(InstallState& s, const fs::path& archive) {
  // Handed over only when profiling is on; otherwise it keeps its initial value and is not read.
  tools::InstallProfile tp;
  auto tool = tools::ensureInnounpWithProf(s.engine->Tools(), s.ctx, s.prof ? &tp : nullptr, true, s.pkgName);
  if (s.prof) s.prof->Bootstrap += tp.Bootstrap;
  if (!tool) return Fail(tool.error());
  if (auto st = clean(s); !st) return st;
  s.Line("  Extracting Inno Setup installer with innounp...");
  auto st = Timed(s.prof.get(), &Profile::Extract, [&] {
    // Inno Setup unpacks straight into the version folder, so extract_dir goes to the tool itself
    // and no layout step follows.
    return extractor::RunInnounpExtract(s.ctx, *tool, archive, s.installDir, s.manifest->GetExtractDirForInstall({}));
  });
  if (!st) return st;
  if (auto v = validateInstallDir(s.installDir); !v) return v;
  if (auto r = refreshFromDir(s); !r) return r;
  return finalizePackageInstall(s, ".exe");
}

// The order decides. A portable exe is placed as it is; next comes one whose hook unpacks it,
// ahead of the Inno Setup flag, so a manifest with both leaves the work to its hook. Then follow
// Inno Setup and the installer script, and what remains is opened as an archive.
Status deployExe(InstallState& s, const fs::path& archive, std::string_view key) {
  const auto& m = *s.manifest;
  if (isPortableExeInstall(m, s.downloadName, s.installArch)) return placeExecutable(s, key, "portable exe");
  if (isPreInstall7zHookInstall(m, s.downloadName, s.installArch, s.pkgName)) {
    return placeExecutable(s, key, "SFX, pre_install extract");
  }
  if (m.InnoSetup) return deployInnoSetup(s, archive);
  if (m.HasInstallerScriptForInstall(s.installArch)) return deployInstallerScript(s, archive, key);
  return installArchiveFromMemberIndex(s, archive, key, ".exe");
}

// Two routes: with an extract_dir the MSI is unpacked by msiexec into a temporary tree and moved
// over, without one its members go into the store and are linked from there.
Status deployMSI(InstallState& s, const fs::path& archive, std::string_view key) {
  std::string extract_dir = s.manifest->GetExtractDirForInstall(s.installArch);
  s.Step(progress::kPhaseExtract, progress::kStatusRunning, "progress.extract.files");
  if (!extract_dir.empty()) {
    // Administrative install: the MSI stays in the folder, its files land
    // beside it.
    if (auto st = linkObject(s, key, s.downloadName); !st) return st;
    s.Line("  Extracting MSI via administrative install...");
    auto st = Timed(s.prof.get(), &Profile::Extract, [&]() -> Status {
      std::error_code tec;
      auto tmp = platform::MakeTempDir(fs::temp_directory_path(tec), "zarn-msi-");
      if (!tmp) return Fail(tmp.error());
      // Deletes the temporary tree on every way out of the lambda, including the early error
      // returns.
      struct Drop {
        fs::path p;
        ~Drop() { (void)platform::RemoveAll(p); }
      } drop{*tmp};
      fs::path source = *tmp / "SourceDir";
      std::error_code ec;
      fs::create_directories(source, ec);
      if (ec) return Fail(Error::FromErrno("create " + source.string(), ec.value()));
      if (auto x = extractor::ExtractMSIAdministrative(s.ctx, archive, source); !x) {
        return FailWrap("msiexec administrative extract", x.error());
      }
      // A copy of the MSI in the extracted tree would be moved over the one already linked, so it
      // is dropped first. There may be none, hence no check.
      fs::remove(source / s.downloadName, ec);
      // Reduces the tree to the content of extract_dir, so the loop below can move its top entries
      // straight into the version folder.
      auto applied = applyExtractDirLayout(source, extract_dir);
      if (!applied) return Fail(applied.error());
      if (!*applied) return Fail(fmt::format("MSI extract_dir {} not found after administrative extract", Quote(extract_dir)));
      for (const auto& entry : fs::directory_iterator(source, ec)) {
        fs::path dest = s.installDir / entry.path().filename();
        // An entry of the same name is removed first, be it a file, a folder or a link, because a
        // rename cannot replace a folder that has content.
        if (fs::exists(fs::symlink_status(dest, ec))) {
          if (auto r = platform::RemoveAll(dest); !r) {
            return FailWrap(fmt::format("replace {}", entry.path().filename().string()), r.error());
          }
        }
        fs::rename(entry.path(), dest, ec);
        if (ec) return Fail(Error::FromErrno(fmt::format("move {}", entry.path().filename().string()), ec.value()));
      }
      return {};
    });
    if (!st) return st;
    // The moved files were never recorded one by one; the scan picks them up together with the MSI
    // itself.
    if (auto r = refreshFromDir(s); !r) return r;
    s.Line("  Installed MSI files");
    return finalizePackageInstall(s, ".msi");
  }
  if (auto st = ensure7z(s); !st) return st;
  s.Line("  Extracting MSI (this may take a while)...");
  auto ex = Timed(s.prof.get(), &Profile::Extract, [&] { return s.engine->Extractor().ExtractMSI(s.ctx, archive); });
  if (!ex) return FailWrap("extract MSI", ex.error());
  std::mutex mu;
  auto linked = Timed(s.prof.get(), &Profile::Link, [&] {
    // extract_dir is empty on this route, so only extract_to shapes the paths. The recorder fills
    // the map as files are linked, and no scan follows.
    return LinkExtractedFiles(s.engine->Store(), s.installDir, s.manifest->GetExtractToForInstall(s.installArch), "",
                              ex->Files, recorder(s, mu));
  });
  if (!linked) return Fail(linked.error());
  if (*linked == 0) return Fail("no files were linked from msi");
  s.Line(fmt::format("  Linked {} files", *linked));
  return finalizePackageInstall(s, ".msi");
}

// An MSI the manifest's own hooks unpack: placed as it is.
Status deployMSIAlias(InstallState& s, std::string_view key) {
  s.Step(progress::kPhaseLink, progress::kStatusRunning, "progress.link.files");
  if (auto st = linkObject(s, key, s.downloadName); !st) return st;
  s.Line(fmt::format("  Installed {} (MSI, pre_install extract)", s.downloadName));
  // The extension is passed on unchanged, which keeps this case apart from an MSI unpacked here.
  return finalizePackageInstall(s, ".msi_");
}

Status deployGenericFile(InstallState& s, std::string_view key) {
  if (auto st = linkObject(s, key, s.downloadName); !st) return st;
  s.Line(fmt::format("  Installed {}", s.downloadName));
  return finalizePackageInstall(s, s.fileExt);
}

// Expects the normalized extension. Some calls pass the state's own fileExt on instead, so the
// finalize step may see the spelling from before normalizing. An extension without a strategy is
// placed as a plain file.
Status deployFromDownload(InstallState& s, std::string_view ext) {
  std::string key = archiveKey(s);
  auto archive = archivePath(s, key);
  if (!archive) return Fail(archive.error());
  if (ext == ".7z" || ext == ".7z.exe") return installArchiveFromMemberIndex(s, *archive, key, s.fileExt);
  if (ext == ".tar") return deployTarArchive(s, *archive, key);
  if (isSingleCompressedExt(ext)) return deployTarArchive(s, *archive, key, ext);
  if (ext == ".zip" || ext == ".nupkg") return deployZipArchive(s, *archive, key);
  if (ext == ".exe") return deployExe(s, *archive, key);
  if (ext == ".msi") return deployMSI(s, *archive, key);
  if (ext == ".msi_") return deployMSIAlias(s, key);
  return deployGenericFile(s, key);
}

// ---- Multi-artifact and cached installs ------------------------------------------------------

// Moves everything under `from` into `to`, folder into folder; a file
// already at `to` is replaced (a later download wins).
Status mergeTree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return Fail(Error::FromErrno("create " + to.string(), ec.value()));
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    fs::path dest = to / it->path().filename();
    std::error_code se;
    // Links are judged as links: one that points to a folder is moved or replaced whole and never
    // entered.
    bool dir_in = fs::is_directory(it->symlink_status(se));
    auto dest_st = fs::symlink_status(dest, se);
    if (dir_in && fs::is_directory(dest_st)) {
      // Two real folders are merged: lib/a coming in and lib/b already there leave both in lib.
      if (auto st = mergeTree(it->path(), dest); !st) return st;
      continue;
    }
    if (fs::exists(dest_st)) {
      // Reached for any other clash, also a file meeting a folder: the older entry goes as a
      // whole.
      if (auto st = platform::RemoveAll(dest); !st) return FailWrap("replace " + dest.string(), st.error());
    }
    fs::rename(it->path(), dest, se);
    if (se) return Fail(Error::FromErrno("move " + it->path().string(), se.value()));
  }
  // A read error ends the loop just as the last entry does, so it has to be told apart here.
  if (ec) return Fail(Error::FromErrno("read " + from.string(), ec.value()));
  return {};
}

// Downloads that are unpacked into the version folder; any other one is
// placed there as it is.
bool isArchiveArtifact(std::string_view name) {
  // Executables and MSIs are not in the list, so in an install of several downloads they are
  // placed and not opened.
  std::string ext = normalizeArchiveExt(manifest::ExtensionForName(name));
  return ext == ".zip" || ext == ".nupkg" || ext == ".7z" || ext == ".7z.exe" || ext == ".tar" ||
         isSingleCompressedExt(ext);
}

// Unpacks one download into <version>/<extract_to>, keeping only its
// extract_dir. It goes through a hidden folder of its own first, so the
// extract_dir of one archive never reaches into what another one placed.
Status unpackArtifact(InstallState& s, const fs::path& archive, std::string_view name, std::string_view extract_dir,
                      std::string_view extract_to) {
  // Resolved first, so an extract_to that is refused fails before anything is unpacked.
  auto dest = installExtractDest(s.installDir, extract_to);
  if (!dest) return FailWrap("extract destination", dest.error());
  // The staging folder lies inside the version folder, so the moves in mergeTree stay within it.
  // Remains of an earlier run are removed before use.
  const fs::path staging = s.installDir / ".zarn-unpack";
  (void)platform::RemoveAll(staging);
  struct Drop {
    // Removes the staging folder on success and failure alike; what stayed in it would otherwise
    // be adopted as part of the package.
    fs::path p;
    ~Drop() { (void)platform::RemoveAll(p); }
  } drop{staging};
  s.Line(fmt::format("  Extracting {}...", name));
  auto st = Timed(s.prof.get(), &Profile::Extract, [&]() -> Status {
    if (auto x = s.engine->Extractor().ExtractToDir(s.ctx, archive, staging, name); !x) return x;
    if (!TrimView(extract_dir).empty()) {
      auto applied = applyExtractDirLayout(staging, extract_dir);
      if (!applied) return FailWrap("apply extract_dir", applied.error());
      if (!*applied) return Fail(fmt::format("extract_dir {} not found in {}", Quote(extract_dir), name));
    }
    // Only now do files reach the destination, after extract_dir has cut the staged tree down.
    return mergeTree(staging, *dest);
  });
  if (!st) return Fail(phaseError("extraction failed", st.error(), kExtractHint));
  return {};
}

// The store objects of the downloads, in URL order, with their file names.
Result<std::vector<std::pair<std::string, std::string>>> multiArtifactObjects(InstallState& s) {
  std::vector<std::pair<std::string, std::string>> out;
  // Fresh downloads carry their key and name in the results. From the cache, the names come from
  // the URLs and the keys from the recorded paths.
  if (!s.fromCache) {
    for (const auto& r : s.downloadResults) {
      if (r.Error) return Fail(*r.Error);
      std::string name = Trim(r.Task.Filename);
      if (name.empty() || r.Hash.empty()) return Fail("multi-artifact download missing filename or hash");
      out.emplace_back(r.Hash, name);
    }
    return out;
  }
  if (!s.cachedEntry) return Fail("cache entry missing for multi-artifact install");
  std::map<std::string, std::string> by_path;
  for (const auto& [rel, key] : s.cachedEntry->Paths) {
    // Keys are lower case with forward slashes, so the lookup by URL file name ignores case.
    // Hidden install paths are left out.
    if (!cache::IsHiddenInstallPath(rel)) by_path[ToLower(safepath::SlashSeparators(rel))] = key;
  }
  for (const auto& p : s.urlHashPairs) {
    auto u = manifest::ParseURL(p.URL);
    if (!u) return FailWrap("parse download URL", u.error());
    if (u->FileName.empty()) return Fail(fmt::format("multi-artifact URL missing filename: {}", p.URL));
    // The whole recorded path has to equal the file name: a.zip is found, lib/a.zip is not.
    auto it = by_path.find(ToLower(u->FileName));
    if (it == by_path.end()) {
      return Fail(fmt::format("cache missing artifact {} (reinstall with --force)", Quote(u->FileName)));
    }
    out.emplace_back(it->second, u->FileName);
  }
  return out;
}

// Every download in URL order: archives unpacked (each with its own
// extract_dir and extract_to), other files placed under their names.
Status deployMultiArtifacts(InstallState& s) {
  auto objects = multiArtifactObjects(s);
  // Collected before the clean, so a failed download or a missing cache entry leaves the folder as
  // it was.
  if (!objects) return Fail(objects.error());
  if (auto st = clean(s); !st) return st;
  s.Step(progress::kPhaseLink, progress::kStatusRunning, "progress.link.files");
  s.installedPaths.clear();
  s.totalSize = 0;
  // Both lists run parallel to the URLs. Where one is shorter, the downloads beyond its end get an
  // empty value, which means no such setting.
  const auto dirs = s.manifest->GetExtractDirsForInstall(s.installArch);
  const auto tos = s.manifest->GetExtractTosForInstall(s.installArch);
  bool unpacked = false;
  for (size_t i = 0; i < objects->size(); ++i) {
    const auto& [key, name] = (*objects)[i];
    if (!isArchiveArtifact(name)) {
      if (auto st = linkObject(s, key, name); !st) return st;
      continue;
    }
    // The tool is needed once, at the first archive; an install of plain files never asks for it.
    if (!unpacked) {
      if (auto st = ensure7z(s); !st) return st;
      s.Step(progress::kPhaseExtract, progress::kStatusRunning, "progress.extract.files");
    }
    unpacked = true;
    auto archive = archivePath(s, key);
    if (!archive) return Fail(archive.error());
    std::string dir = i < dirs.size() ? dirs[i] : std::string();
    std::string to = i < tos.size() ? tos[i] : std::string();
    if (auto st = unpackArtifact(s, *archive, name, dir, to); !st) return st;
  }
  if (unpacked) {
    // Unpacked files join the store like a single archive's; the archives
    // are recorded under their names, as a single download is.
    auto adopted = adoptInstallDirToStore(s.engine->Store(), s.installDir);
    if (!adopted) return FailWrap("adopt installed files", adopted.error());
    // The map is built anew, since plain files recorded while linking come back among the adopted
    // members. The archives are added by name because multiArtifactObjects looks for them that way
    // in a cache entry.
    s.installedPaths.clear();
    s.totalSize = 0;
    for (const auto& [key, name] : *objects) {
      if (isArchiveArtifact(name)) recordFile(s, key, name);
    }
    for (const auto& [rel, key] : adopted->Members) recordFile(s, key, rel);
  }
  s.Line(fmt::format("  Installed {} download(s)", objects->size()));
  return finalizePackageInstall(s, s.fileExt);
}

// The cached download deployed as a fresh one would be, from the store.
Status redeployStoredDownload(InstallState& s, std::string_view ext, const std::string& key) {
  // archiveKey reads the first result's hash, so a single made-up result with just that field is
  // enough to send the stored object through the normal route.
  s.downloadResults.clear();
  downloader::Result r;
  r.Hash = key;
  s.downloadResults.push_back(r);
  return deployFromDownload(s, ext);
}

Status deployArchiveFromCache(InstallState& s, std::string_view ext, const std::string& key) {
  // Needs both the key and the manifest's hash; when either is empty the check is skipped and the
  // later steps decide.
  if (!s.firstHashValue.empty() && !key.empty()) {
    downloader::Task task;
    if (auto st = downloader::VerifyArchiveObject(s.engine->Store(), key, task, s.firstHashAlgo, s.firstHashValue);
        !st) {
      return Fail(phaseError("file verification failed", st.error(), "Reinstall the package or try a different mirror"));
    }
  }
  // The archive's member index knows every member, also where a record
  // written before every path was kept has one path per object. A tar's
  // record lists only what it unpacked: the manifest's hash names the
  // archive then.
  std::string archive = key;
  // Only a sha256 value is tried as a store key, trimmed and in lower case. With another algorithm
  // the key stays empty and the recorded paths are used.
  if (archive.empty() && ToLower(s.firstHashAlgo) == "sha256") archive = ToLower(Trim(s.firstHashValue));
  if (!archive.empty()) {
    // A usable index sends the archive through its normal strategy, which applies the extract
    // settings to the full list of members.
    if (auto index = s.engine->Downloader().ResolveZipMemberIndex(archive); index && !index->Files.empty()) {
      return redeployStoredDownload(s, ext, archive);
    }
  }
  if (auto st = clean(s); !st) return st;
  s.Step(progress::kPhaseLink, progress::kStatusRunning, "progress.link.files");
  // These packages are unpacked by their own hook after linking, so the hook needs the archive in
  // the folder.
  bool keep_archive = manifest::IsMsiHookInstall(s.downloadName, s.fileExt) ||
                      isPreInstall7zHookInstall(*s.manifest, s.downloadName, s.installArch, s.pkgName);
  auto linked = Timed(s.prof.get(), &Profile::Link, [&] {
    return LinkFromCache(s.engine->Store(), s.installDir, s.cachedEntry->Paths, s.downloadName, ext, keep_archive, key,
                         s.manifest->GetExtractToForInstall(s.installArch),
                         s.manifest->GetExtractDirForInstall(s.installArch));
  });
  if (!linked) return Fail(linked.error());
  s.Line(fmt::format("  Linked {} file(s) from cache", *linked));
  // With an empty key there is nothing to deploy again, so control goes on to the folder check
  // below.
  if (*linked == 0 && !key.empty()) {
    // Only the download itself was recorded (a plain file, an installer run
    // by its script): it is deployed again by its kind.
    s.Line("  No files linked from cache, deploying the cached download...");
    return redeployStoredDownload(s, ext, key);
  }
  if (auto st = validateInstallDir(s.installDir); !st) return st;
  // What was linked is the cache entry's own map: the store objects are
  // what they are named, so nothing needs hashing again.
  s.installedPaths = s.cachedEntry->Paths;
  s.totalSize = s.cachedEntry->Size;
  return finalizePackageInstall(s, ext);
}

Status deployFromCache(InstallState& s, std::string_view ext) {
  // An empty key means the download was not found in the entry. The executable shortcut is skipped
  // then, and the recorded paths are linked.
  std::string key = findCacheArchiveHash(*s.cachedEntry, s.downloadName, s.firstHashValue);
  bool portable = isPortableExeInstall(*s.manifest, s.downloadName, s.installArch);
  bool sfx = isPreInstall7zHookInstall(*s.manifest, s.downloadName, s.installArch, s.pkgName);
  if ((portable || sfx) && !key.empty()) {
    if (auto st = clean(s); !st) return st;
    s.Step(progress::kPhaseLink, progress::kStatusRunning, "progress.link.files");
    // Cleared so that only the placed executable is recorded.
    s.installedPaths.clear();
    s.totalSize = 0;
    return placeExecutable(s, key, portable ? "portable exe" : "SFX, pre_install extract");
  }
  return deployArchiveFromCache(s, ext, key);
}

}  // namespace

// The preamble has to succeed before any route is taken. Several artifacts are tested before the
// cache, because that route handles cached entries itself through multiArtifactObjects.
Status deployInstallPhase(InstallState& s) {
  if (auto st = deployPreamble(s); !st) return st;
  std::string ext = normalizeArchiveExt(s.fileExt);
  if (s.multiArtifact) return deployMultiArtifacts(s);
  if (s.fromCache) return deployFromCache(s, ext);
  return deployFromDownload(s, ext);
}

}  // namespace zarn::install
