// 7-Zip: the seed chain (7zr, then the Extra package's 7za as bin/7z.exe)
// and the full program from the installer, plus the shared steps.
#include <algorithm>
#include <thread>

#include "core/base/strings.hpp"
#include "core/bootstrap/internal.hpp"
#include "core/extractor/extractor.hpp"

namespace zarn::bootstrap {
namespace {

// Bounds the probe runs, which are started without a context and so could not be cancelled from
// outside.
constexpr std::chrono::seconds kProbeTimeout{60};
constexpr fs::perms kExecMode = fs::perms(0755);

// dir/name, else the first (by name) dir/*/name; regular files only.
std::optional<fs::path> findOneDown(const fs::path& dir, std::string_view name) {
  // A direct hit wins before any subfolder is looked at.
  if (IsFile(dir / name)) return dir / name;
  std::vector<fs::path> subdirs;
  std::error_code ec;
  // The error_code overloads keep a missing or unreadable folder from throwing; the loop just ends
  // and the search goes on with what was gathered.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) subdirs.push_back(it->path());
  }
  // Directory order is unspecified, so sorting makes the choice repeatable: with a/7za.exe and
  // b/7za.exe present, a/7za.exe is returned.
  std::sort(subdirs.begin(), subdirs.end());
  for (const auto& sub : subdirs) {
    if (IsFile(sub / name)) return sub / name;
  }
  return std::nullopt;
}

// Copies the *.dll files of one codecs folder; returns how many.
Result<int> copyCodecs(const fs::path& from, const fs::path& to) {
  std::vector<fs::path> dlls;
  std::error_code ec;
  // A source folder that does not exist sets ec at once, so the result is 0 rather than an error.
  // installCodecs relies on that to start its wider search.
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    // The extension is compared in lower case, so Rar.DLL is taken as well as rar.dll.
    if (IsFile(it->path()) && ToLower(it->path().filename().string()).ends_with(".dll")) dlls.push_back(it->path());
  }
  std::sort(dlls.begin(), dlls.end());
  for (const auto& dll : dlls) {
    // Created inside the loop so that a source without DLLs leaves no empty folder behind.
    // Repeating it is harmless, as an existing folder counts as success.
    if (auto st = MakeDir(to); !st) return Fail(st.error());
    std::string name = dll.filename().string();
    if (auto st = CopyWithMode(dll, to / name, kExecMode, name, "codecs/" + name); !st) return Fail(st.error());
  }
  return int(dlls.size());
}

// The codecs beside the program, else every other folder named codecs in
// the extracted tree; no codecs at all leaves no bin/codecs.
Status installCodecs(const fs::path& extracted, const fs::path& program_dir, const fs::path& bin) {
  const fs::path to = bin / "codecs";
  auto n = copyCodecs(program_dir / "codecs", to);
  if (!n) return Fail(n.error());
  if (*n == 0) {
    std::vector<fs::path> found;
    std::error_code ec;
    // The default iterator options do not descend into symlinked folders. The program's own codecs
    // folder may turn up again here, but it has just yielded nothing.
    for (fs::recursive_directory_iterator it(extracted, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec) && EqualFold(it->path().filename().string(), "codecs")) {
        found.push_back(it->path());
      }
    }
    // Fixes the copy order too: if two folders hold a DLL of the same name, the one from the later
    // path is written last and stays.
    std::sort(found.begin(), found.end());
    for (const auto& dir : found) {
      auto more = copyCodecs(dir, to);
      if (!more) return Fail(more.error());
      *n += *more;
    }
  }
  // Also clears a codecs folder left by an earlier install when this one brings none. The removal
  // is best effort and does not fail the install.
  if (*n == 0) (void)platform::RemoveAll(to);
  return {};
}

// Standard error is kept apart so that SevenZipRunnable can quote it from error_output when the
// probe fails.
platform::ProcessSpec probeSpec(const fs::path& program, std::string_view arg) {
  platform::ProcessSpec ps;
  ps.argv = {program.string(), std::string(arg)};
  ps.separate_stderr = true;
  ps.timeout = kProbeTimeout;
  return ps;
}

}  // namespace

// ---- Shared steps --------------------------------------------------------------

