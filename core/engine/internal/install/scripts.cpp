// The pipeline's side of manifest scripts: which tools a script needs, the
// environment it runs in, and when each kind runs.
#include <fmt/format.h>

#include <thread>

#include "core/base/strings.hpp"
#include "core/engine/internal/install/state.hpp"
#include "core/engine/internal/tools/tools.hpp"
#include "core/extractor/extractor.hpp"
#include "core/platform/platform.hpp"
#include "core/safepath/safepath.hpp"

namespace zarn::install {

// A missing option means no. Case and surrounding blanks are ignored, so " True " counts, while
// "1" or "yes" does not.
bool installInteractive(const InstallRequest& req) {
  auto it = req.Options.find("interactive");
  return it != req.Options.end() && ToLower(Trim(it->second)) == "true";
}

scripthost::Host::Options ScriptHostOptions(runtime::Engine& e, bool skip_scripts,
                                            std::function<void(std::string_view)> line) {
  scripthost::Host::Options o;
  o.Interpreter = e.Settings().File.ScriptInterpreter;
  o.Skip = skip_scripts;
  o.Line = std::move(line);
  return o;
}

// A plain substring search over lower-cased lines: "Expand-Archive" matches through "expand-". A
// word inside a comment or a quoted string matches too.
bool postInstallWritesFiles(const std::vector<std::string>& lines) {
  for (const auto& l : lines) {
    std::string t = ToLower(l);
    for (std::string_view w : {"set-content", "copy-item", "move-item", "new-item", "expand-", "reg add",
                               "install-helper"}) {
      if (t.find(w) != std::string::npos) return true;
    }
  }
  return false;
}

namespace {

// A skipped kind is recorded and said, and needs no tools.
bool skipped(scripthost::Host& host, const Context& ctx, std::string_view kind) {
  // Callers test for an empty script first, so a kind the manifest does not have is not reported
  // as skipped.
  if (!host.Skipping()) return false;
  (void)host.Run(ctx, kind, {});
  host.Line(fmt::format("  Skipped {} (--skip-scripts)", kind));
  return true;
}

// prof may be null, as it is for uninstalls. The bootstrap time is added rather than assigned,
// because one install can fetch tools at several points, and it is added even when resolving
// failed.
Result<tools::HookHelpers> hookHelpers(runtime::Engine& e, const Context& ctx, Profile* prof,
                                       const std::vector<std::string>& lines, std::string_view package) {
  tools::InstallProfile tp;
  auto h = tools::ResolveHookHelpers(e.Tools(), ctx, lines, prof ? &tp : nullptr, package);
  if (prof) prof->Bootstrap += tp.Bootstrap;
  return h;
}

Result<fs::path> darkFor(InstallState& s, const std::vector<std::string>& lines) {
  tools::InstallProfile tp;
  auto d = tools::ensureDarkWithProf(s.engine->Tools(), s.ctx, s.prof ? &tp : nullptr, lines, s.pkgName);
  if (s.prof) s.prof->Bootstrap += tp.Bootstrap;
  return d;
}

fs::path persistDir(InstallState& s) { return s.engine->Layout().Persist() / s.pkgName; }

// One install hook, its tools made ready first.
Status runInstallHook(InstallState& s, std::string_view kind, std::vector<std::string> lines, const std::string& arch) {
  // The helpers are chosen by reading the lines, so that has to come before the lines are moved
  // into the environment.
  if (lines.empty() || skipped(*s.scripts, s.ctx, kind)) return {};
  auto helpers = hookHelpers(*s.engine, s.ctx, s.prof.get(), lines, s.pkgName);
  if (!helpers) return Fail(helpers.error());
  auto env = scripthost::NewHookScriptEnv(s.engine->Layout(), s.installDir, s.downloadName, s.manifest->Version,
                                          s.pkgRef, s.pkgName, arch, std::move(lines));
  env.Bucket = InstallBucket(s);
  env.SevenZip = helpers->SevenZip;
  env.Dark = helpers->Dark;
  return scripthost::runInstallHookScript(*s.scripts, s.ctx, kind, env);
}

}  // namespace

// The folder is prepared before the skip check, which sits in runInstallHook(), so it happens
// under --skip-scripts too. A manifest without pre_install lines leaves the folder alone.
Status runPreInstallHook(InstallState& s, const std::string& arch) {
  auto lines = s.manifest->PreInstallHooksForInstall(arch);
  if (lines.empty()) return {};
  if (auto st = prepareInstallDirForPreInstallHooks(s.installDir, persistDir(s),
                                                    s.manifest->PersistEntriesForInstall(arch));
      !st) {
    return st;
  }
  return runInstallHook(s, "pre_install", std::move(lines), arch);
}

Status runManifestPostInstall(InstallState& s, const std::string& arch) {
  auto lines = s.manifest->PostInstallHooksForInstall(arch);
  if (lines.empty()) return {};
  // Unlike pre_install, these lines have their paths patched against the version folder before
  // they run.
  lines = scripthost::patchInstallHookPaths(lines, s.installDir);
  if (auto st = prepareInstallDirForPostInstallHooks(s.installDir, persistDir(s),
                                                     s.manifest->PersistEntriesForInstall(arch));
      !st) {
    return st;
  }
  return runInstallHook(s, "post_install", std::move(lines), arch);
}

namespace {

// The tools an installer script needs, then the script itself.
Status runInstallerScriptFor(InstallState& s, const std::string& arch, const fs::path& innounp) {
  // An absent or skipped script is a success, not an error, and returns before any tool is asked
  // for.
  auto lines = s.manifest->InstallerScriptHooksForInstall(arch);
  if (lines.empty() || skipped(*s.scripts, s.ctx, "installer.script")) return {};
  auto dark = darkFor(s, lines);
  if (!dark) return Fail(dark.error());
  scripthost::InstallerScriptEnv env;
  env.BucketsDir = s.engine->Layout().Buckets();
  env.PersistDir = persistDir(s);
  // This reads whatever path the extractor holds now, so callers that really run the script call
  // ensure7z() first.
  env.SevenZip = s.engine->Extractor().SevenZipPath();
  env.Innounp = innounp;
  env.Dark = *dark;
  env.Architecture = arch;
  env.Lines = std::move(lines);
  return scripthost::runInstallerScript(*s.scripts, s.ctx, s.installDir, s.downloadName, s.pkgName, InstallBucket(s),
                                        installInteractive(*s.req), env);
}

Result<fs::path> innounpFor(InstallState& s, const std::string& arch) {
  // The installer script's own lines decide whether the tool is needed; the pre_install and
  // post_install lines are not consulted.
  bool needed = tools::InstallerNeedsInnounp(s.manifest->InstallerScriptHooksForInstall(arch));
  tools::InstallProfile tp;
  auto p = tools::ensureInnounpWithProf(s.engine->Tools(), s.ctx, s.prof ? &tp : nullptr, needed, s.pkgName);
  if (s.prof) s.prof->Bootstrap += tp.Bootstrap;
  return p;
}

void announceInstallerScript(InstallState& s) {
  s.Line(installInteractive(*s.req) ? "  Running installer script (interactive)..." : "  Running installer script...");
}

// Copies the tree at `from` into `to`, files replacing files.
Status mergeTree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // Nothing to copy is a success. symlink_status looks at the link itself, so a dangling link
  // still counts as present.
  if (!fs::exists(fs::symlink_status(from, ec))) return {};
#ifdef _WIN32
  fs::create_directories(to, ec);
  platform::ProcessSpec spec;
  // /E takes empty subfolders along. /R:1 and /W:1 limit a locked file to one retry after one
  // second, since robocopy's defaults would hold the install up for a very long time.
  spec.argv = {"robocopy.exe", platform::PathToUtf8(from), platform::PathToUtf8(to), "/E", "/COPY:DAT", "/R:1",
               "/W:1", "/NFL", "/NDL", "/NJH", "/NJS", "/NC", "/NS"};
  auto r = platform::RunProcess(spec);
  if (!r) return Fail(r.error());
  // Robocopy's exit code is a set of bits, and values below 8 are successes: 1 means files were
  // copied, 3 that there were also extra files in the target. Testing for nonzero would fail
  // ordinary copies.
  if (r->exit_code >= 8 || r->signaled || r->timed_out || r->cancelled) {
    return Fail(fmt::format("robocopy exit {}", r->exit_code));
  }
  return {};
#else
  // No robocopy here: the same merge natively.
  if (!fs::is_directory(fs::symlink_status(from, ec))) {
    fs::create_directories(to.parent_path(), ec);
    if (fs::is_directory(fs::symlink_status(to, ec))) return Fail(fmt::format("cannot replace folder {}", to.string()));
    return platform::CopyFile(from, to);
  }
  // A file standing where a folder must go is removed first. The second test follows links, so a
  // link to a folder is kept and merged into, while a dangling link is removed.
  if (fs::exists(fs::symlink_status(to, ec)) && !fs::is_directory(to, ec)) {
    if (auto st = platform::RemoveAll(to); !st) return st;
  }
  fs::create_directories(to, ec);
  if (ec) return Fail(Error::FromErrno("create " + to.string(), ec.value()));
  for (const auto& e : fs::directory_iterator(from, ec)) {
    if (auto st = mergeTree(e.path(), to / e.path().filename()); !st) return st;
  }
  // A folder that cannot be opened gives an empty loop, so the error shows up only here.
  if (ec) return Fail(Error::FromErrno("read " + from.string(), ec.value()));
  return {};
#endif
}

// An administrative MSI unpacked by the script leaves its files in
// SourceDir: they belong in the version folder itself.
Status mergeInstallerSourceDir(const fs::path& version_dir) {
  fs::path src = version_dir / "SourceDir";
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(src, ec))) return {};
  // The names are collected before anything is merged, so a failed listing changes nothing and the
  // loop below works from a fixed list while it writes into the parent folder.
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(src, ec)) entries.push_back(e.path());
  if (ec) return FailWrap("read SourceDir", Error::FromErrno(src.string(), ec.value()));
  for (const auto& e : entries) {
    std::string name = platform::PathToUtf8(e.filename());
    if (auto st = mergeTree(e, version_dir / e.filename()); !st) return FailWrap(fmt::format("merge {}", name), st.error());
  }
  // SourceDir goes only after every entry was merged; a failed merge leaves it in place.
  // SourceDir/bin/a.exe has by then become bin/a.exe.
  return platform::RemoveAll(src);
}

}  // namespace

