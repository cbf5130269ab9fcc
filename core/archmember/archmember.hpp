#pragma once
// Archive member indexes: a sidecar per archive object mapping each member's
// path to the member's store key, so an archive installed once is never
// unpacked again. Also the parallel zip ingest that writes those members
// straight from a stored zip into the store, the member-name rules the
// install layout shares, and the removal of stale sidecars.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/apperr/error.hpp"
#include "core/base/context.hpp"
#include "core/store/store.hpp"

namespace zarn::archmember {

namespace fs = std::filesystem;

using MemberMap = std::map<std::string, std::string>;

// ---- Member names ------------------------------------------------------------
// Trims surrounding white space and turns backslashes into slashes.
std::string NormalizeMember(std::string_view name);
// Empty once trailing separators are removed, or ended in one.
bool IsDirectoryPlaceholderName(std::string_view name);
// A placeholder name, or an empty extension-less entry inside a folder.
bool IsDirectoryPlaceholder(std::string_view name, int64_t size);
// Number of segments of the normalised name without outer slashes.
int Depth(std::string_view name);

// ---- Index files -------------------------------------------------------------
inline constexpr int kIndexFormat = 3;

struct ZipIndex {
  MemberMap Files;
  int64_t TotalBytes = 0;
};

// <store>/.zip-index and <store>/.manifest-hash.
fs::path ZipIndexDir(const fs::path& store_dir);
fs::path ManifestHashDir(const fs::path& store_dir);

// Writes the index atomically; nothing when the key or the map is empty.
Status SaveZipMemberIndex(const fs::path& store_dir, std::string_view archive_key, const MemberMap& files,
                          int64_t total_bytes);
// A valid index (files not empty, every member present in the store). An
// index that reads but names a missing or empty member is deleted.
std::optional<ZipIndex> ResolveZipMemberIndex(const store::Store& store, std::string_view archive_key);
// Total of a readable index, without the validity test; 0 otherwise.
int64_t ZipIndexTotalBytes(const fs::path& store_dir, std::string_view archive_key);
void RemoveZipMemberIndex(const fs::path& store_dir, std::string_view archive_key);

// <store>/.manifest-hash/<algo>_<value>.json for a sha1, sha512 or md5 hash
// of the right length; nothing for SHA-256 (the key is the hash) or for
// anything else, so no outside text becomes part of a file name.
std::optional<fs::path> ManifestHashAliasPath(const fs::path& store_dir, std::string_view algo,
                                              std::string_view value);
// Best effort: records {"cas_hash": key} under the alias path.
void SaveManifestHashAlias(const fs::path& store_dir, std::string_view algo, std::string_view value,
                           std::string_view key);

// ---- Zip ingest --------------------------------------------------------------
// A zip may expand to at most this many times its own size (plus the floor
// below) before its ingest is refused as a zip bomb. Config key
// "zip_max_expansion_ratio".
inline constexpr double kDefaultMaxExpansionRatio = 200.0;
// Small archives may always expand this far.
inline constexpr int64_t kExpansionFloor = 256LL * 1024 * 1024;

struct IngestOptions {
  int workers = 4;  // raised to the processor count, at most 8
  bool verbose = false;
  double max_expansion_ratio = kDefaultMaxExpansionRatio;  // <= 0: no limit
  int64_t expansion_floor = kExpansionFloor;
};

// Ingests every member of the stored zip object `archive_key`; the hash
// algorithm and value only name the manifest-hash alias written at the end.
Result<MemberMap> IngestZipFromStore(const Context& ctx, const store::Store& store, std::string_view archive_key,
                                     std::string_view hash_algo, std::string_view hash_value,
                                     const IngestOptions& options = {});
// The same for a zip file outside the store whose SHA-256 is `archive_key`;
// the file is moved into the store (rename, else copy) when the object is
// missing at the end.
Result<MemberMap> IngestZipFile(const Context& ctx, const store::Store& store, const fs::path& archive_path,
                                std::string_view archive_key, std::string_view hash_algo, std::string_view hash_value,
                                const IngestOptions& options = {});

// ---- Stale sidecars ------------------------------------------------------------
struct ClearStats {
  int64_t Files = 0;
  int64_t Bytes = 0;
};
// What a sweep removed before it failed; attached to its error.
struct ClearedBeforeError : ErrorDetail {
  explicit ClearedBeforeError(ClearStats s) : Stats(s) {}
  ClearStats Stats;
};
// Removes leftover temporary files and indexes or aliases that point at
// objects no longer in the store. An error of the alias pass carries the
// index pass's totals (ClearedBeforeError).
Result<ClearStats> ClearStaleSidecarIndexes(const store::Store& store);

}  // namespace zarn::archmember
