#pragma once
// Private to the downloader: the pieces its transfer files share.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/downloader/downloader.hpp"
#include "core/downloader/hash.hpp"
#include "core/net/net.hpp"
#include "core/platform/platform.hpp"

namespace zarn::downloader::detail {

// ---- Ranges ------------------------------------------------------------------
struct ByteRange {
  int64_t start = 0;
  int64_t end = 0;  // inclusive
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

struct ContentRange {
  int64_t start = 0;
  int64_t end = 0;
  int64_t total = 0;  // 0 when the server wrote "*"
};
// "bytes <start>-<end>/<total>"; nothing when malformed.
std::optional<ContentRange> ParseContentRange(std::string_view value);

// Equal ranges of (end-start+1)/N bytes (the last takes the rest) for
// N = min(length / unit, connections); none when that would be fewer than two.
std::vector<ByteRange> PlanChunks(int64_t start, int64_t end, int connections, int64_t unit);
// Connections for a payload of `total` bytes: `workers`, or for a payload of
// at least `threshold` the smaller of total/unit and workers, within 2..16.
int ParallelConnections(int workers, int64_t total, int64_t threshold, int64_t unit);

// ---- Partial files -----------------------------------------------------------
// First 16 bytes of the SHA-256 of the URL without credentials, in hex.
std::string PartialID(std::string_view url);

struct PartialFiles {
  std::string id;
  fs::path part;
  fs::path meta;
};
PartialFiles PartialFor(const fs::path& partial_dir, std::string_view url);

// One range of a partial file written by parallel connections: the bytes
// from `start` on that are in place.
struct ChunkState {
  int64_t start = 0;
  int64_t end = 0;  // inclusive
  int64_t done = 0;
  friend bool operator==(const ChunkState&, const ChunkState&) = default;
};

// The sidecar of a partial file. URLs are stored without credentials.
struct Sidecar {
  std::string url;
  std::string source_url;
  int64_t total = 0;
  // Validators of the source's response, sent back as If-Range on resume so
  // a file that changed on the server starts over instead of being spliced.
  std::string etag;
  std::string last_modified;
  // Written by parallel ranges: the file has its full length but holds data
  // only where `chunks` says; chunks is empty when the record is unusable.
  bool ranged = false;
  std::vector<ChunkState> chunks;
};
// The chunks cover 0..total-1 in order, each done count within its range.
bool ValidChunks(const std::vector<ChunkState>& chunks, int64_t total);
std::optional<Sidecar> ReadSidecar(const fs::path& meta);
Status SaveSidecar(const fs::path& meta, const Sidecar& sidecar);
void RemovePartial(const PartialFiles& files);
// The partial file went away under a running transfer (a cleanup removed
// it). The transfer fails rather than write into a new, mostly empty file,
// and does not start over: whoever removed it wanted it gone.
struct PartialRemoved : ErrorDetail {};
Error PartialRemovedError(const fs::path& part);
bool IsPartialRemoved(const Error& err);
// Size of a file; 0 when it is missing.
int64_t FileSize(const fs::path& path);

// ---- Text helpers ------------------------------------------------------------
// URLs over 60 characters: the first 57 and "...".
std::string ShortURL(std::string_view url);
// "500ms", "1s", "1.5s".
std::string DurationText(std::chrono::milliseconds d);
bool IsFTP(std::string_view url);
bool IsFileURL(std::string_view url);

// ---- Files -------------------------------------------------------------------
// How a transfer opens its file.
using WriteMode = platform::FileWriter::Mode;

// ---- Hashing -----------------------------------------------------------------
struct Digests {
  std::string sha256;
  std::string second;  // hex of the manifest's algorithm; empty when none
};

// SHA-256 and the manifest's digest of bytes fed front to back.
class StreamHasher {
 public:
  explicit StreamHasher(std::optional<HashAlgo> second);
  // Feeds the first `length` bytes of a file: the part an earlier run wrote.
  Status AddFilePrefix(const fs::path& path, int64_t length);
  void Update(std::span<const std::byte> data);
  Digests Finish();

