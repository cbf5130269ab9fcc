// The git runner's operations: one child process per step.
#include <optional>

#include "core/base/strings.hpp"
#include "core/git/git.hpp"
#include "core/progress/event.hpp"
#include "core/platform/platform.hpp"

namespace zarn::git {
namespace {

using Clock = Context::Clock;

// Git must never stop to ask for a password or a host key, and a bucket
// address must not reach transports that run commands (ext::) or read
// arbitrary helpers. Messages in English keep "fatal:" lines recognisable.
const std::map<std::string, std::string>& childEnv() {
  static const std::map<std::string, std::string> env = {
      {"GIT_TERMINAL_PROMPT", "0"},
      {"GIT_ASKPASS", ""},
      {"SSH_ASKPASS", ""},
      {"GCM_INTERACTIVE", "never"},
      {"GIT_ALLOW_PROTOCOL", "https:http:ssh:git:file"},
      {"LC_ALL", "C"},
  };
  return env;
}

fs::path absoluteClean(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  abs = abs.lexically_normal();
  if (!abs.has_filename() && abs.has_parent_path()) abs = abs.parent_path();  // "/a/b/" is "/a/b"
  return abs;
}

// The environment of a run about `folder` (a bucket folder or a clone's
// destination): git may look for a repository in the folder itself but never
// climb above it, so a folder that is no clone of its own can never reach a
// repository around the root.
std::map<std::string, std::string> envFor(const fs::path& folder) {
  std::map<std::string, std::string> env = childEnv();
  if (!folder.empty()) env["GIT_CEILING_DIRECTORIES"] = absoluteClean(folder).parent_path().string();
  return env;
}

struct Run {
  std::optional<platform::ProcessResult> result;  // absent when the child never started
  std::optional<Error> err;                       // start failure or the child's failure

  bool Ok() const { return !err; }
  std::string Stdout() const { return result ? result->output : std::string(); }
  std::string Stderr() const { return result ? result->error_output : std::string(); }
};

// One git child about `folder` (see envFor).
Run runGit(const std::string& git, const fs::path& folder, std::vector<std::string> args, const Context& ctx,
           std::function<void(std::string_view)> on_stderr = nullptr) {
  platform::ProcessSpec spec;
  spec.argv.reserve(args.size() + 1);
  spec.argv.push_back(git);
  for (auto& a : args) spec.argv.push_back(std::move(a));
  spec.env_overlay = envFor(folder);
  spec.separate_stderr = true;
  spec.on_error_output = std::move(on_stderr);
  Run run;
  auto r = platform::RunProcess(spec, ctx);
  if (!r) {
    run.err = r.error();
    return run;
  }
  run.result = std::move(*r);
  run.err = run.result->Err();
  return run;
}

std::string repoArg(const fs::path& repo) { return repo.string(); }

// A "-C repo" run: the repository is the folder the ceiling is set for.
Run runIn(const std::string& git, const fs::path& repo, std::vector<std::string> args, const Context& ctx) {
  args.insert(args.begin(), {"-C", repoArg(repo)});
  return runGit(git, repo, std::move(args), ctx);
}

Error notAClone(const fs::path& dir) { return Error("not a git clone: " + dir.string()); }

// The cheap half of the check, for reads: the folder holds its own .git.
Status ownGitEntry(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir / ".git", ec))) return Fail(notAClone(dir));
  return {};
}

// Its own .git, and git names the folder itself as the top of the work tree
// (a core.worktree elsewhere would let a merge write outside the folder).
bool isTopOfOwnTree(const std::string& git, const fs::path& dir, const Context& ctx) {
  if (!ownGitEntry(dir)) return false;
  Run run = runIn(git, dir, {"rev-parse", "--show-toplevel"}, ctx);
  if (!run.Ok()) return false;
  std::string top = Trim(run.Stdout());
  if (top.empty()) return false;
  auto a = platform::GetFileId(top);
  auto b = platform::GetFileId(dir);
  return a && b && *a == *b;
}

// For work that fetches into or moves the files of `repo`.
Status ownWorkTree(const std::string& git, const fs::path& repo, const Context& ctx) {
  if (auto st = ownGitEntry(repo); !st) return st;
  if (!isTopOfOwnTree(git, repo, ctx)) {
    if (auto done = ctx.Err()) return Fail(std::move(*done));
    return Fail(notAClone(repo));
  }
  return {};
}

