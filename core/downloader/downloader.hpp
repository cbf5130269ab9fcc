#pragma once
// The downloader: turns a URL with an optional expected hash into a store
// object. It reuses objects the store already holds, tries GitHub URLs
// through the configured mirrors, streams small responses straight in, brings
// large, unsized or interrupted ones into a resumable partial file (several
// ranged connections at once when the server allows), hashes every byte as it
// arrives and verifies before an object becomes visible, so a payload that
// fails its hash never reaches the store.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/apperr/error.hpp"
#include "core/archmember/archmember.hpp"
#include "core/base/context.hpp"
#include "core/config/config.hpp"
#include "core/progress/progress.hpp"
#include "core/store/store.hpp"

namespace zarn::downloader {

namespace fs = std::filesystem;

inline constexpr std::string_view kUserAgent = "Zarn/1.0";
// Responses up to this size with a declared length go straight to the store.
inline constexpr int64_t kDirectStreamLimit = 64LL * 1024 * 1024;
// Ranges of a parallel download are whole multiples of this.
inline constexpr int64_t kChunkUnit = 4LL * 1024 * 1024;
// A parallel resume needs at least this much left to fetch.
inline constexpr int64_t kMinParallelResume = 32LL * 1024 * 1024;
inline constexpr int kMaxConnections = 16;
inline constexpr int kDefaultWorkers = 4;

// One download. HashAlgo is as the manifest wrote it ("sha256", "sha1",
// "sha512", "md5" or empty); HashValue is hexadecimal and may be empty.
struct Task {
  std::string URL;
  std::string Filename;  // the package's name for the file; also the progress label
  std::string Checksum;  // carried along, not interpreted
  std::string HashAlgo;
  std::string HashValue;
};

struct Timing {
  std::chrono::nanoseconds Network{0};
  std::chrono::nanoseconds StoreIngest{0};
};

struct Result {
  downloader::Task Task;  // as executed
  std::string Hash;       // store key; empty on failure
  int64_t Size = 0;
  std::optional<zarn::Error> Error;
  // For a zip whose members are indexed already: member path to member key.
  std::map<std::string, std::string> Files;
  int64_t ZipTotalBytes = 0;
  downloader::Timing Timing;
  bool FromStore = false;  // no transfer was needed
  bool ZipMembersIndexed = false;
};

// The sizes that choose a path. The defaults are the product's; tests shrink
// them to exercise the same paths with small payloads.
struct Limits {
  int64_t direct_stream_max = kDirectStreamLimit;  // parallel from one byte more
  int64_t chunk_unit = kChunkUnit;
  int64_t min_parallel_resume = kMinParallelResume;
  std::chrono::milliseconds retry_base{500};  // waits are 1, 2 and 4 times this
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(60)};
};

struct Options {
  int workers = kDefaultWorkers;               // normalised to 2, 4, 6 or 8
  std::vector<std::string> github_proxies;     // mirror prefixes, in order
  config::GitHubHosts github_hosts;            // which URLs the prefixes apply to
  bool parallel = true;                        // allow several connections per file
  bool verbose = false;                        // diagnostic lines on the log
  Limits limits;
};

struct ClearStats {
  int64_t Files = 0;
  int64_t Bytes = 0;
};

// The options a root's settings give: workers, mirror prefixes and the hosts
// they apply to, verbosity; parallel downloads stay on.
Options OptionsFrom(const config::Settings& settings);

// 2, 4, 6 or 8: below 3 gives 2, above 7 gives 8, odd counts drop by one.
int NormalizeUserWorkers(int n);

// Verifies a stored archive against a manifest hash: no value passes; the
// SHA-256 family compares the key; other algorithms hash the object.
Status VerifyArchiveObject(const store::Store& store, std::string_view key, const Task& task, std::string_view algo,
                           std::string_view value);

class Downloader {
 public:
  Downloader(store::Store store, Options options);
  ~Downloader();
  Downloader(const Downloader&) = delete;
  Downloader& operator=(const Downloader&) = delete;

  void SetWorkers(int n);
  int Workers() const { return workers_.load(); }
  void SetGitHubProxies(std::vector<std::string> prefixes);
  void SetVerbose(bool on) { verbose_ = on; }
  const store::Store& Store() const { return store_; }

  // The URLs to try for one URL: its mirror candidates, or the URL alone.
  std::vector<std::string> ResolveDownloadURLs(const std::string& url) const;

  // Looks the task up in the store (unless forced), else downloads it. An
  // expected SHA-256 fills an empty HashValue. Failures are in Result::Error.
  Result DownloadWithCache(const Context& ctx, Task task, std::string_view expected_sha256 = {}, bool force = false);
  // Downloads every task, at most Workers() at once; results in task order.
  std::vector<Result> DownloadAll(const Context& ctx, const std::vector<Task>& tasks);

  // Links one object under each relative name in target_dir.
  Status InstallFromCacheStore(const Context& ctx, std::string_view key, const fs::path& target_dir,
                               const std::vector<std::string>& names) const;

  // Removes a task's partial file and sidecar.
  void ClearPartial(const Task& task);
  // Removes every file in the partial folder (partials, sidecars, spools).
  zarn::Result<ClearStats> ClearAllPartials() const;

  // Member indexes of zip archives in this store (see archmember).
  Status SaveZipMemberIndex(std::string_view archive_key, const archmember::MemberMap& files,
                            int64_t total_bytes) const {
    return archmember::SaveZipMemberIndex(store_.Path(), archive_key, files, total_bytes);
  }
  std::optional<archmember::ZipIndex> ResolveZipMemberIndex(std::string_view archive_key) const {
    return archmember::ResolveZipMemberIndex(store_, archive_key);
  }
  int64_t ZipIndexTotalBytes(std::string_view archive_key) const {
    return archmember::ZipIndexTotalBytes(store_.Path(), archive_key);
  }
  void RemoveZipMemberIndex(std::string_view archive_key) const {
    archmember::RemoveZipMemberIndex(store_.Path(), archive_key);
  }

  // Internals shared by the transfer files.
  struct Impl;

 private:
  Result download(const Context& ctx, Task task, bool force);

  store::Store store_;
  Options options_;
  std::atomic<int> workers_;
  std::atomic<bool> verbose_;
  mutable std::mutex proxies_mu_;
  std::vector<std::string> proxies_;
  std::unique_ptr<Impl> impl_;
};

// <store>/.partial: partial downloads, their sidecars and spool files.
fs::path PartialDir(const store::Store& store);

}  // namespace zarn::downloader