 private:
  Digest sha_;
  std::optional<Digest> second_;
};

// A sequential writer that hashes what it writes. The transfer's small
// pieces are gathered into large blocks; each block is written with one
// call and then hashed on a second thread from the same memory, so hashing
// costs no extra copy and overlaps the network. Bytes an earlier run left
// (the prefix of a resumed file) are hashed first, on that thread as well.
class HashingWriter {
 public:
  static zarn::Result<std::unique_ptr<HashingWriter>> Open(const fs::path& path, WriteMode mode, int64_t offset,
                                                           std::optional<HashAlgo> second);
  ~HashingWriter();
  Status Write(std::span<const std::byte> data);
  // Writes what is gathered and closes the file; the bytes stay whatever
  // comes next.
  Status Close();
  // After Close: waits for the hashing thread.
  zarn::Result<Digests> Finish();

 private:
  HashingWriter(platform::FileWriter out, const fs::path& path, int64_t offset, std::optional<HashAlgo> second);
  Status flush();
  void run(fs::path path, int64_t prefix);

  platform::FileWriter out_;
  StreamHasher hasher_;
  std::vector<std::vector<std::byte>> free_;
  std::vector<std::byte> current_;
  std::vector<std::vector<std::byte>> queue_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  bool stop_ = false;
  std::optional<Error> error_;
  std::thread thread_;
};

// Hashes a file from its start while other threads are still writing it:
// the bytes before `ready` are complete when it starts, and each lane (a
// range being written front to back) reports how far it got. Bytes are
// hashed once everything before them is on disk, so a transfer is read back
// from the page cache by a second thread while it runs and is never read
// again afterwards.
class FileHasher {
 public:
  struct Lane {
    int64_t start = 0;
    int64_t length = -1;  // -1: open-ended
  };
  using Digests = detail::Digests;

  FileHasher(fs::path path, std::optional<HashAlgo> second);
  ~FileHasher();
  FileHasher(const FileHasher&) = delete;
  FileHasher& operator=(const FileHasher&) = delete;

  // Lanes must follow each other from `ready` on, in order.
  Status Start(int64_t ready, std::vector<Lane> lanes);
  void Advance(size_t lane, int64_t bytes);
  // Waits until `end` bytes are hashed (all writers finished) and returns the
  // digests.
  zarn::Result<Digests> Finish(int64_t end);
  // Stops without a result.
  void Abort();

 private:
  int64_t frontier() const;
  void run();

  fs::path path_;
  std::optional<HashAlgo> second_;
  int64_t ready_ = 0;
  std::vector<Lane> lanes_;
  std::unique_ptr<std::atomic<int64_t>[]> written_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool aborted_ = false;
  std::atomic<int64_t> end_{-1};
  std::optional<Error> error_;
  std::optional<Digests> result_;
  std::thread thread_;
};

// ---- Locks -------------------------------------------------------------------
// The in-process mutex of one partial file, shared by every downloader of
// the same store. Entries of the lock table are never removed: one per URL
// a process downloads, which stays small.
std::mutex& PartialMutex(const PartialFiles& files);

// ---- Progress ----------------------------------------------------------------
// Byte counter of one transfer, shared by chunk workers: reports throttled
// byte events for the transfer's file through the context, and a last one
// with the final status when the transfer ends.
class TransferProgress {
 public:
  TransferProgress(const Context& ctx, std::string label, int64_t offset, int64_t total, std::string description);
  ~TransferProgress();
  void Add(int64_t n);
  void SetTotal(int64_t total);
  void Restart(int64_t offset);
  void SetDescription(std::string description);

