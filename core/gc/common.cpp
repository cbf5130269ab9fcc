// The ledger, package listing, folder enumeration and parallel deletion
// shared by the cleanup and the purge.

#include <algorithm>
#include <system_error>
#include <thread>

#include "core/apps/apps.hpp"
#include "core/base/parallel.hpp"
#include "core/cache/index.hpp"
#include "core/gc/internal.hpp"
#include "core/platform/platform.hpp"
#include "core/progress/event.hpp"

namespace zarn::gc {

std::string FriendlyDisplayPath(const fs::path& path) {
  auto home = platform::HomeDir();
  if (!home || home->empty() || path.empty()) return path.string();
  fs::path rel = path.lexically_normal().lexically_relative(home->lexically_normal());
  if (rel.empty() || rel.is_absolute()) return path.string();
  if (rel == ".") return "~";
  if (*rel.begin() == "..") return path.string();
  return "~/" + rel.generic_string();
}

namespace detail {

int Ledger::percent() const {
  int64_t planned = planned_.load();
  if (planned <= 0) return 0;
  int64_t done = std::min(planned, done_.load());
  return static_cast<int>(done * 100 / planned);
}

void Ledger::AddPlanned(int64_t n) {
  if (!Active()) return;
  planned_ += n;
  std::lock_guard lock(mu_);
  last_ = std::min(last_, percent());
}

void Ledger::Complete(int64_t n) {
  if (Active()) done_ += n;
}

void Ledger::send(std::string_view phase, std::string_view key, const Json& args, int pct) {
  ctx_.Report(progress::NewProgressEvent(phase, "", progress::kStatusRunning, key, args, pct));
}

void Ledger::Report(std::string_view phase, std::string_view key, Json args) {
  if (!Active()) return;
  // Sent under the lock so that reports from several workers arrive in the
  // order of their percentages.
  std::lock_guard lock(mu_);
  last_ = std::max(last_, percent());
  send(phase, key, args, last_);
}

void Ledger::Info(std::string_view phase, std::string_view key, Json args) {
  if (!Active()) return;
  std::lock_guard lock(mu_);
  send(phase, key, args, last_);
}

void Ledger::Finish(std::string_view phase, std::string_view key, Json args) {
  if (!Active()) return;
  std::lock_guard lock(mu_);
  planned_ = done_.load();
  last_ = 100;
  send(phase, key, args, 100);
}

Result<std::vector<Package>> ListPackages(const fs::path& apps_dir) {
  std::vector<Package> out;
  std::error_code ec;
  fs::directory_iterator it(apps_dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return out;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    // A package folder that is itself a link is not followed.
    if (it->symlink_status(sec).type() != fs::file_type::directory) continue;
    Package p{it->path().filename().string(), it->path(), {}};
    // The active folder is found through `current`, but a version folder
    // that is itself a link would lead the scan outside the apps folder.
    if (auto active = apps::ActiveInstallDir(p.Dir)) {
      if (fs::symlink_status(active->Dir, sec).type() == fs::file_type::directory) p.Active = active->Dir;
    }
    out.push_back(std::move(p));
  }
  if (ec) return Fail(Error::FromErrno("read " + apps_dir.string(), ec.value()));
  std::sort(out.begin(), out.end(), [](const Package& a, const Package& b) { return a.Name < b.Name; });
  return out;
}

Status EnumerateTasks(size_t pkg, const fs::path& active, std::vector<ScanTask>& out) {
  size_t first = out.size();
  out.push_back({pkg, active, {}});
  // Breadth-first over folders; out grows while we walk it.
  for (size_t i = first; i < out.size(); ++i) {
    fs::path dir = out[i].Dir;
    auto listed = platform::ListDirWithIds(dir);
    // An uninstall in another program took the folder away after it was
    // planned: nothing in it can reference an object any more.
    if (!listed && listed.error().Is(ErrorKind::NotExist)) continue;
    if (!listed) return Fail(listed.error());
    std::vector<FileRef> files;
    for (auto& e : *listed) {
      if (e.Name.empty() || e.Name[0] == '.') continue;  // hidden: neither recorded nor entered
      if (e.Type == fs::file_type::directory) {
        out.push_back({pkg, dir / platform::PathFromUtf8(e.Name), {}});
      } else if (e.Type == fs::file_type::regular) {
        files.push_back({std::move(e.Name), e.Id});
      }
    }
    out[i].Files = std::move(files);
  }
  return {};
}

Result<SpaceFreed> DeleteFiles(const std::vector<Doomed>& files, std::string_view key, Ledger& ledger,
                               const Context& ctx) {
  std::atomic<int64_t> removed{0}, freed{0}, finished{0};
  std::atomic<bool> stopped{false};
  std::mutex reportMu;
  std::atomic<int64_t> lastReported{0};
  const auto total = static_cast<int64_t>(files.size());
  (void)zarn::ParallelFor(ctx, files.size(), zarn::FileWorkers(files.size()), [&](size_t i) {
    if (stopped || ctx.Done()) {
      stopped = true;
      return;
    }
    std::error_code ec;
    bool gone = fs::remove(files[i].Path, ec);
    // A read-only object (or a transient sharing error) gets the platform's
    // more patient removal.
    if (ec && fs::exists(files[i].Path)) gone = platform::RemoveFile(files[i].Path).has_value();
    if (gone) {
      ++removed;
      freed += files[i].Size;
    }
    ledger.Complete(1);
    int64_t d = ++finished;
    if (!ledger.Active() || !(d == 1 || d == total || d - lastReported >= 50)) return;
    std::lock_guard lock(reportMu);
    int64_t cur = finished.load();
    if (cur == lastReported || (cur != 1 && cur != total && cur - lastReported < 50)) return;
    lastReported = cur;
    ledger.Report("delete", key, Json{{"current", cur}, {"total", total}});
  });
  if (stopped) {
    if (auto err = ctx.Err()) return Fail(std::move(*err));
  }
  return SpaceFreed{removed.load(), freed.load()};
}

}  // namespace detail
}  // namespace zarn::gc