Status runManifestInstallerHook(InstallState& s, const std::string& arch) {
  // When scripts are skipped the call is still made, because that is where the skip gets recorded
  // and announced. No tools are fetched for it, so the innounp path stays empty.
  if (s.scripts->Skipping()) return runInstallerScriptFor(s, arch, {});
  if (auto st = ensure7z(s); !st) return st;
  auto innounp = innounpFor(s, arch);
  if (!innounp) return Fail(innounp.error());
  announceInstallerScript(s);
  return runInstallerScriptFor(s, arch, *innounp);
}

// Installs a package whose files come from its installer script: tools first, then the version
// folder is rebuilt and the script run, then the result is indexed, checked and finalized. Each
// step relies on the one before it, and the first failure ends the install.
Status deployInstallerScript(InstallState& s, const fs::path& archive, std::string_view key) {
  const std::string& arch = s.installArch;
  fs::path innounp;
  // The tools are made ready before the version folder is cleaned, so an install that cannot get
  // them stops with that folder's contents still there.
  if (!s.scripts->Skipping()) {
    if (auto st = ensure7z(s); !st) return st;
    if (s.engine->Extractor().SevenZipPath().empty()) return Fail("installer.script requires 7z.exe (install 7zip first)");
    auto found = innounpFor(s, arch);
    if (!found) return Fail(found.error());
    innounp = *found;
  }
  announceInstallerScript(s);
  auto ran = Timed(s.prof.get(), &Profile::Extract, [&]() -> Status {
    // Cleaning has to come first: later it would take away the restored persist data, the files
    // pre_install made and the staged installer.
    if (auto st = cleanVersionDir(s); !st) return st;
    auto persist = s.manifest->PersistEntriesForInstall(arch);
    if (!persist.empty()) {
      if (auto st = restorePersistForInstall(s, persist); !st) return st;
    }
    if (auto st = runPreInstallHook(s, arch); !st) return st;
    // A stale copy of the installer beside the version folders goes.
    fs::path stale = s.installDir.parent_path() / s.downloadName;
    // The file is usually not there, so NotExist is accepted; other errors stop the install.
    if (auto st = platform::RemoveFile(stale); !st && !st.error().Is(ErrorKind::NotExist)) {
      return FailWrap(fmt::format("remove stale installer {}", s.downloadName), st.error());
    }
    // A copy, not a link: installers may change or delete their own file.
    auto staged = safepath::JoinUnderBase(s.installDir, s.downloadName);
    if (!staged) return FailWrap("stage installer", staged.error());
    if (auto st = platform::CopyFile(archive, *staged); !st) return FailWrap("stage installer", st.error());
    std::error_code ec;
    // Best effort: the error code is not looked at, so a file system that refuses the mode does
    // not fail the install.
    fs::permissions(*staged, fs::perms(0644), ec);
    if (auto st = runInstallerScriptFor(s, arch, innounp); !st) return st;
    // Merged before post_install, so that hook finds the files at their final place in the version
    // folder.
    if (auto st = mergeInstallerSourceDir(s.installDir); !st) return st;
    return runManifestPostInstall(s, arch);
  });
  if (!ran) return ran;
  // The file list and total size are built from what is on disk once the script and hooks are
  // done, so nothing noted earlier may remain in them.
  s.installedPaths.clear();
  s.totalSize = 0;
  auto count = indexDirectExtractInstall(s.installDir, s.downloadName, key, s.installedPaths, s.totalSize);
  if (!count) return FailWrap("index installed files", count.error());
  if (*count == 0) return Fail("installer.script produced no files");
  // A first failure is not final. post_install ran after the earlier merge and may have left a new
  // SourceDir, so that is merged and the bins are checked once more. Without a SourceDir the merge
  // does nothing and the second check returns the error.
  if (!validateManifestBins(s.installDir, *s.manifest, s.installArch)) {
    if (auto st = mergeInstallerSourceDir(s.installDir); !st) return st;
    if (auto st = validateManifestBins(s.installDir, *s.manifest, s.installArch); !st) return st;
  }
  s.Line(fmt::format("  Installed {} file(s) via installer script", *count));
  return finalizePackageInstall(s, ".exe");
}