bool IsFile(const fs::path& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a link to a regular file gives false. A missing path
  // or a failed lookup gives false as well, without throwing.
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

// Two failures are told apart: the process could not be run at all (r holds the error), or it ran
// and ended badly (Err() reports it), in which case its trimmed standard error is added on a
// second line.
Status SevenZipRunnable(const fs::path& program) {
  auto r = platform::RunProcess(probeSpec(program, "i"));
  if (!r) return Fail(Error::WrapText("7z not runnable: " + r.error().Message(), r.error()));
  if (auto err = r->Err()) {
    std::string text = "7z not runnable: " + err->Message();
    if (std::string detail = Trim(r->error_output); !detail.empty()) text += "\n" + detail;
    return Fail(Error::WrapText(std::move(text), *err));
  }
  return {};
}

bool Answers(const fs::path& program, std::string_view arg) {
  // An empty path means no program was found, so no process is started for it.
  if (program.empty()) return false;
  auto r = platform::RunProcess(probeSpec(program, arg));
  return r && r->Ok();
}

Status Extract(const fs::path& seven_zip, const fs::path& archive, const fs::path& out, std::string_view label,
               const Context& ctx) {
  platform::ProcessSpec ps;
  // "--" ends the switches, whatever the archive's name.
  ps.argv = {seven_zip.string(), "x", "-o" + out.string(), "-y", "--", archive.string()};
  // The output folder is joined to -o without a space, as 7-Zip requires, and -y answers its
  // prompts so the run does not wait for input. The caller's context goes to RunProcess here,
  // unlike in the probes.
  ps.separate_stderr = true;
  const std::string prefix = "extract " + std::string(label) + ": ";
  auto r = platform::RunProcess(ps, ctx);
  if (!r) return Fail(Error::WrapText(prefix + r.error().Message(), r.error()));
  if (auto err = r->Err()) {
    std::string text = prefix + err->Message();
    if (std::string detail = Trim(r->error_output); !detail.empty()) text += "\n" + detail;
    return Fail(Error::WrapText(std::move(text), *err));
  }
  // Tool archives are outside input: no link or device of theirs survives.
  if (auto st = extractor::CheckExtractedTree(out); !st) return FailWrap("extract " + std::string(label), st.error());
  return {};
}

// Tries up to five times with 50 ms between, then once more, so a held file costs about 250 ms of
// waiting at most. Failure is not reported: a leftover seed does not stop the caller.
void RemoveSeed(const fs::path& file) {
  std::error_code ec;
  for (int i = 0; i < 5; ++i) {
    // Looks at the link itself, so a dangling symlink still counts as present and gets removed.
    if (!fs::exists(fs::symlink_status(file, ec))) return;
    if (platform::RemoveFile(file)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  (void)platform::RemoveFile(file);
}

// Creates missing parents too, and succeeds when the folder already exists. The message starts
// with the last path component, while the wrapped error carries the full path.
Status MakeDir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return FailWrap("create " + dir.filename().string(), Error::FromErrno(dir.string(), ec.value()));
  return {};
}

Status FreshDir(const fs::path& dir) {
  if (auto st = platform::RemoveAll(dir); !st) return FailWrap("clear " + dir.filename().string(), st.error());
  return MakeDir(dir);
}

// The whole file is held in memory between read and write. The two names are separate because a
// copy may rename: 7za.exe is read and 7z.exe is written.
Status CopyWithMode(const fs::path& src, const fs::path& dst, fs::perms mode, std::string_view src_name,
                    std::string_view dst_name) {
  auto data = platform::ReadFile(src);
  if (!data) return FailWrap("read " + std::string(src_name), data.error());
  if (auto st = platform::AtomicWriteFile(dst, *data, mode); !st) {
    return FailWrap("write " + std::string(dst_name), st.error());
  }
  return {};
}

// ---- The seed chain ----------------------------------------------------------------

Result<fs::path> Bootstrap::State::SeedExtractor(const Context& ctx) {
  const fs::path full = bin() / "7z.exe";
  // An installed program that runs saves the 7zr download. Ensure7zipLocked can get here with
  // bin/7z.exe present but 7z.dll absent; Ensure7zLocked comes here only when bin/7z.exe is not a
  // regular file.
  if (IsFile(full) && SevenZipRunnable(full)) return full;
  const fs::path r = bin() / "7zr.exe";
  if (IsFile(r)) {
    // Checked before it is ever run: it may be a leftover of anything.
    auto ok = KeptSeedMatches(ctx, r, kSource7zr);
    if (!ok) return FailWrap("download 7zr", ok.error());
    // A mismatched file, or one that matches but does not run, falls through to a new download
    // that replaces it.
    if (*ok && SevenZipRunnable(r)) return r;
  }
  Say(ctx, "Bootstrapping: downloading 7zr.exe...\n");
  auto body = Download(ctx, kSource7zr);
  if (!body) return FailWrap("download 7zr", body.error());
  // The folder bin() must exist by now; both callers create it first. The new file is returned
  // without a probe, so a failure to run it shows up in Extract.
  if (auto st = platform::AtomicWriteFile(r, *body, kExecMode); !st) return FailWrap("write 7zr.exe", st.error());
  Say(ctx, "  Downloaded 7zr.exe\n");
  return r;
}

void Bootstrap::State::Remove7zLeftovers() {
  const fs::path full = bin() / "7z.exe";
  // Presence is not enough here: 7z.exe is actually run, because deleting the seeds beside a
  // broken program would force new downloads.
  if (!IsFile(full) || !SevenZipRunnable(full)) return;  // the seeds are still needed
  RemoveSeed(bin() / "7zr.exe");
  RemoveSeed(bin() / "7z_extra.7z");
}

void Bootstrap::State::RemoveFullInstallLeftovers() {
  // Both files are required, since 7z.exe alone may be the 7za copy from Ensure7zLocked, and the
  // installer is then still of use. Nothing is run for this test.
  if (!IsFile(bin() / "7z.exe") || !IsFile(bin() / "7z.dll")) return;
  RemoveSeed(bin() / "7zr.exe");
  RemoveSeed(bin() / "7z_extra.7z");
  RemoveSeed(bin() / "7z-installer.exe");
}

// A seed kept from an earlier attempt is used when it still matches its
// digest; otherwise (or when there is none) it is downloaded and written.
Status Bootstrap::State::fetchSeed(const Context& ctx, const fs::path& file, std::string_view source,
                                   const SeedTexts& t) {
  if (IsFile(file)) {
    if (auto ok = KeptSeedMatches(ctx, file, source); !ok) return FailWrap(t.download_err, ok.error());
  }
  // Asked again because KeptSeedMatches removes a file that does not match. If it is still there
  // it passed the digest check; if not, the download below replaces it.
  if (IsFile(file)) return {};
  Say(ctx, t.downloading);
  auto body = Download(ctx, source);
  if (!body) return FailWrap(t.download_err, body.error());
  if (auto st = platform::AtomicWriteFile(file, *body, kExecMode); !st) return FailWrap(t.write_err, st.error());
  Say(ctx, t.downloaded);
  return {};
}

Result<fs::path> Bootstrap::State::Ensure7zLocked(const Context& ctx) {
  const fs::path target = bin() / "7z.exe";
  // Presence alone decides the return; the probe inside Remove7zLeftovers settles only whether the
  // seeds are deleted.
  if (IsFile(target)) {
    Remove7zLeftovers();
    return target;
  }
  if (auto st = MakeDir(bin()); !st) return Fail(st.error());
  const fs::path extra = bin() / "7z_extra.7z";
  if (auto st = fetchSeed(ctx, extra, kSource7zExtra,
                          {"Bootstrapping: downloading 7-Zip Extra...\n", "  Downloaded 7-Zip Extra\n",
                           "download 7z extra", "write 7z_extra.7z"});
      !st) {
    return Fail(st.error());
  }

  Say(ctx, "Bootstrapping: extracting 7za.exe...\n");
  const fs::path tmp = bin() / "temp_extract";
  if (auto st = FreshDir(tmp); !st) return Fail(st.error());
  // Set up before the steps that can fail, so the early returns below also remove the folder. The
  // downloaded archive lies outside it and stays for the next attempt.
  RemoveOnExit cleanup{tmp, true};
  auto seed = SeedExtractor(ctx);
  if (!seed) return Fail(seed.error());
  if (auto st = Extract(*seed, extra, tmp, extra.filename().string(), ctx); !st) {
    return FailWrap("extract 7z_extra", st.error());
  }
  auto found = findOneDown(tmp, "7za.exe");
  if (!found) return Fail("7za.exe not found in extracted archive");
  // The target is written last and atomically, so an earlier failure leaves no 7z.exe and the next
  // call starts over with the kept seeds.
  if (auto st = CopyWithMode(*found, target, kExecMode, "7za.exe", "7z.exe"); !st) return Fail(st.error());
  Say(ctx, "  Bootstrapped 7z.exe\n");
  Remove7zLeftovers();
  return target;
}

Result<fs::path> Bootstrap::State::Ensure7zipLocked(const Context& ctx) {
  const fs::path target = bin() / "7z.exe";
  // The DLL marks the full program. After Ensure7zLocked alone there is a 7z.exe but no 7z.dll, so
  // this test fails and that 7z.exe is overwritten below.
  if (IsFile(target) && IsFile(bin() / "7z.dll")) {
    RemoveFullInstallLeftovers();
    return target;
  }
  if (auto st = MakeDir(bin()); !st) return Fail(st.error());
  const fs::path installer = bin() / "7z-installer.exe";
  if (auto st = fetchSeed(ctx, installer, kSource7zInstaller,
                          {"Bootstrapping: downloading full 7-Zip installer...\n", "  Downloaded 7-Zip installer\n",
                           "download 7z installer", "write 7z installer"});
      !st) {
    return Fail(st.error());
  }

  Say(ctx, "Bootstrapping: extracting 7-Zip...\n");
  const fs::path tmp = bin() / "temp_7zip_extract";
  if (auto st = FreshDir(tmp); !st) return Fail(st.error());
  RemoveOnExit cleanup{tmp, true};
  // This may return bin/7z.exe itself. That works because its extraction run has ended before the
  // copy replaces it.
  auto seed = SeedExtractor(ctx);
  if (!seed) return Fail(seed.error());
  if (auto st = Extract(*seed, installer, tmp, installer.filename().string(), ctx); !st) {
    return FailWrap("extract 7z installer", st.error());
  }
  auto found = findOneDown(tmp, "7z.exe");
  if (!found) return Fail("7z.exe not found in extracted installer");
  const fs::path dll = found->parent_path() / "7z.dll";
  // Checked before either copy, so an installer without the DLL leaves the existing 7z.exe as it
  // was.
  if (!IsFile(dll)) return Fail("7z.dll not found in extracted installer");
  if (auto st = CopyWithMode(*found, target, kExecMode, "7z.exe", "7z.exe"); !st) return Fail(st.error());
  // Copied after the program: if this write fails with no 7z.dll in place, the test at the top
  // does not hold and the next call installs again.
  if (auto st = CopyWithMode(dll, bin() / "7z.dll", kExecMode, "7z.dll", "7z.dll"); !st) return Fail(st.error());
  // Must run while the temporary tree still exists, as the codecs are searched for in it.
  if (auto st = installCodecs(tmp, found->parent_path(), bin()); !st) return Fail(st.error());
  Say(ctx, "  Bootstrapped full 7-Zip\n");
  RemoveFullInstallLeftovers();
  return target;
}

// ---- Public 7-Zip operations -------------------------------------------------------

Result<fs::path> Bootstrap::Ensure7z(const Context& ctx) {
  if (auto done = ctx.Err()) return Fail(std::move(*done));
  // With an empty root, bin() would be the relative path "bin" and point into the current
  // directory.
  if (s_->root.empty()) return Fail("zarn root directory unavailable");
  return s_->Ensure7zUnderLock(ctx);
}

Result<fs::path> Bootstrap::State::Ensure7zUnderLock(const Context& ctx) {
  // std::mutex is not recursive, so code running under this lock must use the Locked methods and
  // not call Ensure7z or Ensure7zip, which would take it again.
  std::lock_guard lock(FamilyLock(Family::SevenZip, root));
  // A machine program ends the work before the file lock is taken, so nothing is downloaded or
  // written under the root.
  if (auto local = Local7z()) return *local;
  auto across = FamilyFileLock(Family::SevenZip, root, ctx);
  // The file lock lives in across until the function returns. Being declared after the mutex
  // guard, it is released first, the reverse of the order of taking.
  if (!across) return Fail(across.error());
  return Ensure7zLocked(ctx);
}

Result<fs::path> Bootstrap::Ensure7zip(const Context& ctx) {
  if (auto done = ctx.Err()) return Fail(std::move(*done));
  if (s_->root.empty()) return Fail("zarn root directory unavailable");
  std::lock_guard lock(FamilyLock(Family::SevenZip, s_->root));
  // Same lock order as Ensure7zUnderLock, so the two operations exclude each other and can share
  // bin/7z.exe and the 7zr seed.
  if (auto local = s_->Local7z()) return *local;
  auto across = FamilyFileLock(Family::SevenZip, s_->root, ctx);
  if (!across) return Fail(across.error());
  return s_->Ensure7zipLocked(ctx);
}

void Bootstrap::CleanupSevenZipSeeds() {
  if (s_->root.empty()) return;
  std::lock_guard lock(FamilyLock(Family::SevenZip, s_->root));
  // Another process may be unpacking a seed right now: leave them alone then.
  auto across = platform::FileLock::TryAcquire(s_->bin() / ".lock-7zip", platform::FileLock::Mode::Exclusive);
  // Two cases give up quietly: the attempt itself failed, or the lock is held elsewhere. The seeds
  // then wait for a later cleanup.
  if (!across || !*across) return;
  s_->RemoveFullInstallLeftovers();
  // Covers the install without 7z.dll, where the call above does nothing. After a full install its
  // files are already gone and RemoveSeed returns at once.
  s_->Remove7zLeftovers();
}

}  // namespace zarn::bootstrap
