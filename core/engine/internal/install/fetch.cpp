// The fetch phase: the manifest's URLs and hashes become verified store
// objects, or a complete cache entry of this version is reused.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/base/strings.hpp"
#include "core/config/config.hpp"
#include "core/engine/internal/install/state.hpp"
#include "core/engine/internal/tools/tools.hpp"
#include "core/humanize/humanize.hpp"

namespace zarn::install {

// ---- Pure helpers ----------------------------------------------------------------

ParsedHash parseHash(std::string_view text) {
  // An "algo:value" prefix decides before the length does: " SHA512:AB" gives "sha512" with the
  // value "AB", its case kept. Without a colon the trimmed length picks the algorithm, so 40
  // characters mean sha1. Any length not listed, zero included, falls to sha256, so a pair without
  // a hash has an algorithm name but an empty value.
  std::string t = Trim(text);
  if (auto colon = t.find(':'); colon != std::string::npos) {
    return {ToLower(t.substr(0, colon)), t.substr(colon + 1)};
  }
  switch (t.size()) {
    case 32:
      return {"md5", t};
    case 40:
      return {"sha1", t};
    case 128:
      return {"sha512", t};
    default:
      return {"sha256", t};
  }
}

std::vector<URLHashPair> buildURLHashPairs(const std::vector<std::string>& urls,
                                           const std::vector<std::string>& hashes) {
  std::vector<URLHashPair> out;
  out.reserve(urls.size());
  for (size_t i = 0; i < urls.size(); ++i) {
    // A URL without a hash of its own borrows the first one: three URLs with the single hash H
    // become three pairs with H, which the fetch then tries as mirrors of one file. With no hashes
    // at all the value stays empty, and noteUnverified warns about it.
    std::string h = i < hashes.size() ? hashes[i] : (hashes.empty() ? std::string() : hashes[0]);
    auto p = parseHash(h);
    out.push_back({urls[i], p.Algo, p.Value});
  }
  return out;
}

// Tells separate files from mirrors by the hashes alone. Two URLs with hashes "aa" and "bb" are
// two artifacts that are both needed; with "aa" and "AA", or with one hash for both, they are
// alternatives for the same file. An empty hash also means mirrors, since nothing then shows the
// files to differ.
bool manifestUsesMultiArtifactURLs(const std::vector<std::string>& urls, const std::vector<std::string>& hashes) {
  if (urls.size() < 2 || hashes.size() != urls.size()) return false;
  std::set<std::string> seen;
  for (const auto& h : hashes) {
    std::string v = ToLower(Trim(h));
    if (v.empty() || !seen.insert(v).second) return false;
  }
  return true;
}

// Returns the store key of the recorded archive, or an empty string when none is found. A match on
// the file name or on the key is tried first, then an entry whose recorded path is itself the
// hash. A lone file is accepted without any match when the caller has no download name to compare.
std::string findCacheArchiveHash(const cache::PackageEntry& entry, std::string_view download_name,
                                 std::string_view hash_value) {
  for (const auto& [key, rel] : entry.Files) {
    if (rel == download_name || (!hash_value.empty() && key == hash_value)) return key;
  }
  if (!hash_value.empty()) {
    for (const auto& [key, rel] : entry.Files) {
      if (rel == hash_value) return key;
    }
  }
  if (entry.Files.size() == 1 && download_name.empty()) return entry.Files.begin()->first;
  return {};
}

namespace {

std::string archToken(std::string_view text, bool download) {
  // The order of the tests settles names that fit several. "tool_windows_arm64" must be caught
  // before the 64-bit tests, and "x86_64" before the 32-bit ones. "x86-" counts in download names
  // alone: "app-x86-setup.exe" gives "32bit" as a download and an empty result, meaning unknown,
  // as a recorded name.
  std::string t = ToLower(text);
  if (t.find("windows_arm64") != std::string::npos || t.find("_arm64") != std::string::npos) return "arm64";
  if (t.find("win64") != std::string::npos || t.find("x86_64") != std::string::npos ||
      t.find("amd64") != std::string::npos) {
    return "64bit";
  }
  if (t.find("win32") != std::string::npos || t.find("i386") != std::string::npos ||
      (download && t.find("x86-") != std::string::npos)) {
    return "32bit";
  }
  return {};
}

}  // namespace

// A recorded .zip or .nupkg conflicts unless its name equals the download's, ignoring case. For
// other files a conflict needs an architecture in both names: "tool_win32.exe" conflicts with
// "tool_win64.exe", but "tool.exe" does not, because an unknown architecture proves nothing.
bool cacheArtifactConflictsWithDownload(std::string_view recorded, std::string_view download_name) {
  std::string r = ToLower(recorded);
  std::string d = ToLower(download_name);
  if (r.ends_with(".zip") || r.ends_with(".nupkg")) return r != d;
  std::string dt = archToken(d, true);
  if (dt.empty()) return false;
  std::string rt = archToken(r, false);
  return !rt.empty() && rt != dt;
}

bool cacheReusableForInstall(const store::Store& st, const cache::PackageEntry* entry, std::string_view version,
                             std::string_view download_name, std::string_view first_hash, std::string_view first_algo) {
  // The null test must come first, as the rest reads the entry. An entry whose objects have partly
  // left the store is refused, since the files could not be laid out from it.
  if (!entry || entry->Version != version || !cache::AllObjectsPresent(st, *entry)) return false;
  // The entry may hold another version's files under this version's label
  // (a switch relabels it): a recorded download of the same name must be
  // the one the manifest's hash names. Store keys are SHA-256.
  if (!first_hash.empty() && !download_name.empty() && ToLower(first_algo) == "sha256") {
    for (const auto& [key, rel] : entry->Files) {
      if (rel == download_name && ToLower(key) != ToLower(first_hash)) return false;
    }
  }
  // Finding the archive by name or hash settles the matter. Without it the entry is still
  // accepted, unless one of its recorded names speaks against this download.
  if (download_name.empty() || !findCacheArchiveHash(*entry, download_name, first_hash).empty()) return true;
  for (const auto& [key, rel] : entry->Files) {
    if (cacheArtifactConflictsWithDownload(rel, download_name)) return false;
  }
  return true;
}

std::string normalizeArchiveExt(std::string_view ext) {
  std::string e = ToLower(ext);
  if (e == ".tar.gz" || e == ".tar.xz" || e == ".tar.bz2" || e == ".tgz") return ".tar";
  return e;
}

// Decides whether an extractor must be at hand before the download starts. An extension that is
// not named here answers yes, so a new archive format needs no change, while a new format that is
// never unpacked has to join the list.
bool installNeedsSevenZip(const manifest::Manifest* m, std::string_view download_name, std::string_view ext,
                          std::string_view arch) {
  if (!m) return false;
  std::string e = normalizeArchiveExt(ext);
  static const std::set<std::string, std::less<>> kNo = {".py", ".sh", ".jar", ".ps1", ".vbs", ".bat", ".cmd", ".msi_"};
  if (kNo.contains(e)) return false;
  if (e == ".exe") {
    // An .exe counts as an archive to unpack unless it is portable, an Inno Setup installer, or
    // run by the manifest's own installer script.
    return !(isPortableExeInstall(*m, download_name, arch) || m->InnoSetup || m->HasInstallerScriptForInstall(arch));
  }
  if (e == ".msi") return m->GetExtractDirForInstall(arch).empty();
  return true;
}

std::string downloadFilename(std::string_view url) {
  if (auto p = manifest::ParseURL(url)) return p->FileName;
  std::string s(url);
  auto cut = s.find_last_of("/\\");
  return cut == std::string::npos ? s : s.substr(cut + 1);
}

std::string getFileExtensionFromURL(std::string_view url) {
  if (auto p = manifest::ParseURL(url)) return p->Extension;
  std::string s(url);
  auto dot = s.rfind('.');
  auto sep = s.find_last_of("/\\");
  // A dot before the last separator belongs to a folder: "v1.2/tool" has no extension, while
  // "v1/tool.ZIP" gives ".zip".
  if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return {};
  return ToLower(s.substr(dot));
}

std::string DownloadNameFromManifest(const manifest::Manifest& m) {
  auto urls = m.GetURLsForInstall({});
  return urls.empty() ? std::string() : downloadFilename(urls.front());
}

bool isHTTPNotFound(const Error& err) { return err.Is(ErrorKind::HttpNotFound); }

// Adds one file to installedPaths and keeps totalSize in step with it. An empty key, a hidden
// path, or a path already recorded with the same key changes nothing.
void recordFile(InstallState& s, std::string_view key, std::string_view rel) {
  if (key.empty() || cache::IsHiddenInstallPath(rel)) return;
  auto& paths = s.installedPaths;
  if (auto it = paths.find(std::string(rel)); it != paths.end() && it->second == key) return;
  // Other code clears or refills installedPaths directly, as resetFetch and refreshInstalledFiles
  // do. The set of keys already counted is therefore rebuilt from the map when the map is empty or
  // its size is not the one noted after the last insert.
  if (paths.empty() || paths.size() != s.sizedPaths) {
    s.sizedKeys.clear();
    for (const auto& kv : paths) s.sizedKeys.insert(kv.second);
  }
  // The size is of the distinct objects: a second path to one adds nothing.
  if (s.sizedKeys.insert(std::string(key)).second) s.totalSize += s.engine->Store().PayloadSize(key, 0);
  paths.insert_or_assign(std::string(rel), std::string(key));
  s.sizedPaths = paths.size();
}

// ---- The phase ----------------------------------------------------------------------

namespace {

// Clears what a failed attempt left behind, so that the next architecture does not mix its URLs,
// results or recorded files with the old ones. installArch is left to the caller, which sets it
// right after.
void resetFetch(InstallState& s) {
  s.urlHashPairs.clear();
  s.downloadResults.clear();
  s.fromCache = false;
  s.cachedEntry.reset();
  s.fileExt.clear();
  s.downloadName.clear();
  s.multiArtifact = false;
  s.firstHashAlgo.clear();
  s.firstHashValue.clear();
  s.rep->saw_extract_during_fetch = false;
  s.installedPaths.clear();
  s.totalSize = 0;
}

downloader::Task taskFor(const manifest::ParsedURL& u, const URLHashPair& p) {
  downloader::Task t;
  t.URL = u.URL;
  t.Filename = u.FileName;
  t.HashAlgo = p.HashAlgo;
  t.HashValue = p.HashValue;
  return t;
}

size_t mirrorCount(InstallState& s, const std::string& url) {
  auto urls = s.engine->Downloader().ResolveDownloadURLs(url);
  // An empty answer still counts as one, because the URL itself will be tried.
  return urls.empty() ? 1 : urls.size();
}

void announce(InstallState& s, const std::string& name, const std::string& url) {
  s.Line(fmt::format("  Downloading {}", name));
  if (size_t n = mirrorCount(s, url); n > 1) s.Line(fmt::format("  ({} URLs to try, including fallbacks)", n));
}

bool verbose(InstallState& s) { return s.engine->Config().Verbose; }

void addTimes(InstallState& s) {
  if (!s.prof) return;
  for (const auto& r : s.downloadResults) {
    s.prof->Download += r.Timing.Network;
    s.prof->StoreIngest += r.Timing.StoreIngest;
  }
}

void noteUnverified(InstallState& s, const URLHashPair& p, std::string_view name) {
  if (!Trim(p.HashValue).empty()) return;
  // Outlives the fetch: finalizePackageInstall writes this flag to the install record and to the
  // metadata of the cache index.
  s.unverified = true;
  s.Line(fmt::format("  Warning: {} has no hash in the manifest; the download is not verified", name));
  s.Step(progress::kPhaseDownload, progress::kStatusRunning, "progress.download.unverified", Json{{"file", name}});
}

void downloadDone(InstallState& s, const downloader::Result& r) {
  s.rep->Flush();
  if (r.FromStore) {
    s.Line(fmt::format("  Using existing store blob {} (skipped download)", humanize::Size(r.Size)));
    // If an extraction was already shown during the fetch, a closing download event would come out
    // of order, so it is left out here and in the other success paths.
    if (!s.rep->saw_extract_during_fetch) {
      s.Step(progress::kPhaseDownload, progress::kStatusSuccess, "progress.download.cached", Json::object(), 100,
             r.Size, r.Size);
    }
    return;
  }
  auto total = r.Timing.Network + r.Timing.StoreIngest;
  // With no measured time there is no duration worth printing, so the short form is used.
  if (total < std::chrono::nanoseconds(1)) {
    s.Line(fmt::format("  Downloaded {}", humanize::Size(r.Size)));
  } else {
    s.Line(fmt::format("  Downloaded {} in {} (network {}, store {})", humanize::Size(r.Size),
                       humanize::Duration(total), humanize::Duration(r.Timing.Network),
                       humanize::Duration(r.Timing.StoreIngest)));
  }
  if (!s.rep->saw_extract_during_fetch) {
    s.Step(progress::kPhaseDownload, progress::kStatusSuccess, "progress.download.complete",
           Json{{"size", humanize::Size(r.Size)}}, 100, r.Size, r.Size);
  }
}

// Walks the pairs in order and stops at the first URL that both downloads and verifies. Other URLs
// serve as fallbacks, so their errors are remembered in `last` and shown when verbose; the last
// one becomes the reason if nothing succeeds.
Status downloadSingleArtifactWithMirrors(InstallState& s) {
  auto& dl = s.engine->Downloader();
  const auto& st = s.engine->Store();
  std::optional<Error> last;
  bool ok = false;
  for (size_t i = 0; i < s.urlHashPairs.size(); ++i) {
    const auto& p = s.urlHashPairs[i];
    auto u = manifest::ParseURL(p.URL);
    if (!u) {
      last = Error::Wrap("parse download URL", u.error());
      continue;
    }
    auto task = taskFor(*u, p);
    if (s.req->Force) dl.ClearPartial(task);
    if (i == 0 || verbose(s)) announce(s, u->FileName, u->URL);
    if (i == 0) noteUnverified(s, p, u->FileName);
    auto r = dl.DownloadWithCache(s.ctx, task, p.HashValue, s.req->Force);
    // Replaced rather than appended: the list holds the latest attempt alone, which is why front()
    // after the loop is the download that succeeded.
    s.downloadResults = {r};
    if (r.Error) {
      last = *r.Error;
      if (verbose(s)) s.Line(fmt::format("  Failed to download from URL {}: {}", i + 1, r.Error->Message()));
      if (s.ctx.Err()) break;  // cancelled: no other mirror will do better
      continue;
    }
    // A fresh object is checked against the manifest before it is accepted, and a mismatch moves
    // on to the next mirror. A result served from the store skips this step.
    if (!r.FromStore) {
      if (auto v = downloader::VerifyArchiveObject(st, r.Hash, task, p.HashAlgo, p.HashValue); !v) {
        last = v.error();
        if (verbose(s)) s.Line(fmt::format("  Verification failed for URL {}: {}", i + 1, v.error().Message()));
        continue;
      }
    }
    ok = true;
    break;
  }
  if (!ok) {
    // `last` is empty when there were no pairs to try, hence the spare text.
    Error err = downloadPhaseError(s.urlHashPairs.size(), last ? *last : Error("no download results"));
    auto ev = progress::NewProgressEvent(progress::kPhaseDownload, s.pkgRef, progress::kStatusFailed, "");
    ev.Message = err.Message();
    ev.Error = err;
    if (s.rep) s.rep->ReportProgress(ev);
    // Drops the failed result, so later steps cannot take it for an artifact.
    s.downloadResults.clear();
    return std::unexpected(err);
  }
  const auto& r = s.downloadResults.front();
  downloadDone(s, r);
  // Recorded under the first URL's file name even when a later mirror delivered the file, because
  // downloadName is what the later steps look for.
  recordFile(s, r.Hash, s.downloadName);
  addTimes(s);
  return {};
}

// Fetches and checks one pair, for artifacts that have no alternative in the manifest. Every
// failure goes straight back to the caller, unlike the mirror loop, which moves on to another URL.
Result<downloader::Result> downloadManifestArtifact(InstallState& s, const URLHashPair& p, bool force,
                                                    bool announce_it) {
  auto u = manifest::ParseURL(p.URL);
  if (!u) return Fail(Error::Wrap("parse download URL", u.error()));
  auto task = taskFor(*u, p);
  auto& dl = s.engine->Downloader();
  if (force) dl.ClearPartial(task);
  if (announce_it) announce(s, u->FileName, u->URL);
  noteUnverified(s, p, u->FileName);
  auto r = dl.DownloadWithCache(s.ctx, task, p.HashValue, force);
  if (r.Error) return Fail(*r.Error);
  if (!r.FromStore) {
    if (auto v = downloader::VerifyArchiveObject(s.engine->Store(), r.Hash, task, p.HashAlgo, p.HashValue); !v) {
      return Fail(v.error());
    }
  }
  return r;
}

Status downloadMultiArtifacts(InstallState& s) {
  for (size_t i = 0; i < s.urlHashPairs.size(); ++i) {
    auto r = downloadManifestArtifact(s, s.urlHashPairs[i], s.req->Force, true);
    if (!r) {
      if (verbose(s)) s.Line(fmt::format("  Failed to download artifact {}: {}", i + 1, r.error().Message()));
      // One missing artifact makes the package incomplete, so the first failure ends the download
      // instead of trying the rest.
      return Fail(downloadPhaseError(s.urlHashPairs.size(), r.error()));
    }
    s.downloadResults.push_back(std::move(*r));
  }
  if (s.downloadResults.size() < s.urlHashPairs.size()) {
    return Fail(downloadPhaseError(s.urlHashPairs.size(), Error("incomplete multi-artifact download")));
  }
  int64_t total = 0;
  for (const auto& r : s.downloadResults) {
    recordFile(s, r.Hash, r.Task.Filename);
    // This sum is for display and counts each result. The package's own totalSize is kept by
    // recordFile, which counts a shared object once.
    total += r.Size;
  }
  s.Line(fmt::format("  Downloaded {} artifact(s) ({})", s.downloadResults.size(), humanize::Size(total)));
  s.rep->Flush();
  if (!s.rep->saw_extract_during_fetch) {
    s.Step(progress::kPhaseDownload, progress::kStatusSuccess, "progress.download.complete",
           Json{{"size", humanize::Size(total)}}, 100, total, total);
  }
  addTimes(s);
  return {};
}

Status fetchInstallAttempt(InstallState& s) {
  const auto& m = *s.manifest;
  auto urls = m.GetURLsForInstall(s.installArch);
  if (urls.empty()) return Fail("manifest has no download URLs");
  auto hashes = m.GetHashesForInstall(s.installArch);
  s.urlHashPairs = buildURLHashPairs(urls, hashes);
  s.multiArtifact = manifestUsesMultiArtifactURLs(urls, hashes);
  auto first = manifest::ParseURL(urls.front());
  if (!first) return Fail(Error::Wrap("parse download URL", first.error()));
  // These fields describe the first URL and are set before the cache is consulted, since both the
  // reuse test and the later phases read them.
  s.fileExt = first->Extension;
  s.downloadName = first->FileName;
  s.firstHashAlgo = s.urlHashPairs.front().HashAlgo;
  s.firstHashValue = s.urlHashPairs.front().HashValue;

  // A forced install skips the cache entry, and the downloads below are told to start afresh as
  // well.
  if (!s.req->Force) {
    auto entry = s.engine->Cache().Get(s.pkgName);
    if (entry && cacheReusableForInstall(s.engine->Store(), &*entry, m.Version, s.downloadName, s.firstHashValue,
                                         s.firstHashAlgo)) {
      s.fromCache = true;
      s.totalSize = entry->Size;
      s.Line(fmt::format("  Using cache for {}@{} ({}, {} files)", s.pkgName, m.Version, humanize::Size(entry->Size),
                         entry->Paths.size()));
      // Moved last, because the lines above still read the entry. finalizePackageInstall compares
      // it with the installed files to see whether the index needs rewriting.
      s.cachedEntry = std::move(entry);
      return {};
    }
  }

  // Done after a cache miss and before the download, so a reused package does not wait for the
  // extractor and a missing extractor fails before data is transferred.
  if (installNeedsSevenZip(&m, s.downloadName, s.fileExt, s.installArch)) {
    tools::InstallProfile tp;
    auto st = tools::ensureExtractor7zWithProf(s.engine->Tools(), s.ctx, s.prof ? &tp : nullptr, s.pkgName);
    if (s.prof) s.prof->Bootstrap += tp.Bootstrap;
    if (!st) return Fail(Error::Wrap("ensure 7z", st.error()));
  }

  Json args = Json::object();
  if (!s.downloadName.empty()) args["file"] = s.downloadName;
  s.Step(progress::kPhaseDownload, progress::kStatusRunning, "progress.download.preparing", args);
  s.rep->download_file = s.downloadName;
  // Brackets the download alone. The status is held in a variable so that the flag is cleared
  // after a failure too.
  s.rep->fetching = true;
  Status st = s.multiArtifact ? downloadMultiArtifacts(s) : downloadSingleArtifactWithMirrors(s);
  s.rep->fetching = false;
  return st;
}

}  // namespace

// Repeats the attempt with fallback architectures. Another one is tried only if the download was
// not found and the request did not name an architecture; any other error returns at once. If
// arm64 is not found and its fallback is 64bit, the state is reset and the loop runs again for
// 64bit.
Status fetchInstallPhase(InstallState& s) {
  if (!s.manifest) return Fail(fmt::format("manifest is nil for {} (internal error)", s.pkgRef));
  std::set<std::string> tried;
  std::optional<Error> last;
  for (;;) {
    std::string key = s.installArch.empty() ? "_" : s.installArch;
    // Ends the loop if the fallbacks lead back to an architecture already tried, and reports the
    // last error. An empty architecture is remembered as "_".
    if (!tried.insert(key).second) return Fail(last ? *last : Error("manifest has no download URLs"));
    auto st = fetchInstallAttempt(s);
    if (st) return {};
    last = st.error();
    auto opt = s.req->Options.find("architecture");
    bool explicit_arch = opt != s.req->Options.end() && !Trim(opt->second).empty();
    if (explicit_arch || !isHTTPNotFound(st.error())) return st;
    std::string next = s.manifest->FallbackArchitecture(s.installArch);
    if (next.empty()) return st;
    s.Line(fmt::format("  {} download not found; falling back to {}", s.installArch, next));
    resetFetch(s);
    s.installArch = next;
  }
}

}  // namespace zarn::install