// ---- Uninstall hooks ----------------------------------------------------------------------------

namespace {

scripthost::HookScriptEnv uninstallEnv(runtime::Engine& e, std::string_view name, const fs::path& version_dir,
                                       const manifest::Manifest& m, std::string_view bucket, std::string_view arch,
                                       std::vector<std::string> lines, const tools::HookHelpers& helpers) {
  // The hook needs a full ref, so a blank bucket falls back to "main": name "foo" with bucket " "
  // becomes "main/foo".
  std::string b = Trim(bucket).empty() ? std::string("main") : Trim(bucket);
  auto env = scripthost::NewHookScriptEnv(e.Layout(), version_dir, DownloadNameFromManifest(m), m.Version,
                                          b + "/" + std::string(name), name, arch, std::move(lines));
  env.Command = "uninstall";
  env.SevenZip = helpers.SevenZip;
  env.Dark = helpers.Dark;
  return env;
}

}  // namespace

// Runs pre_uninstall and then uninstaller.script. A failure in the first returns at once, so the
// second is not started.
Status runUninstallHooks(runtime::Engine& e, const Context& ctx, scripthost::Host& host, std::string_view name,
                         const fs::path& version_dir, const manifest::Manifest& m, std::string_view bucket,
                         std::string_view arch) {
  auto pre = m.PreUninstallHooksForInstall(arch);
  auto uninstaller = m.UninstallerScriptHooksForInstall(arch);
  if (pre.empty() && uninstaller.empty()) return {};
  // Both kinds are asked separately, so that each one the manifest has gets its own skip record
  // and message.
  bool skip_pre = !pre.empty() && skipped(host, ctx, "pre_uninstall");
  bool skip_un = !uninstaller.empty() && skipped(host, ctx, "uninstaller.script");
  if (skip_pre) pre.clear();
  if (skip_un) uninstaller.clear();
  // Tested again because skipping may have emptied both lists; then there are no tools to resolve
  // and no wait at the end.
  if (pre.empty() && uninstaller.empty()) return {};
  std::vector<std::string> all = pre;
  all.insert(all.end(), uninstaller.begin(), uninstaller.end());
  // One lookup over the lines of both scripts serves them both. There is no install profile here,
  // hence the null.
  auto helpers = hookHelpers(e, ctx, nullptr, all, name);
  if (!helpers) return FailWrap("uninstall hooks", helpers.error());
  if (!pre.empty()) {
    host.Line("  Running pre_uninstall...");
    auto env = uninstallEnv(e, name, version_dir, m, bucket, arch, pre, *helpers);
    if (auto st = scripthost::RunPreUninstallHooks(host, ctx, env); !st) return st;
  }
  if (!uninstaller.empty()) {
    host.Line("  Running uninstaller.script...");
    auto env = uninstallEnv(e, name, version_dir, m, bucket, arch, uninstaller, *helpers);
    if (auto st = scripthost::RunUninstallerHooks(host, ctx, env); !st) return st;
  }
  // Processes and services the hooks stopped need a moment to let go of
  // their files.
  std::string joined = ToLower(Join(all, "\n"));
  // One match is enough: hooks with both Stop-Process and "sc.exe stop" wait 1.5 seconds, not 3.
  // Lines of a skipped kind are not in the joined text, so they cause no wait.
  for (std::string_view w : {"stop-service", "stop-process", "uninstall-system-daemon", "sc.exe stop"}) {
    if (joined.find(w) != std::string::npos) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      break;
    }
  }
  return {};
}

// Kept apart from runUninstallHooks() so the caller decides when it runs. Tools are resolved anew
// for these lines alone, and there is no wait afterwards.
Status runPostUninstallHook(runtime::Engine& e, const Context& ctx, scripthost::Host& host, std::string_view name,
                            const fs::path& version_dir, const manifest::Manifest& m, std::string_view bucket,
                            std::string_view arch) {
  auto lines = m.PostUninstallHooksForInstall(arch);
  if (lines.empty() || skipped(host, ctx, "post_uninstall")) return {};
  auto helpers = hookHelpers(e, ctx, nullptr, lines, name);
  if (!helpers) return FailWrap("post_uninstall", helpers.error());
  host.Line("  Running post_uninstall...");
  auto env = uninstallEnv(e, name, version_dir, m, bucket, arch, lines, *helpers);
  return scripthost::runInstallHookScript(host, ctx, "post_uninstall", env);
}

}  // namespace zarn::install