bool deadlinePassed(const Context& ctx, const Run& run) {
  if (run.result && run.result->timed_out) return true;
  auto dl = ctx.Deadline();
  return dl && Clock::now() >= *dl;
}

// Runs of white space, line breaks included, become one blank.
std::string collapseSpace(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : TrimView(text)) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

Error fetchError(const Context& ctx, const Run& run) {
  if (deadlinePassed(ctx, run)) return Error("git fetch timed out", ErrorKind::DeadlineExceeded);
  std::string stderrText = collapseSpace(run.Stderr());
  if (!stderrText.empty()) return Error::WrapText("git fetch failed: " + run.err->Message() + " (" + stderrText + ")", *run.err);
  return Error::Wrap("git fetch failed", *run.err);
}

Status fetch(const std::string& git, const fs::path& repo, bool noFetchHead, const Context& ctx) {
  std::vector<std::string> args = {"fetch"};
  if (noFetchHead) args.push_back("--no-write-fetch-head");
  Run run = runIn(git, repo, std::move(args), ctx);
  if (!run.Ok()) return Fail(fetchError(ctx, run));
  return {};
}

std::string stripGitSuffix(std::string_view url) {
  if (EndsWith(url, ".git")) url.remove_suffix(4);
  return std::string(url);
}

}  // namespace

Runner::Runner(std::string git_path, std::chrono::seconds timeout)
    : git_path_(std::move(git_path)), timeout_(timeout) {}

void Runner::SetGitPath(std::string path) {
  std::lock_guard lock(mu_);
  git_path_ = std::move(path);
}

std::string Runner::GitPath() const {
  std::lock_guard lock(mu_);
  return git_path_;
}

void Runner::SetTimeout(std::chrono::seconds timeout) {
  std::lock_guard lock(mu_);
  timeout_ = timeout;
}

std::chrono::seconds Runner::Timeout() const {
  std::lock_guard lock(mu_);
  return timeout_;
}

void Runner::SetCloneTimeout(std::chrono::seconds timeout) {
  std::lock_guard lock(mu_);
  clone_timeout_ = timeout;
}

Status Runner::Check(const Context& ctx) const {
  platform::ProcessSpec spec;
  spec.argv = {GitPath(), "--version"};
  spec.env_overlay = childEnv();
  auto r = platform::RunProcess(spec, ctx);
  if (!r) return FailWrap("git not found", r.error());
  if (auto err = r->Err()) return FailWrap("git not found", *err);
  if (r->output.find("git version") == std::string::npos) return Fail("git version check failed");
  return {};
}

Status Runner::Clone(std::string_view url, const fs::path& dest, bool shallow, const Context& ctx) const {
  if (auto st = ValidateRepoURL(url); !st) return FailWrap("git clone failed", st.error());
  std::vector<std::string> args = {"clone", "--progress"};
  if (shallow) args.push_back("--depth=1");
  args.insert(args.end(), {"--", std::string(url), dest.string()});

  std::chrono::seconds limit;
  {
    std::lock_guard lock(mu_);
    limit = clone_timeout_;
  }
  Context dctx = ctx.WithTimeout(limit);
  // With a reporter, git's own progress lines become clone steps; its
  // "fatal:" lines are kept for the error, which they would otherwise miss.
  std::optional<LineSplitter> splitter;
  std::function<void(std::string_view)> onErr;
  std::string fatal;
  if (ctx.Reporting()) {
    splitter.emplace([&ctx, &fatal](std::string_view line) {
      if (StartsWith(line, "fatal:") || StartsWith(line, "error:")) fatal += "\n" + std::string(line);
      ctx.ReportStep(progress::kPhaseClone, line, ParsePercent(line));
    });
    onErr = [&splitter](std::string_view chunk) { splitter->Write(chunk); };
  }
  std::error_code ec;
  const bool existed = fs::exists(fs::symlink_status(dest, ec));
  Run run = runGit(GitPath(), dest, std::move(args), dctx, onErr);
  if (run.Ok()) return {};
  // A git killed on cancellation or at the deadline had no chance to remove
  // the half-made clone it started; git removes it itself on other failures.
  if (!existed && run.result && (run.result->cancelled || run.result->timed_out)) (void)platform::RemoveAll(dest);
  if (!ctx.Done() && deadlinePassed(dctx, run)) return Fail("git clone timed out", ErrorKind::DeadlineExceeded);
  if (splitter) return Fail(Error::WrapText("git clone failed: " + run.err->Message() + fatal, *run.err));
  return Fail(Error::WrapText("git clone failed: " + run.err->Message() + "\n" + run.Stderr(), *run.err));
}

