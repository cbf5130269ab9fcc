// Linking members from the store into a version folder, adopting a folder's
// files into the store, and the install file maps built from them.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <set>

#include "core/archmember/archmember.hpp"
#include "core/base/parallel.hpp"
#include "core/engine/internal/install/layout.hpp"
#include "core/platform/platform.hpp"
#include "core/safepath/safepath.hpp"

namespace zarn::install {

namespace {

// Runs fn(0..n-1) on `workers` threads; every job runs even after a failure,
// so one missing object leaves the rest of the folder in place, and the first
// failure in time is returned.
Status runJobs(size_t n, int workers, const std::function<Status(size_t)>& fn) {
  // Guards first only. fn runs outside the lock, so a callback that touches state shared between
  // jobs must lock or use atomics itself.
  std::mutex mu;
  std::optional<Error> first;
  (void)ParallelFor(Context::Background(), n, workers, [&](size_t i) {
    if (auto st = fn(i); !st) {
      std::lock_guard lock(mu);
      // Later failures are dropped, so which error the caller sees depends on timing when several
      // jobs fail.
      if (!first) first = st.error();
    }
  });
  if (first) return Fail(*first);
  return {};
}

// Reads the entry without following links, so a link to a folder does not count as the folder. It
// lets a mkdir error pass when something else created the same folder in the meantime.
bool isDirAfterRace(const fs::path& dir) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(dir, ec));
}

int depthOf(const std::string& p) { return archmember::Depth(p); }

// Parent folders are made once, shallow first, so link tasks never race on them.
Status ensureLinkParentDir(const fs::path& dir) {
  std::error_code ec;
  auto st = fs::symlink_status(dir, ec);
  if (fs::is_directory(st)) return {};
  if (fs::exists(st)) {
    // An empty regular file in the way is deleted and replaced by the folder. A file with content,
    // a link or other entry fails with ErrorKind::Exist, so no data is lost to make room.
    if (fs::is_regular_file(st) && fs::file_size(dir, ec) == 0 && !ec) {
      if (auto rm = platform::RemoveFile(dir); !rm) return rm;
    } else {
      return Fail(fmt::format("path exists as file: {}", dir.string()), ErrorKind::Exist);
    }
  }
  // Makes a single level, so the parent must already be there; the caller has to pass folders
  // shallow first.
  fs::create_directory(dir, ec);
  if (ec && !isDirAfterRace(dir)) return Fail(Error::FromErrno("mkdir " + dir.string(), ec.value()));
  return {};
}

}  // namespace

// Works in three passes: plan every target, make the folders one by one, then link in parallel. A
// bad path therefore fails before anything is created, while a failed link leaves the other links
// in place and returns the error instead of the count.
Result<int64_t> LinkExtractedFiles(const store::Store& store, const fs::path& version_dir,
                                   std::string_view extract_to, std::string_view extract_dir,
                                   const MemberMap& members, const LinkCallback& on_file, int cpus) {
  struct Item {
    std::string member, key;
    int depth;
  };
  std::vector<Item> items;
  for (const auto& [name, key] : members) {
    if (IsHiddenInstallPath(name) || archmember::IsDirectoryPlaceholderName(name)) continue;
    std::string norm = archmember::NormalizeMember(name);
    items.push_back({norm, key, depthOf(norm)});
  }
  // Jobs are planned shallow first and by name within a depth, so their order does not depend on
  // how the member map iterates.
  std::sort(items.begin(), items.end(),
            [](const Item& a, const Item& b) { return a.depth != b.depth ? a.depth < b.depth : a.member < b.member; });

  struct Job {
    // Points into items, which must not be sorted or grown once jobs are being collected.
    const Item* item;
    std::string rel;
    fs::path target;
  };
  std::vector<Job> jobs;
  // The depth comes first in the pair, so iteration yields parents before children, and folders
  // shared by many files appear once.
  std::set<std::pair<int, std::string>> dirs;
  for (const auto& it : items) {
    auto rel = installMemberRelPath(extract_to, extract_dir, it.member);
    if (!rel) return Fail(rel.error());
    if (rel->empty()) continue;
    auto target = safepath::JoinUnderBase(version_dir, *rel);
    if (!target) return FailWrap(fmt::format("link {}", it.member), target.error());
    // Every ancestor between the version folder and the file.
    std::string prefix;
    auto parts = *rel;
    // For "bin/x64/tool.exe" the slashes at 3 and 7 add "bin" and "bin/x64"; the file name itself
    // is never added as a folder.
    for (size_t pos = parts.find('/'); pos != std::string::npos; pos = parts.find('/', pos + 1)) {
      prefix = parts.substr(0, pos);
      dirs.insert({depthOf(prefix), prefix});
    }
    jobs.push_back({&it, *rel, *target});
  }
  // With nothing to place, the version folder is not created either.
  if (jobs.empty()) return 0;
  std::error_code ec;
  // ensureLinkParentDir makes one level at a time, so the version folder and its own parents have
  // to exist first.
  fs::create_directories(version_dir, ec);
  for (const auto& [depth, d] : dirs) {
    if (auto st = ensureLinkParentDir(version_dir / d); !st) return Fail(st.error());
  }

  int workers = cpus > 0 ? FileWorkers(jobs.size(), cpus) : FileWorkers(jobs.size());
  std::mutex mu;
  std::atomic<int64_t> linked{0};
  auto st = runJobs(jobs.size(), workers, [&](size_t i) -> Status {
    const Job& j = jobs[i];
    if (auto l = store.Link(j.item->key, j.target); !l) return FailWrap(fmt::format("link {}", j.item->member), l.error());
    ++linked;
    if (on_file) {
      // Calls to on_file are serialized, so it needs no lock against itself, but they come in no
      // fixed order and a slow callback holds up the other workers.
      std::lock_guard lock(mu);
      on_file(j.item->key, j.rel);
    }
    return {};
  });
  if (!st) return Fail(st.error());
  return linked.load();
}

