#pragma once
// The Git runner: every repository operation starts the `git` program. It
// builds the argument vectors, serialises work on one repository across the
// whole process, turns `git clone --progress` output into callbacks, and
// turns failures into short errors.
//
// Every child runs with terminal prompts disabled and a restricted set of
// transports, and repository URLs always follow "--" (a URL that starts with
// '-' is refused), so a bucket address can never act as a git option or
// leave git waiting for a password.
//
// Work on a repository folder stays in that folder's own repository: git
// never looks above the folder (GIT_CEILING_DIRECTORIES), reads need the
// folder's own .git, and fetches, merges and checkouts also need git to name
// the folder as the top of its work tree. Anything else is "not a git clone".

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/apperr/error.hpp"
#include "core/base/context.hpp"
#include "core/base/timefmt.hpp"

namespace zarn::git {

namespace fs = std::filesystem;

inline constexpr std::chrono::seconds kDefaultTimeout{300};
inline constexpr std::chrono::seconds kDefaultCloneTimeout{600};
inline constexpr std::chrono::seconds kUpdateCheckTimeout{15};
inline constexpr std::chrono::seconds kLsRemoteTimeout{12};

struct UpdateStatus {
  bool HasUpdates = false;   // the upstream branch has commits HEAD lacks
  std::string LocalCommit;   // HEAD
  std::string RemoteCommit;  // the upstream branch after the fetch
  bool OK = false;           // the check completed
  std::string ErrMsg;        // why it did not
};

// Cuts a byte stream at CR and LF; each non-blank line, trimmed, goes to the
// handler. A last line without a separator is never delivered (git redraws
// counters with CR, so each redraw is one line).
class LineSplitter {
 public:
  explicit LineSplitter(std::function<void(std::string_view)> on_line) : on_line_(std::move(on_line)) {}
  void Write(std::string_view chunk);

 private:
  std::function<void(std::string_view)> on_line_;
  std::string buf_;
};

// The number of the first "<digits>%" in the line, or 0.
double ParsePercent(std::string_view line);

// The mutex of one repository, shared by every runner of the process. Keyed
// by the absolute, lexically cleaned path; never removed.
std::mutex& RepoLock(const fs::path& repo);

// "git clone" URLs come from users and bucket tables. Accepted: https, http,
// ssh, git and file URLs, scp-like "[user@]host:path" and local paths.
// Refused (InvalidArgument): anything git would read as an option, other
// transports and remote helpers ("ext::..."), and a host, user or port that
// ssh would read as an option ("ssh://-oProxyCommand=...").
Status ValidateRepoURL(std::string_view url);

class Runner {
 public:
  explicit Runner(std::string git_path = "git", std::chrono::seconds timeout = kDefaultTimeout);

  // Safe to call while other threads run git: each run takes a copy.
  void SetGitPath(std::string path);
  std::string GitPath() const;
  void SetTimeout(std::chrono::seconds timeout);
  std::chrono::seconds Timeout() const;
  // Deadline of one clone; a stalled server must not hold a task forever.
  void SetCloneTimeout(std::chrono::seconds timeout);

  // "git version" in the output of --version.
  Status Check(const Context& ctx = Context::Background()) const;

  // A clone killed on cancellation or at its deadline leaves no destination
  // folder behind (when there was none before). With a reporter on the
  // context, each of git's progress lines is a "clone" step (its percent
  // parsed from the line).
  Status Clone(std::string_view url, const fs::path& dest, bool shallow,
               const Context& ctx = Context::Background()) const;
  // Fetch, then a fast-forward-only merge of the upstream branch, under one
  // deadline and the repository lock. Local commits are never merged or reset.
  Status Pull(const fs::path& repo, const Context& ctx = Context::Background()) const;
  Status Fetch(const fs::path& repo, const Context& ctx = Context::Background()) const;
  // The status is filled as far as the check got; the error says why it stopped.
  std::pair<UpdateStatus, Status> CheckUpdateStatus(const fs::path& repo,
                                                    const Context& ctx = Context::Background()) const;
  Result<bool> HasUpdates(const fs::path& repo, const Context& ctx = Context::Background()) const;

  Result<std::string> GetRemoteURL(const fs::path& repo) const;
  Result<std::string> GetCurrentCommit(const fs::path& repo) const;
  Result<SysTime> GetLastCommitDate(const fs::path& repo) const;
  // True only when `dir` is the top of a work tree, not merely inside one.
  bool IsRepository(const fs::path& dir) const;
  Result<std::string> GetBranch(const fs::path& repo) const;
  Status CheckoutBranch(const fs::path& repo, std::string_view branch) const;
  Status LsRemote(const Context& ctx, std::string_view url);
  Result<std::vector<std::string>> ListFiles(const fs::path& repo, std::string_view pathspec) const;

  // Pulls when `dest` is already a clone of `url` (a trailing ".git" ignored),
  // otherwise clones.
  Status CloneOrPull(std::string_view url, const fs::path& dest, bool shallow,
                     const Context& ctx = Context::Background()) const;

 private:
  mutable std::mutex mu_;  // guards the fields below
  std::string git_path_;
  std::chrono::seconds timeout_;
  std::chrono::seconds clone_timeout_ = kDefaultCloneTimeout;
};

// ---- A clone's own files, read without starting git -------------------------------

// The clone's git folder when `dir` itself holds ".git" (a folder, or the
// "gitdir: PATH" file of a linked work tree); nothing otherwise.
std::optional<fs::path> OwnGitDir(const fs::path& dir);
// remote.origin.url from the clone's config file, as `git config --get`
// reads it (last value wins, quotes and escapes undone).
Result<std::string> ReadRemoteURL(const fs::path& repo);
// The commit HEAD names, through a loose ref or packed-refs.
Result<std::string> ReadHeadCommit(const fs::path& repo);
// The committer date of HEAD's commit, from a loose object or a pack.
// NotExist when neither holds it (objects borrowed through alternates).
Result<SysTime> ReadLastCommitDate(const fs::path& repo);

// Parses git's "%ci" form: "2024-05-01 13:45:10 +0200".
Result<SysTime> ParseCommitDate(std::string_view text);

}  // namespace zarn::git