 private:
  void emit();
  Context ctx_;
  std::string label_;
  std::atomic<int64_t> offset_;
  std::atomic<int64_t> total_;
  std::atomic<int64_t> written_{0};
  std::mutex description_mu_;
  std::string description_;
  std::unique_ptr<progress::ThrottledProgress> throttle_;
};

}  // namespace zarn::downloader::detail

namespace zarn::downloader {

// What a partial transfer leaves: the completed file, its length, and the
// digests when they were taken while the bytes arrived.
struct PartialResult {
  fs::path path;
  int64_t length = 0;
  std::optional<detail::Digests> digests;
};

// A response picked by the fallback machinery, with the candidate it came
// from.
struct Opened {
  net::Response response;
  std::string url;
};

struct Downloader::Impl {
  explicit Impl(Downloader& d) : dl(d) {}
  Downloader& dl;

  // Settings of the moment.
  const Limits& limits() const { return dl.options_.limits; }
  int workers() const { return dl.workers_.load(); }
  bool parallel() const { return dl.options_.parallel; }
  void logf(std::string_view line) const;  // verbose only; two-space indent
  fs::path partialDir() const { return PartialDir(dl.store_); }

  net::FetchOptions fetchOptions(std::string_view url) const;

  // fetch.cpp
  zarn::Result<Opened> requestWithFallback(const Context& ctx, const std::vector<std::string>& candidates,
                                           net::Method method, const std::string& range = {},
                                           const std::map<std::string, std::string>& headers = {}) const;
  int64_t headLength(const Context& ctx, const std::string& url) const;
  struct RangeProbe {
    bool supported = false;
    int64_t length = 0;
    std::string etag;
    std::string last_modified;
  };
  RangeProbe probeRanges(const Context& ctx, const std::string& url) const;
  int64_t probeContentLength(const Context& ctx, const std::string& task_url) const;

  // transfer.cpp
  // `opened`: a fresh 200 response already in hand (a single-connection
  // download of a large file), written instead of asking again.
  zarn::Result<PartialResult> downloadToPartial(const Context& ctx, const Task& task, std::optional<HashAlgo> second,
                                                std::optional<Opened> opened = std::nullopt);
  struct SingleState {
    std::string source;  // the candidate, with any credentials
    int64_t offset = 0;
    int64_t total = 0;
    detail::Sidecar sidecar;
  };
  zarn::Result<PartialResult> singleTransfer(const Context& ctx, const Task& task, const detail::PartialFiles& files,
                                             SingleState st, std::optional<HashAlgo> second,
                                             net::Response* opened = nullptr);
  // Goes on with a partial left by parallel ranges; fails when it cannot.
  zarn::Result<PartialResult> resumeRanged(const Context& ctx, const Task& task, const detail::PartialFiles& files,
                                           const SingleState& st, int64_t have, bool multi,
                                           std::optional<HashAlgo> second);
  zarn::Result<PartialResult> ftpTransfer(const Context& ctx, const Task& task, const detail::PartialFiles& files,
                                          std::optional<HashAlgo> second);

  // parallel.cpp
  zarn::Result<PartialResult> parallelTransfer(const Context& ctx, const Task& task,
                                               const detail::PartialFiles& files, const std::string& url,
                                               int64_t offset, int64_t total, const RangeProbe& validators,
                                               std::optional<HashAlgo> second,
                                               const std::vector<detail::ChunkState>* resume = nullptr);

  // ingest.cpp
  // Streams a response body into a spool file beside the store, hashing it,
  // and stores it once verified.
  Status ingestResponse(const Context& ctx, net::Response& resp, int64_t length, std::optional<HashAlgo> second,
                        Result& res);
  // Verifies a finished partial file and moves it into the store.
  Status ingestPartial(const Context& ctx, const PartialResult& partial, const detail::PartialFiles& files,
                       std::optional<HashAlgo> second, Result& res);
  Status verify(const Task& task, const std::string& key, const std::string& second_hex) const;
  Status commit(const fs::path& file, const std::string& key, bool zip) const;
  void saveAlias(const Task& task, const std::string& key) const;
  std::optional<std::string> aliasKey(const Task& task) const;
  void attachZipIndex(Result& res) const;
};

}  // namespace zarn::downloader