// Links one file at a time from recorded paths and stops at the first failure, leaving the earlier
// links behind. Recorded paths go through the same extract_to and extract_dir mapping as archive
// members.
Result<int64_t> LinkFromCache(const store::Store& store, const fs::path& version_dir, const InstalledPaths& cached,
                              std::string_view download_name, std::string_view extension, bool keep_archive,
                              std::string_view archive_key, std::string_view extract_to,
                              std::string_view extract_dir) {
  static constexpr std::string_view kScripts[] = {".py", ".sh", ".jar", ".ps1", ".vbs", ".bat", ".cmd"};
  std::string ext;
  // The comparison ignores case but needs the leading dot: ".PS1" matches ".ps1", "ps1" does not.
  for (char c : extension) ext += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  bool script = std::find(std::begin(kScripts), std::end(kScripts), ext) != std::end(kScripts);
  // A script download is itself the file to install, so leaving it out would drop the payload.
  // Other downloads are left out unless keep_archive is set.
  bool skip_archive = !script && !keep_archive;
  int64_t linked = 0;
  std::set<fs::path> made;  // parent folders known to exist
  for (const auto& [recorded, key] : cached) {
    if (IsHiddenInstallPath(recorded)) continue;
    // The archive is recognized by its recorded name or by its key, so it is left out even when
    // recorded under another name. The key test applies only when a key was given.
    if (skip_archive && (recorded == download_name || (!archive_key.empty() && key == archive_key))) continue;
    auto rel = installMemberRelPath(extract_to, extract_dir, recorded);
    if (!rel) return Fail(rel.error());
    if (rel->empty()) continue;
    auto target = safepath::JoinUnderBase(version_dir, *rel);
    if (!target) return FailWrap(fmt::format("link {}", recorded), target.error());
    fs::path parent = target->parent_path();
    // Saves a create_directories call per file: a hundred files in one folder cause one call.
    if (!made.contains(parent)) {
      std::error_code ec;
      fs::create_directories(parent, ec);
      if (ec) return FailWrap(fmt::format("create dir for {}", recorded), Error::FromErrno("mkdir", ec.value()));
      made.insert(std::move(parent));
    }
    if (auto st = store.Link(key, *target); !st) return FailWrap(fmt::format("link {}", recorded), st.error());
    ++linked;
  }
  return linked;
}

