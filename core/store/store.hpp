#pragma once
// The content-addressed store: every payload kept once under the SHA-256 of
// its bytes, in 256 shard folders (<store>/<k0k1>/<k2..k63>). Objects appear
// only by rename of a complete, flushed temporary file and are never changed
// afterwards, so any number of tasks may write, link and delete at once.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/apperr/error.hpp"
#include "core/base/context.hpp"
#include "core/platform/platform.hpp"
#include "core/store/lease.hpp"

namespace zarn::store {

namespace fs = std::filesystem;

// Members up to this size are hashed in memory before anything is written.
inline constexpr int64_t kMemberBufferLimit = 2 * 1024 * 1024;
// Streamed objects larger than this reach the disk before they get their
// name, and the name follows: a sync costs a few milliseconds whatever the
// size, which is noise beside a large write but a hundredfold slowdown of an
// ingest of many small files.
inline constexpr int64_t kSyncThreshold = kMemberBufferLimit;
// Temporary files in the store root start with this (a dot-name, so scans
// that skip dot-entries never take them for objects).
inline constexpr std::string_view kTempPrefix = ".tmp-";

// A byte source: fills a prefix of the buffer and returns how many bytes it
// wrote; 0 means the end of the stream.
using Reader = std::function<Result<size_t>(std::span<std::byte>)>;

// Reads from memory the caller keeps alive while the reader is used.
Reader BytesReader(std::string_view data);
// Reads a file from its start; the file stays open while the reader lives.
Result<Reader> FileReader(const fs::path& path);

// A store key: 64 lower-case hexadecimal characters.
bool ValidKey(std::string_view key);
// Lower-cases a hash taken from a manifest so it can be used as a key.
std::string NormalizeKey(std::string_view hash);

// WriteMember's "hashed, not stored: open the member again and pass it to
// Write" outcome. The error carries this detail with the key; test with
// IsReaderRetryRequired (wrapping keeps it reachable).
struct ReaderRetryRequired : ErrorDetail {
  explicit ReaderRetryRequired(std::string k) : key(std::move(k)) {}
  std::string key;
};
inline constexpr std::string_view kReaderRetryRequiredText = "store: reader retry required";
bool IsReaderRetryRequired(const Error& err);
// The key a reader-retry error carries; empty for other errors.
std::string RetryKey(const Error& err);

struct FileIdHash {
  size_t operator()(const platform::FileId& id) const noexcept {
    return std::hash<uint64_t>()(id.index * 0x9e3779b97f4a7c15ULL ^ id.volume);
  }
};
// File identity of store objects to their keys: installed files that are
// hard links of an object are recognised without reading them.
using IdentityMap = std::unordered_map<platform::FileId, std::string, FileIdHash>;
// "%d:%d:%d" of volume, high and low half of the file index.
std::string IdentityText(const platform::FileId& id);

struct ObjectInfo {
  fs::path Path;
  std::string Key;
  int64_t Size = 0;
};

struct ScanResult {
  IdentityMap Identities;
  std::vector<ObjectInfo> Objects;
};
// Called after each top-level store entry is done: entries done, entries in
// all, objects found so far. May be called from several threads at once.
using ScanProgress = std::function<void(int64_t done, int64_t total, int64_t objects)>;

class Store {
 public:
  explicit Store(fs::path root_dir) : root_(std::move(root_dir)) {}

  const fs::path& Path() const { return root_; }
  // Creates the 256 shard folders "00".."ff".
  Status Prereqs() const;

  // The object file of a key, whether or not it exists. Keys that are not
  // 64 lower-case hex characters are refused before they touch a path.
  Result<fs::path> ObjectPath(std::string_view key) const;
  bool Has(std::string_view key) const;

  // Streams into a temporary file while hashing, flushes it (to the disk
  // above kSyncThreshold), then renames it under its key. A failed, cancelled or killed write leaves nothing on
  // Linux (the file has no name until it is complete), elsewhere at most a
  // ".tmp-" file in the store root.
  Result<std::string> Write(const Reader& reader, const Context& ctx = Context::Background()) const;
  // Archive member ingest: members up to kMemberBufferLimit are buffered and
  // hashed first (nothing is written when the object exists and
  // skip_if_present is set); larger ones stream like Write, or with
  // skip_if_present are only hashed, failing with ReaderRetryRequired when
  // the object is missing.
  Result<std::string> WriteMember(const Reader& reader, int64_t size, bool skip_if_present,
                                  const Context& ctx = Context::Background()) const;
  // Bytes already in memory: hashed once, written unless the object exists.
  // `created` tells whether this call made the object.
  Result<std::string> WriteBytes(std::span<const std::byte> data, bool* created = nullptr) const;
  static Result<std::string> HashReader(const Reader& reader, const Context& ctx = Context::Background());
  static Result<std::string> HashForPath(const fs::path& path);

  // Materialises an object at target: hard link, or a copy where links are
  // impossible. Whatever was at target is replaced.
  Status Link(std::string_view key, const fs::path& target) const;
  // Takes an existing file into the store by hard-linking the object to it
  // (a copy where links are impossible); the file itself is left in place.
  Result<std::string> Adopt(const fs::path& path) const;
  // Removes an object; an absent object is success.
  Status Delete(std::string_view key) const;
  // Size of the object file, or fallback when it cannot be stat'ed.
  int64_t PayloadSize(std::string_view key, int64_t fallback) const;

  // Every object (files in 2-character shard folders, or 64-character names
  // in the root); dot-entries are skipped. Entries are scanned in parallel.
  Result<ScanResult> ScanObjects(const ScanProgress& progress = {}) const;

  // The shared side of the install/cleanup lock (see lease.hpp).
  Result<InstallLease> AcquireInstallLease(const Context& ctx = Context::Background()) const;
  // The exclusive side, for deleting objects.
  Result<CleanupLock> AcquireCleanupLock(const Context& ctx = Context::Background()) const;

 private:
  Result<std::string> writeStream(const Reader& reader, const Context& ctx) const;
  // Whether this call created the object.
  Result<bool> putHashed(std::string_view key, std::span<const std::byte> data) const;
  Result<detail::LockHoldPtr> acquireLock(bool exclusive, const Context& ctx) const;

  fs::path root_;
};

// Creates the store folder and its parents.
Result<Store> NewStore(const fs::path& dir);

}  // namespace zarn::store
