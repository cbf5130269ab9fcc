// The bucket registry's list and its git work.
#include <algorithm>
#include <mutex>

#include "core/apperr/kinds.hpp"
#include "core/base/log.hpp"
#include "core/base/parallel.hpp"
#include "core/base/strings.hpp"
#include "core/bucket/bucket.hpp"
#include "core/platform/platform.hpp"
#include "core/progress/event.hpp"
#include "core/safepath/safepath.hpp"

namespace zarn::bucket {
namespace {

// The closing escape code resets the colour, so the bucket name printed after the mark keeps the
// terminal's normal colour.
constexpr std::string_view kGreenCheck = "\x1b[32m\u2713\x1b[0m";

Error invalidName(std::string_view name) {
  return Error("invalid bucket name: " + std::string(name), ErrorKind::InvalidArgument);
}

}  // namespace

// The name travels twice: in the message for people, and in the attached detail so that a caller
// can read it without taking the text apart.
Error BucketNotFound(std::string_view name) {
  auto d = std::make_shared<BucketNotInstalled>();
  d->Name = std::string(name);
  return Error("bucket not found: " + std::string(name), ErrorKind::BucketNotInstalled).WithDetail(std::move(d));
}

// The name becomes a folder directly under the buckets directory, so both kinds of slash are
// refused on every platform. The empty test has to stay first, because front() on an empty view is
// undefined.
Status ValidateBucketName(std::string_view name) {
  if (name.empty() || name.find_first_of("/\\") != std::string_view::npos || name.front() == '-' ||
      !safepath::IsSafeSegment(name)) {
    return Fail(invalidName(name));
  }
  return {};
}

Result<std::unique_ptr<Registry>> NewRegistry(const layout::RootLayout& root) {
  fs::path dir = root.Buckets();
  std::error_code ec;
  bool created = fs::create_directories(dir, ec);
  if (ec) return FailWrap("create buckets directory", Error::FromErrno(dir.string(), ec.value()));
  // create_directories returns true only when it made the folder, so an existing one keeps the
  // permissions its owner chose. A failure to set the mode is ignored and the registry is still
  // created. No bucket is read here; that is the work of ReloadFromDisk.
  if (created) fs::permissions(dir, fs::perms(0755), fs::perm_options::replace, ec);
  return std::make_unique<Registry>(root);
}

Registry::Registry(const layout::RootLayout& root) : buckets_dir_(root.Buckets()), git_("git", git::kDefaultTimeout) {}

// Shares its mutex with EnsureGit, so the function is not swapped in the middle of a check. Once
// git has been accepted, a new bootstrapper is no longer called.
void Registry::SetGitBootstrapper(GitBootstrapper bootstrap) {
  std::lock_guard lock(git_check_mu_);
  bootstrap_ = std::move(bootstrap);
}

Status Registry::EnsureGit(const Context& ctx) {
  // Concurrent update checks all come through here: one verifies, the others
  // wait and then see the result (or try again after a failure).
  std::lock_guard lock(git_check_mu_);
  if (checked_git_) return {};
  // The bootstrapper is a fallback, called only when the configured git fails its check. It runs
  // with git_check_mu_ held, so other git work waits for as long as it takes. The flag is set only
  // after one of the two ways succeeded.
  if (auto st = git_.Check(ctx); !st) {
    if (!bootstrap_) return FailWrap("bootstrap git failed", st.error());
    auto path = bootstrap_(ctx);
    if (!path) return FailWrap("bootstrap git failed", path.error());
    git_.SetGitPath(*path);
  }
  checked_git_ = true;
  return {};
}

// The name is validated before it is joined to a path, and the clone runs without mu_, so readers
// are not held up by the network. The bucket is recorded only after the clone succeeded; a failure
// leaves the map as it was. Adding a known name again replaces its record, address included.
Result<Bucket> Registry::Add(std::string_view name, std::string_view url, const Context& ctx) {
  if (auto st = ValidateBucketName(name); !st) return Fail(st.error());
  fs::path dest = buckets_dir_ / platform::PathFromUtf8(name);
  if (auto st = EnsureGit(ctx); !st) return Fail(st.error());
  if (auto st = git_.CloneOrPull(url, dest, true, ctx); !st) {
    return Fail(Error::WrapText("clone bucket '" + std::string(name) + "': " + st.error().Message(), st.error()));
  }
  Bucket b{std::string(name), std::string(url), dest, false};
  std::unique_lock lock(mu_);
  buckets_[b.Name] = b;
  return b;
}

Status Registry::Remove(std::string_view name) {
  std::unique_lock lock(mu_);
  auto it = buckets_.find(name);
  if (it == buckets_.end()) return Fail(BucketNotFound(name));
  // The recorded root is always <buckets>/<validated name>; RemoveAll takes a
  // link of that name away without touching what it points to.
  fs::path dir = buckets_dir_ / platform::PathFromUtf8(it->first);
  // The folder goes first and the record second: if removal fails, the bucket stays listed and
  // Remove can be called again. The exclusive lock covers both steps, so lookups wait until they
  // agree.
  if (auto st = platform::RemoveAll(dir); !st) return FailWrap("remove bucket directory", st.error());
  buckets_.erase(it);
  return {};
}

// Hands out a copy, which stays usable after the lock is released even if the bucket is removed or
// the map is replaced meanwhile.
Result<Bucket> Registry::Get(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = buckets_.find(name);
  if (it == buckets_.end()) return Fail(BucketNotFound(name));
  return it->second;
}

// The copies come out in name order, since the map is sorted by name. Update and CheckUpdates walk
// this snapshot and hold no lock while git runs.
std::vector<Bucket> Registry::List() const {
  std::shared_lock lock(mu_);
  std::vector<Bucket> out;
  out.reserve(buckets_.size());
  for (const auto& [_, b] : buckets_) out.push_back(b);
  return out;
}

namespace {

// The bucket folders, or nothing when `buckets_dir` does not exist.
Result<std::optional<std::vector<std::string>>> listBucketDirs(const fs::path& buckets_dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(buckets_dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::nullopt;
    return Fail(Error::FromErrno("read " + buckets_dir.string(), ec.value()));
  }
  // increment(ec) reports a read error through ec rather than throwing. The loop then ends, and
  // the test after it turns the error into a failure, so a partly read folder never passes for the
  // full list.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    if (!it->is_directory(sec)) continue;  // follows links
    std::string name = it->path().filename().string();
    // A folder whose name could not have been added ("-x", say) is left
    // alone rather than half-managed.
    if (!ValidateBucketName(name)) {
      log::Debug("buckets: skipping folder " + Quote(name));
      continue;
    }
    names.push_back(std::move(name));
  }
  if (ec) return Fail(Error::FromErrno("read " + buckets_dir.string(), ec.value()));
  // Directory iteration has no defined order; sorting gives the same list each time.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// A missing folder and an empty one both give an empty list here. ReloadFromDisk calls the inner
// function instead because it must tell them apart.
Result<std::vector<std::string>> ListBucketDirs(const fs::path& buckets_dir) {
  auto listed = listBucketDirs(buckets_dir);
  if (!listed) return Fail(listed.error());
  return listed->value_or(std::vector<std::string>{});
}

Status Registry::ReloadFromDisk() {
  auto listed = listBucketDirs(buckets_dir_);
  if (!listed) return Fail(listed.error());
  // A buckets folder that is gone (removed by hand, or a root not made yet)
  // says nothing about the buckets this registry knows: keep them.
  if (!*listed) return {};
  const std::vector<std::string>& names = **listed;

  // Read from each clone's own files: listing buckets starts no git, and
  // the work that does run git checks the folder again its own way.
  std::map<std::string, Bucket, std::less<>> fresh;
  for (const auto& name : names) {
    fs::path dir = buckets_dir_ / platform::PathFromUtf8(name);
    std::string url;
    // A folder that is not a git clone of its own, or has no readable remote, is still listed,
    // with an empty address.
    if (git::OwnGitDir(dir)) url = git::ReadRemoteURL(dir).value_or("");
    fresh[name] = Bucket{name, std::move(url), dir, false};
  }
  std::unique_lock lock(mu_);
  // The new map was built without the lock and is put in place whole, so readers see the old set
  // or the new one, never a mixture. It replaces rather than merges: buckets whose folder has gone
  // are forgotten, and every Updated flag starts again as false.
  buckets_ = std::move(fresh);
  return {};
}

Status Registry::updateOne(const Bucket& b, const Context& ctx) {
  ctx.ReportLine(progress::kPhaseUpdate, "Updating '" + b.Name + "'...");
  if (auto st = git_.Pull(b.Root, ctx); !st) {
    return Fail(Error::WrapText("update '" + b.Name + "': " + st.error().Message(), st.error()));
  }
  ctx.ReportLine(progress::kPhaseUpdate, "  " + std::string(kGreenCheck) + " " + b.Name + " updated",
                 progress::kStatusSuccess);
  std::unique_lock lock(mu_);
  // The pull ran without the lock, so the bucket may have been removed since; it is looked up
  // again rather than assumed. Updated means that a check found something to pull, hence the reset
  // after a pull.
  if (auto it = buckets_.find(b.Name); it != buckets_.end()) it->second.Updated = false;
  return {};
}

// An empty list of names means every known bucket. Work goes one bucket at a time and stops at the
// first failure; those already pulled stay updated, and the completion step is not reported.
Status Registry::Update(const std::vector<std::string>& names, const Context& ctx) {
  if (auto st = EnsureGit(ctx); !st) return st;
  std::vector<std::string> todo = names;
  if (todo.empty()) {
    for (const auto& b : List()) todo.push_back(b.Name);
  }
  for (size_t i = 0; i < todo.size(); ++i) {
    auto b = Get(todo[i]);
    if (!b) return Fail(b.error());
    // The percentage counts finished buckets: with four of them the steps read 0, 25, 50 and 75,
    // and 100 follows only after the last pull.
    ctx.ReportStep(progress::kPhaseUpdate, {}, static_cast<double>(i) / static_cast<double>(todo.size()) * 100.0);
    if (auto st = updateOne(*b, ctx); !st) return st;
  }
  ctx.ReportStep(progress::kPhaseComplete, {}, 100);
  return {};
}

std::pair<git::UpdateStatus, Status> Registry::CheckUpdate(std::string_view name, const Context& ctx) {
  // Puts the failure in both halves of the pair, so a caller that keeps only the status, as a map
  // of results does, still has the message.
  auto failed = [](const Error& err) -> std::pair<git::UpdateStatus, Status> {
    git::UpdateStatus st;
    st.ErrMsg = err.Message();
    return {st, std::unexpected(err)};
  };
  auto b = Get(name);
  if (!b) return failed(b.error());
  if (auto st = EnsureGit(ctx); !st) return failed(st.error());
  auto result = git_.CheckUpdateStatus(b->Root, ctx);
  if (result.first.OK && result.first.HasUpdates) {
    std::unique_lock lock(mu_);
    if (auto it = buckets_.find(name); it != buckets_.end()) it->second.Updated = true;
  }
  return result;
}

std::map<std::string, git::UpdateStatus> Registry::CheckUpdates(const Context& ctx) {
  std::map<std::string, git::UpdateStatus> out;
  std::mutex outMu;
  auto buckets = List();
  // Every bucket is checked at once: each check waits on its remote.
  auto all = ParallelFor(ctx, buckets.size(), static_cast<int>(buckets.size()), [&](size_t i) {
    auto [st, err] = CheckUpdate(buckets[i].Name, ctx);
    // The error text is copied in only when the status has neither a commit nor a message of its
    // own, so a more specific answer is not overwritten.
    if (!err && st.LocalCommit.empty() && st.ErrMsg.empty()) st.ErrMsg = err.error().Message();
    // Taken after the check has finished: it guards the shared map alone, and the slow remote
    // calls still overlap.
    std::lock_guard lock(outMu);
    out[buckets[i].Name] = std::move(st);
  });
  // A bucket never checked once the context ended still gets its answer.
  if (!all) {
    for (const auto& b : buckets) {
      if (!out.contains(b.Name)) out[b.Name].ErrMsg = all.error().Message();
    }
  }
  return out;
}

Result<std::string> Registry::CurrentCommit(std::string_view name) {
  auto b = Get(name);
  if (!b) return Fail(b.error());
  return git_.GetCurrentCommit(b->Root);
}

void Registry::SetKnownBucketURLs(std::map<std::string, std::string> urls) {
  std::unique_lock lock(mu_);
  known_urls_ = std::move(urls);
}

std::optional<std::string> Registry::GetKnownBucketURL(std::string_view name) const {
  std::shared_lock lock(mu_);
  // The namespace must be spelled out, because inside the class the plain name finds this member
  // and hides the free function.
  return bucket::GetKnownBucketURL(known_urls_, name);
}

}  // namespace zarn::bucket
