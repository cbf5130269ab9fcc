// MinGit, WiX dark and innounp; the machine's own programs; the lock table
// and the Bootstrap object itself.
#include <map>

#include "core/bootstrap/internal.hpp"
#include "core/layout/layout.hpp"

namespace zarn::bootstrap {
namespace {

constexpr fs::perms kZipMode = fs::perms(0644);

// Gives different spellings of one root the same key, so that they share their locks.
// weakly_canonical resolves links in the part of the path that exists and accepts a missing tail,
// so this also works before the root is created. When a step fails, the purely textual normal form
// is used.
fs::path rootKey(const fs::path& root) {
  std::error_code ec;
  fs::path abs = fs::absolute(root, ec);
  if (ec) return root.lexically_normal();
  fs::path canon = fs::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal() : canon;
}

// With prefer_local_tools off, the machine's programs are never looked up and the callers go
// straight to the copies in bin.
std::optional<fs::path> findLocal(const BootstrapOptions& o, std::string_view name) {
  if (!o.prefer_local_tools) return std::nullopt;
  return platform::FindExecutable(name, o.local_search_path);
}

// Downloads a zip of one tool, writes it to bin and unpacks it into `dir`
// (emptied first) with the bootstrap 7-Zip. The zip never outlives the call.
struct ZipTool {
  std::string_view source;  // name in tool_sources
  std::string_view zip;     // file name in bin
  std::string_view dir;     // folder in bin
  std::string_view download_line, downloaded_line, extracting_line;
  // Context texts that installZipTool puts on a download or write error through FailWrap.
  std::string_view download_err, write_err;
};

}  // namespace

std::mutex& FamilyLock(Family family, const fs::path& root) {
  // The numeric value of the family is the index, here and in FamilyFileLock. A new family needs
  // an entry in both tables, at the position of its enum value.
  static constexpr std::string_view kNames[] = {"tool git", "tool 7zip", "tool dark", "tool innounp"};
  return layout::RootLayout(rootKey(root)).Mutex(kNames[static_cast<int>(family)]);
}

// Extends the exclusion of FamilyLock to other processes working on the same root. Callers take
// the mutex first and this lock second, and keep the result in a local variable so that it is held
// until they return.
Result<platform::FileLock> FamilyFileLock(Family family, const fs::path& root, const Context& ctx) {
  static constexpr std::string_view kNames[] = {".lock-git", ".lock-7zip", ".lock-dark", ".lock-innounp"};
  const fs::path bin = layout::RootLayout(root).Bin();
  std::error_code ec;
  // The lock file lives in bin, so the folder has to exist before it can be locked. An existing
  // folder is not an error.
  fs::create_directories(bin, ec);
  if (ec) return Fail(Error::FromErrno("create " + bin.string(), ec.value()));
  return platform::FileLock::Acquire(bin / std::string(kNames[static_cast<int>(family)]),
                                     platform::FileLock::Mode::Exclusive, ctx);
}

// ---- The machine's own programs --------------------------------------------------

std::optional<fs::path> Bootstrap::State::Local7z() const {
  // 7zz is preferred. A program that is found but does not run is passed over, so a broken 7zz
  // still lets a working 7z be chosen.
  for (auto name : {"7zz", "7z"}) {
    auto p = findLocal(options, name);
    if (p && SevenZipRunnable(*p)) return p;
  }
  return std::nullopt;
}

std::optional<fs::path> Bootstrap::State::LocalGit() const {
  auto p = findLocal(options, "git");
  if (p && GitExecutableReady(*p)) return p;
  return std::nullopt;
}

// The program looked for on the machine is innoextract, whereas the bootstrapped one is
// innounp.exe. Code using the result of EnsureInnounp may therefore be handed either of the two.
std::optional<fs::path> Bootstrap::State::LocalInnounp() const {
  auto p = findLocal(options, "innoextract");
  if (p && Answers(*p, "--version")) return p;
  return std::nullopt;
}

// Being present on disk is not enough: the program has to answer --version. The same test serves
// for the machine's git and for the bootstrapped one.
bool GitExecutableReady(const fs::path& path) { return Answers(path, "--version"); }

// ---- Git -------------------------------------------------------------------------

Result<fs::path> Bootstrap::EnsureGit(const Context& ctx) {
  if (auto done = ctx.Err()) return Fail(std::move(*done));
  State& s = *s_;
  if (s.root.empty()) return Fail("zarn root directory unavailable");
  std::lock_guard lock(FamilyLock(Family::Git, s.root));
  // A git already on the machine needs nothing from bin, so it is returned before the folder is
  // created or the file lock is taken.
  if (auto local = s.LocalGit()) return *local;
  auto across = FamilyFileLock(Family::Git, s.root, ctx);
  if (!across) return Fail(across.error());

  const fs::path gitDir = s.bin() / "git";
  const fs::path gitExe = gitDir / "mingw64" / "bin" / "git.exe";
  const fs::path zip = s.bin() / "mingit.zip";
  // Looked at only once both locks are held: another thread or process may have finished the
  // install while this call waited. A zip left over from an earlier run is dropped on the way out.
  if (GitExecutableReady(gitExe)) {
    RemoveSeed(zip);
    return gitExe;
  }
  if (auto st = MakeDir(s.bin()); !st) return Fail(st.error());
  s.Say(ctx, "Bootstrapping: downloading MinGit...\n");
  auto body = s.Download(ctx, kSourceMinGit);
  if (!body) return FailWrap("download mingit", body.error());
  // Set up before the write, so that a partly written zip is removed as well when the write fails.
  RemoveOnExit dropZip{zip};
  if (auto st = platform::AtomicWriteFile(zip, *body, kZipMode); !st) return FailWrap("write mingit.zip", st.error());
  s.Say(ctx, "  Downloaded MinGit\n");
  s.Say(ctx, "Bootstrapping: extracting MinGit...\n");

  // 7-Zip is first needed here, so a failed MinGit download ends before any work on 7-Zip is done.
  auto seven = s.Ensure7zUnderLock(ctx);  // always after the family lock
  if (!seven) return FailWrap("ensure 7z", seven.error());
  {
    // The family lock does not cover seven_zip, because SevenZipPath reads it under mu alone. The
    // mutex is held just for the assignment.
    std::lock_guard g(s.mu);
    s.seven_zip = *seven;
  }

  // Unpacking goes to a sibling folder, and an existing git folder is left alone until git.exe has
  // been seen in the new one. Both folders sit in bin, so the move is a plain rename.
  const fs::path staging = s.bin() / "git.staging";
  if (auto st = FreshDir(staging); !st) return Fail(st.error());
  // After a successful rename nothing is left at this path. On every earlier return it clears the
  // partial extract.
  RemoveOnExit dropStaging{staging, true};
  if (auto st = Extract(*seven, zip, staging, "mingit", ctx); !st) return Fail(st.error());
  if (!IsFile(staging / "mingw64" / "bin" / "git.exe")) return Fail("git.exe not found in staging extract");
  // A directory cannot be renamed onto a non-empty one, so the old folder has to go first. Should
  // the rename then fail, the next call finds no git.exe and installs again.
  if (auto st = platform::RemoveAll(gitDir); !st) return FailWrap("remove old git dir", st.error());
  std::error_code ec;
  fs::rename(staging, gitDir, ec);
  if (ec) return FailWrap("install git", Error::FromErrno(gitDir.string(), ec.value()));
  if (!GitExecutableReady(gitExe)) return Fail("git.exe not runnable after extraction");
  s.Say(ctx, "  Bootstrapped MinGit to " + gitDir.string() + "\n");
  return gitExe;
}

// ---- WiX dark and innounp ------------------------------------------------------------

namespace {

// Shared install path for dark and innounp; the caller must hold the locks of the tool's family.
// Success means that the archive was unpacked, not that the expected program was in it, so both
// callers repeat their own completeness test afterwards.
Status installZipTool(Bootstrap::State& s, const Context& ctx, const ZipTool& t) {
  if (auto st = MakeDir(s.bin()); !st) return st;
  s.Say(ctx, t.download_line);
  auto body = s.Download(ctx, t.source);
  if (!body) return FailWrap(t.download_err, body.error());
  const fs::path zip = s.bin() / t.zip;
  RemoveOnExit dropZip{zip};
  if (auto st = platform::AtomicWriteFile(zip, *body, kZipMode); !st) return FailWrap(t.write_err, st.error());
  s.Say(ctx, t.downloaded_line);
  s.Say(ctx, t.extracting_line);

  auto seven = s.Ensure7zUnderLock(ctx);  // always after the family lock
  if (!seven) return FailWrap("ensure 7z", seven.error());
  const fs::path dir = s.bin() / t.dir;
  // Emptied only once the verified zip and 7-Zip are at hand, so a failed download leaves the
  // folder as it was. Starting empty keeps remains of an interrupted unpack from mixing with the
  // new files.
  if (auto st = FreshDir(dir); !st) return st;
  return Extract(*seven, zip, dir, zip.filename().string(), ctx);
}

}  // namespace

// Unlike EnsureGit and EnsureInnounp this never looks for a copy on the machine: only bin/wix
// counts.
Result<fs::path> Bootstrap::EnsureDark(const Context& ctx) {
  if (auto done = ctx.Err()) return Fail(std::move(*done));
  State& s = *s_;
  if (s.root.empty()) return Fail("zarn root directory unavailable");
  std::lock_guard lock(FamilyLock(Family::Dark, s.root));
  auto across = FamilyFileLock(Family::Dark, s.root, ctx);
  if (!across) return Fail(across.error());
  const fs::path wix = s.bin() / "wix";
  // Both files are required, so a folder holding dark.exe without wix.dll counts as not installed
  // and is unpacked again.
  auto complete = [&] { return IsFile(wix / "dark.exe") && IsFile(wix / "wix.dll"); };
  if (complete()) return wix / "dark.exe";
  RemoveSeed(s.bin() / "dark.exe");  // a stray copy from older layouts
  auto st = installZipTool(s, ctx,
                           {kSourceDark, "dark.zip", "wix", "Bootstrapping: downloading WiX toolset (dark)...\n",
                            "  Downloaded WiX dark\n", "Bootstrapping: extracting WiX toolset to bin/wix...\n",
                            "download dark", "write dark.zip"});
  if (!st) return Fail(st.error());
  if (!complete()) return Fail("dark.exe or wix.dll missing after extraction");
  s.Say(ctx, "  Bootstrapped WiX toolset to " + wix.string() + "\n");
  return wix / "dark.exe";
}

Result<fs::path> Bootstrap::EnsureInnounp(const Context& ctx) {
  if (auto done = ctx.Err()) return Fail(std::move(*done));
  State& s = *s_;
  if (s.root.empty()) return Fail("zarn root directory unavailable");
  std::lock_guard lock(FamilyLock(Family::Innounp, s.root));
  if (auto local = s.LocalInnounp()) return *local;
  auto across = FamilyFileLock(Family::Innounp, s.root, ctx);
  if (!across) return Fail(across.error());
  const fs::path dir = s.bin() / "innounp";
  const fs::path exe = dir / "innounp.exe";
  // Only the presence of a non-directory is tested; the program is not run. Filesystem errors go
  // into ec and do not throw, and an exists call that fails counts as absent.
  auto complete = [&] {
    std::error_code ec;
    return fs::exists(exe, ec) && !fs::is_directory(exe, ec);
  };
  if (complete()) return exe;
  auto st = installZipTool(s, ctx,
                           {kSourceInnounp, "innounp.zip", "innounp", "Bootstrapping: downloading innounp...\n",
                            "  Downloaded innounp\n", "Bootstrapping: extracting innounp to bin/innounp...\n",
                            "download innounp", "write innounp.zip"});
  if (!st) return Fail(st.error());
  if (!complete()) return Fail("innounp.exe missing after extraction");
  s.Say(ctx, "  Bootstrapped innounp to " + dir.string() + "\n");
  return exe;
}

// The switch handles the known tools, and a value outside them, such as a bad cast, falls through
// to the InvalidArgument error.
Result<fs::path> Bootstrap::Ensure(Tool tool, const Context& ctx) {
  switch (tool) {
    case Tool::SevenZip: return Ensure7z(ctx);
    case Tool::SevenZipFull: return Ensure7zip(ctx);
    case Tool::Git: return EnsureGit(ctx);
    case Tool::Dark: return EnsureDark(ctx);
    case Tool::Innounp: return EnsureInnounp(ctx);
  }
  return Fail("unknown tool", ErrorKind::InvalidArgument);
}

// The passive counterpart of Ensure: it searches in the same order, machine first and then bin,
// but takes no family lock, downloads nothing and gives an empty result for a missing tool.
// Another process may be installing at the same moment, so an empty answer holds only for now.
std::optional<fs::path> Bootstrap::Locate(Tool tool) const {
  const State& s = *s_;
  if (s.root.empty()) return std::nullopt;
  const fs::path bin = s.bin();
  auto fileIf = [](fs::path p, bool ok) { return ok ? std::optional<fs::path>(std::move(p)) : std::nullopt; };
  switch (tool) {
    case Tool::SevenZip:
      if (auto local = s.Local7z()) return local;
      // The plain 7z tool is satisfied by 7z.exe alone, while the full one below also needs
      // 7z.dll. The same bin folder can therefore hold the first and lack the second.
      return fileIf(bin / "7z.exe", IsFile(bin / "7z.exe"));
    case Tool::SevenZipFull:
      if (auto local = s.Local7z()) return local;
      return fileIf(bin / "7z.exe", IsFile(bin / "7z.exe") && IsFile(bin / "7z.dll"));
    case Tool::Git: {
      if (auto local = s.LocalGit()) return local;
      fs::path exe = bin / "git" / "mingw64" / "bin" / "git.exe";
      return fileIf(exe, GitExecutableReady(exe));
    }
    case Tool::Dark:
      return fileIf(bin / "wix" / "dark.exe", IsFile(bin / "wix" / "dark.exe") && IsFile(bin / "wix" / "wix.dll"));
    case Tool::Innounp: {
      if (auto local = s.LocalInnounp()) return local;
      fs::path exe = bin / "innounp" / "innounp.exe";
      std::error_code ec;
      return fileIf(exe, fs::exists(exe, ec) && !fs::is_directory(exe, ec));
    }
  }
  return std::nullopt;
}

// ---- Names and the object ---------------------------------------------------------------

std::string_view ToolName(Tool tool) {
  switch (tool) {
    case Tool::SevenZip: return "7z";
    case Tool::SevenZipFull: return "7zip";
    case Tool::Git: return "git";
    case Tool::Dark: return "dark";
    case Tool::Innounp: return "innounp";
  }
  return "";
}

// The inverse of ToolName, compared exactly: "7z" gives SevenZip and "7zip" gives SevenZipFull,
// while "Git" matches nothing because of its capital.
std::optional<Tool> ParseTool(std::string_view name) {
  for (Tool t : kAllTools) {
    if (ToolName(t) == name) return t;
  }
  return std::nullopt;
}

// The state is held by shared pointer, so copies of a Bootstrap work on the same proxies and the
// same 7-Zip path.
Bootstrap::Bootstrap(std::shared_ptr<State> state) : s_(std::move(state)) {}

const fs::path& Bootstrap::RootDir() const { return s_->root; }
fs::path Bootstrap::BinDir() const { return s_->root.empty() ? fs::path() : s_->bin(); }

// Takes effect with the next download. One already running resolved its candidates at the start
// and keeps them.
void Bootstrap::SetGitHubProxies(std::vector<std::string> prefixes) {
  std::lock_guard g(s_->mu);
  s_->proxies = std::move(prefixes);
}

std::vector<std::string> Bootstrap::GitHubProxies() const { return s_->Proxies(); }

// Returned by value, because a reference would be read after the lock is released.
fs::path Bootstrap::SevenZipPath() const {
  std::lock_guard g(s_->mu);
  return s_->seven_zip;
}

// An empty root falls back to .zarn in the home folder. When there is no home folder either, the
// root stays empty, and the object is still created: BinDir and Locate then give empty results and
// the Ensure calls for git, dark and innounp fail with a message.
Bootstrap NewBootstrap(fs::path root, BootstrapOptions options) {
  auto s = std::make_shared<Bootstrap::State>();
  if (root.empty()) {
    if (auto home = platform::HomeDir()) root = *home / ".zarn";
  }
  s->root = std::move(root);
  s->options = std::move(options);
  // Read from s->options, since the parameter was moved from on the line before.
  s->proxies = s->options.github_proxies;
  return Bootstrap(std::move(s));
}

}  // namespace zarn::bootstrap