Status Runner::Pull(const fs::path& repo, const Context& ctx) const {
  std::lock_guard repoLock(RepoLock(repo));
  Context dctx = ctx.WithTimeout(Timeout());
  std::string git = GitPath();
  if (auto st = ownWorkTree(git, repo, dctx); !st) return st;
  if (auto st = fetch(git, repo, false, dctx); !st) return st;
  Run run = runIn(git, repo, {"merge", "--ff-only", "@{upstream}"}, dctx);
  if (run.Ok()) return {};
  if (deadlinePassed(dctx, run)) return Fail("git merge timed out", ErrorKind::DeadlineExceeded);
  return Fail(Error::WrapText("git merge --ff-only failed: " + run.err->Message() + "\n" + run.Stderr(), *run.err));
}

Status Runner::Fetch(const fs::path& repo, const Context& ctx) const {
  std::lock_guard repoLock(RepoLock(repo));
  Context dctx = ctx.WithTimeout(Timeout());
  std::string git = GitPath();
  if (auto st = ownWorkTree(git, repo, dctx); !st) return st;
  return fetch(git, repo, false, dctx);
}

std::pair<UpdateStatus, Status> Runner::CheckUpdateStatus(const fs::path& repo, const Context& ctx) const {
  std::lock_guard repoLock(RepoLock(repo));
  Context dctx = ctx.WithTimeout(kUpdateCheckTimeout);
  std::string git = GitPath();
  UpdateStatus st;
  auto fail = [&st](Error err, std::string msg) -> std::pair<UpdateStatus, Status> {
    st.ErrMsg = std::move(msg);
    return {st, std::unexpected(std::move(err))};
  };

  if (auto own = ownWorkTree(git, repo, dctx); !own) return fail(own.error(), own.error().Message());

  Run local = runIn(git, repo, {"rev-parse", "HEAD"}, dctx);
  if (!local.Ok()) return fail(Error::Wrap("get local commit", *local.err), "get local commit: " + local.err->Message());
  st.LocalCommit = Trim(local.Stdout());

  if (auto f = fetch(git, repo, true, dctx); !f) return fail(f.error(), f.error().Message());

  Run remote = runIn(git, repo, {"rev-parse", "@{upstream}"}, dctx);
  if (!remote.Ok()) {
    return fail(Error::Wrap("get remote commit", *remote.err), "get remote commit: " + remote.err->Message());
  }
  st.RemoteCommit = Trim(remote.Stdout());

  Run count = runIn(git, repo, {"rev-list", "--count", "--left-right", "@{upstream}...HEAD"}, dctx);
  if (!count.Ok()) {
    Error err = Error::Wrap("check for updates", *count.err);
    return fail(err, err.Message());
  }
  std::string out = Trim(count.Stdout());
  auto fields = Split(out, '\t');
  if (fields.size() != 2) {
    Error err("unexpected rev-list output: " + out);
    return fail(err, err.Message());
  }
  std::string behind = Trim(fields[0]);
  st.HasUpdates = !behind.empty() && behind != "0";
  st.OK = true;
  return {st, {}};
}

Result<bool> Runner::HasUpdates(const fs::path& repo, const Context& ctx) const {
  auto [st, err] = CheckUpdateStatus(repo, ctx);
  if (!err) return std::unexpected(err.error());
  return st.HasUpdates;
}

Result<std::string> Runner::GetRemoteURL(const fs::path& repo) const {
  if (auto st = ownGitEntry(repo); !st) return FailWrap("get remote URL", st.error());
  auto url = ReadRemoteURL(repo);
  if (!url) return FailWrap("get remote URL", url.error());
  return url;
}