// Lists the files first and adopts them afterwards, so the walk is finished before the store
// touches any of them. An empty list is an error, and a failed file fails the whole call although
// the remaining files are still adopted.
Result<Adopted> adoptInstallDirToStore(const store::Store& store, const fs::path& dir,
                                       const std::function<void(int64_t, int64_t)>& progress) {
  struct Job {
    fs::path abs;
    std::string rel;
    int64_t size;
  };
  std::vector<Job> jobs;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
  if (ec) return Fail(Error::FromErrno("walk " + dir.string(), ec.value()));
  for (; it != end; it.increment(ec)) {
    if (ec) return Fail(Error::FromErrno("walk " + dir.string(), ec.value()));
    std::error_code fe;
    auto st = it->symlink_status(fe);
    // The status is that of the entry itself, so symbolic links are passed over, as are folders
    // and special files.
    if (fe || !fs::is_regular_file(st)) continue;
    std::string rel = fs::relative(it->path(), dir, fe).generic_string();
    if (fe || IsHiddenInstallPath(rel)) continue;
    auto size = static_cast<int64_t>(it->file_size(fe));
    // A file whose size cannot be read is still adopted and counts as 0 bytes.
    jobs.push_back({it->path(), rel, fe ? 0 : size});
  }
  if (jobs.empty()) return Fail(fmt::format("no files to adopt under {}", dir.string()));
  const int64_t total = static_cast<int64_t>(jobs.size());
  if (progress) progress(0, total);
  Adopted out;
  std::mutex mu;
  int64_t done = 0;
  auto st = runJobs(jobs.size(), FileWorkers(jobs.size()), [&](size_t i) -> Status {
    auto key = store.Adopt(jobs[i].abs);
    if (!key) return FailWrap(fmt::format("adopt {}", jobs[i].rel), key.error());
    // Adopt has already run outside the lock; only the bookkeeping and the progress call are
    // serialized.
    std::lock_guard lock(mu);
    out.Members[jobs[i].rel] = *key;
    // Adds the size of every file, so two files with equal content both count, unlike in
    // sumUniqueStoreObjectSizes.
    out.TotalBytes += jobs[i].size;
    ++done;
    // With 250 files this reports 100, 200 and 250.
    if (progress && (done % 100 == 0 || done == total)) progress(done, total);
    return {};
  });
  if (!st) return Fail(st.error());
  if (progress) progress(total, total);
  return out;
}

// Counts an object once however many paths share it: three paths over two keys give two sizes. One
// missing object fails the whole sum.
Result<int64_t> sumUniqueStoreObjectSizes(const store::Store& store, const InstalledPaths& files) {
  std::set<std::string> distinct;
  for (const auto& [path, key] : files) distinct.insert(key);
  if (distinct.empty()) return 0;
  std::vector<std::string> keys(distinct.begin(), distinct.end());
  std::atomic<int64_t> sum{0};
  auto st = runJobs(keys.size(), FileWorkers(keys.size()), [&](size_t i) -> Status {
    auto path = store.ObjectPath(keys[i]);
    if (!path) return Fail(path.error());
    std::error_code ec;
    auto size = fs::file_size(*path, ec);
    if (ec) return Fail(Error::FromErrno("stat " + path->string(), ec.value()));
    sum += static_cast<int64_t>(size);
    return {};
  });
  if (!st) return Fail(st.error());
  return sum.load();
}

// Builds the map from member names alone, without reading the version folder. Its filters and path
// mapping must stay the same as in LinkExtractedFiles, or the map would list files that were never
// linked.
Result<IndexedFiles> indexZipMemberLinks(const store::Store& store, const MemberMap& members, int64_t total_bytes,
                                         std::string_view extract_to, std::string_view extract_dir,
                                         std::string_view download_name, std::string_view archive_key) {
  IndexedFiles out;
  for (const auto& [name, key] : members) {
    if (IsHiddenInstallPath(name) || archmember::IsDirectoryPlaceholderName(name)) continue;
    auto rel = installMemberRelPath(extract_to, extract_dir, archmember::NormalizeMember(name));
    if (!rel) return Fail(rel.error());
    if (!rel->empty()) out.Paths[*rel] = key;
  }
  // A member of the download's own name is what the folder holds.
  if (!archive_key.empty() && !download_name.empty()) out.Paths.emplace(download_name, archive_key);
  // A positive total from the caller is used as it stands. Otherwise the objects in the store are
  // measured, including the archive's own when it was added above.
  if (total_bytes > 0) {
    out.TotalBytes = total_bytes;
  } else {
    auto sum = sumUniqueStoreObjectSizes(store, out.Paths);
    if (!sum) return Fail(sum.error());
    out.TotalBytes = *sum;
  }
  return out;
}

}  // namespace zarn::install