Result<std::string> Runner::GetCurrentCommit(const fs::path& repo) const {
  if (auto st = ownGitEntry(repo); !st) return FailWrap("get current commit", st.error());
  Run run = runIn(GitPath(), repo, {"rev-parse", "HEAD"}, Context::Background());
  if (!run.Ok()) return FailWrap("get current commit", *run.err);
  return Trim(run.Stdout());
}

Result<SysTime> Runner::GetLastCommitDate(const fs::path& repo) const {
  if (auto st = ownGitEntry(repo); !st) return FailWrap("get last commit date", st.error());
  if (auto date = ReadLastCommitDate(repo)) return date;
  // What the files do not answer (objects borrowed through alternates, a
  // damaged pack): ask git.
  Run run = runIn(GitPath(), repo, {"log", "-1", "--format=%ci"}, Context::Background());
  if (!run.Ok()) return FailWrap("get last commit date", *run.err);
  return ParseCommitDate(Trim(run.Stdout()));
}

bool Runner::IsRepository(const fs::path& dir) const {
  // A folder inside some other work tree is not a repository of its own.
  return isTopOfOwnTree(GitPath(), dir, Context::Background());
}

Result<std::string> Runner::GetBranch(const fs::path& repo) const {
  if (auto st = ownGitEntry(repo); !st) return FailWrap("get branch", st.error());
  Run run = runIn(GitPath(), repo, {"branch", "--show-current"}, Context::Background());
  if (!run.Ok()) return FailWrap("get branch", *run.err);
  return Trim(run.Stdout());
}

Status Runner::CheckoutBranch(const fs::path& repo, std::string_view branch) const {
  // "checkout -- x" would restore a file; a leading '-' would be an option.
  if (branch.empty() || branch.front() == '-') {
    return Fail("checkout branch: invalid branch name " + Quote(branch), ErrorKind::InvalidArgument);
  }
  std::string git = GitPath();
  if (auto st = ownWorkTree(git, repo, Context::Background()); !st) return FailWrap("checkout branch", st.error());
  Run run = runIn(git, repo, {"checkout", std::string(branch)}, Context::Background());
  if (!run.Ok()) {
    return Fail(Error::WrapText("checkout branch: " + run.err->Message() + "\n" + run.Stderr(), *run.err));
  }
  return {};
}

Status Runner::LsRemote(const Context& ctx, std::string_view url) {
  {
    std::lock_guard lock(mu_);
    if (git_path_.empty()) git_path_ = "git";
  }
  auto wrap = [&](const Error& cause) {
    return Fail(Error::WrapText("git ls-remote " + std::string(url) + ": " + cause.Message(), cause));
  };
  if (auto st = ValidateRepoURL(url); !st) return wrap(st.error());
  Run run = runGit(GitPath(), {}, {"ls-remote", "-q", "--", std::string(url), "HEAD"}, ctx.WithTimeout(kLsRemoteTimeout));
  if (!run.Ok()) return wrap(*run.err);
  return {};
}

Result<std::vector<std::string>> Runner::ListFiles(const fs::path& repo, std::string_view pathspec) const {
  if (auto st = ownGitEntry(repo); !st) return FailWrap("list files", st.error());
  Run run = runIn(GitPath(), repo, {"ls-files", "--", std::string(pathspec)}, Context::Background());
  if (!run.Ok()) return FailWrap("list files", *run.err);
  std::string out = Trim(run.Stdout());
  if (out.empty()) return std::vector<std::string>{};
  return Split(out, '\n');
}

Status Runner::CloneOrPull(std::string_view url, const fs::path& dest, bool shallow, const Context& ctx) const {
  if (IsRepository(dest)) {
    if (auto remote = GetRemoteURL(dest); remote && stripGitSuffix(*remote) == stripGitSuffix(url)) {
      ctx.Report(progress::NewProgressEvent(progress::kPhaseClone, "", progress::kStatusRunning, "progress.git.pulling"));
      return Pull(dest, ctx);
    }
  }
  // Not a clone of this URL: git refuses a destination that is not empty.
  return Clone(url, dest, shallow, ctx);
}

}  // namespace zarn::git
