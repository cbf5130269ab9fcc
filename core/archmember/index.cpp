// Member names, index files, manifest-hash aliases and stale-sidecar removal.

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/archmember/archmember.hpp"
#include "core/base/json.hpp"
#include "core/base/strings.hpp"
#include "core/platform/platform.hpp"

namespace zarn::archmember {

namespace {

// Returns a view into the caller's characters, so the result must not outlive them. An all-blank
// name gives an empty view.
std::string_view trimBlank(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// An invalid key gives nullopt, and the callers differ in what they make of it: saving reports an
// error, while lookup, size and removal act as if there were no index.
std::optional<fs::path> indexPath(const fs::path& store_dir, std::string_view key) {
  // A key only becomes part of a path when it is one.
  if (!store::ValidKey(key)) return std::nullopt;
  return ZipIndexDir(store_dir) / (std::string(key) + ".json");
}

// nullopt means the file could not be read or is not a JSON object. An object without "files"
// still loads, with an empty `Files`, so callers that need members test for that separately.
std::optional<ZipIndex> load(const fs::path& path) {
  auto text = platform::ReadFile(path);
  if (!text) return std::nullopt;
  // A plain (sorted) document: inserting thousands of keys into the
  // order-keeping one costs a scan of all earlier keys each.
  auto json = nlohmann::json::parse(*text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  auto* doc = &json;
  ZipIndex out;
  if (auto it = doc->find("files"); it != doc->end() && it->is_object()) {
    // A key that is not a string is kept as an empty one. `allPresent` rejects empty keys, so one
    // bad entry invalidates the whole index instead of quietly losing a member.
    for (const auto& [member, key] : it->items()) out.Files[member] = key.is_string() ? key.get<std::string>() : "";
  }
  // The file is ours, but it sits in the user's folder: a size below zero
  // counts as nothing and the sum saturates instead of overflowing.
  auto size_of = [](const nlohmann::json& v) -> int64_t {
    // An unsigned value above the int64_t range turns negative in the conversion and so also
    // counts as zero.
    return v.is_number_integer() ? std::max<int64_t>(v.get<int64_t>(), 0) : 0;
  };
  if (auto it = doc->find("total_bytes"); it != doc->end()) out.TotalBytes = size_of(*it);
  // Without a usable total the per-member sizes are summed: 5, -3 and 7 give 12, because the
  // negative one counts as nothing.
  if (out.TotalBytes == 0) {
    if (auto it = doc->find("sizes"); it != doc->end() && it->is_object()) {
      for (const auto& [member, size] : it->items()) {
        int64_t n = size_of(size);
        // Compares with the room left before adding. Both numbers are at least zero here, so the
        // subtraction itself cannot overflow.
        out.TotalBytes = n > std::numeric_limits<int64_t>::max() - out.TotalBytes ? std::numeric_limits<int64_t>::max()
                                                                                  : out.TotalBytes + n;
      }
    }
  }
  return out;
}

// An empty map passes, which is why callers check for empty `Files` first.
bool allPresent(const store::Store& store, const MemberMap& files) {
  for (const auto& [member, key] : files) {
    if (key.empty() || !store.Has(key)) return false;
  }
  return true;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// One pass over a sidecar folder: `stale` decides per file name.
template <class Stale>
Result<ClearStats> sweep(const fs::path& dir, Stale&& stale) {
  ClearStats stats;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // A folder that was never created is a normal state and reports zero files removed.
    if (ec == std::errc::no_such_file_or_directory) return stats;
    return Fail(Error::FromErrno("read " + dir.string(), ec.value()));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Fail(Error::FromErrno("read " + dir.string(), ec.value()));
    std::error_code sec;
    auto st = it->symlink_status(sec);
    // The status is that of the entry itself, so a link to a directory is not skipped as a
    // directory but judged by its name.
    if (sec || fs::is_directory(st)) continue;
    std::string name = it->path().filename().string();
    // `stale` runs last and only for names ending in ".json"; the zip index callback relies on
    // that when it cuts off five characters.
    bool remove = endsWith(name, ".tmp") || !endsWith(name, ".json") || stale(it->path(), name);
    if (!remove) continue;
    auto size = fs::is_regular_file(st) ? static_cast<int64_t>(fs::file_size(it->path(), sec)) : 0;
    // On error `file_size` returns the largest unsigned value, which must not reach the byte
    // count.
    if (sec) size = 0;
    if (platform::RemoveFile(it->path())) {
      stats.Files++;
      stats.Bytes += size;
    }
  }
  return stats;
}

}  // namespace

// Only outer blanks and backslashes change: " a\b.txt " becomes "a/b.txt". Leading slashes and
// ".." stay, so the result still needs path validation, which `selectMembers` does next.
std::string NormalizeMember(std::string_view name) {
  std::string out(trimBlank(name));
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

bool IsDirectoryPlaceholderName(std::string_view name) {
  auto t = trimBlank(name);
  if (t.empty()) return true;
  return t.back() == '/' || t.back() == '\\';
}

// Besides names ending in a slash, an empty entry inside a folder counts when its last part has no
// dot: with size 0, "data/empty" is a placeholder, "data/.keep" and a top-level "README" are not.
// `selectMembers` skips placeholders, so such entries never reach the store.
bool IsDirectoryPlaceholder(std::string_view name, int64_t size) {
  if (IsDirectoryPlaceholderName(name)) return true;
  if (size != 0) return false;
  std::string norm = NormalizeMember(name);
  auto slash = norm.rfind('/');
  if (slash == std::string::npos) return false;
  return norm.find('.', slash + 1) == std::string::npos;
}

// Counts path parts after dropping outer slashes: "/a/b/" gives 2. Repeated inner slashes are not
// merged, so "a//b" gives 3.
int Depth(std::string_view name) {
  std::string norm = NormalizeMember(name);
  std::string_view v = norm;
  while (!v.empty() && v.front() == '/') v.remove_prefix(1);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  if (v.empty()) return 0;
  int n = 1;
  for (char c : v) n += c == '/';
  return n;
}

fs::path ZipIndexDir(const fs::path& store_dir) { return store_dir / ".zip-index"; }
fs::path ManifestHashDir(const fs::path& store_dir) { return store_dir / ".manifest-hash"; }

Status SaveZipMemberIndex(const fs::path& store_dir, std::string_view archive_key, const MemberMap& files,
                          int64_t total_bytes) {
  // Having nothing to record is a success and leaves an existing index file untouched.
  if (archive_key.empty() || files.empty()) return {};
  auto path = indexPath(store_dir, archive_key);
  if (!path) {
    return Fail(fmt::format("invalid archive key {:?}", std::string(archive_key.substr(0, 80))),
                ErrorKind::InvalidArgument);
  }
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return FailWrap("create zip index dir", Error::FromErrno(path->parent_path().string(), ec.value()));
  Json doc = Json::object();
  doc["format"] = kIndexFormat;
  // The map's keys are unique and sorted: append them as they come (the
  // order-keeping object would search all earlier keys on every insert).
  Json members = Json::object();
  auto& entries = members.get_ref<Json::object_t&>();
  entries.reserve(files.size());
  for (const auto& [member, key] : files) entries.Container::emplace_back(member, key);
  doc["files"] = std::move(members);
  SetIfNotEmpty(doc, "total_bytes", total_bytes);
  return platform::AtomicWriteFile(*path, DumpJson(doc) + "\n", fs::perms(0644));
}

// An index is used only when every member it lists is still in the store, so one missing object
// makes the whole archive a miss.
std::optional<ZipIndex> ResolveZipMemberIndex(const store::Store& store, std::string_view archive_key) {
  auto path = indexPath(store.Path(), archive_key);
  if (!path) return std::nullopt;
  auto loaded = load(*path);
  if (!loaded || loaded->Files.empty()) return std::nullopt;
  if (!allPresent(store, loaded->Files)) {
    (void)platform::RemoveFile(*path);  // a member is gone: the index can only mislead
    return std::nullopt;
  }
  return loaded;
}

// Does not check that the members still exist. Zero also stands for an invalid key or an
// unreadable index.
int64_t ZipIndexTotalBytes(const fs::path& store_dir, std::string_view archive_key) {
  auto path = indexPath(store_dir, archive_key);
  if (!path) return 0;
  auto loaded = load(*path);
  return loaded ? loaded->TotalBytes : 0;
}

void RemoveZipMemberIndex(const fs::path& store_dir, std::string_view archive_key) {
  if (auto path = indexPath(store_dir, archive_key)) (void)platform::RemoveFile(*path);
}

// Trimming and lowercasing make differently written forms of one digest share a file.
std::optional<fs::path> ManifestHashAliasPath(const fs::path& store_dir, std::string_view algo,
                                              std::string_view value) {
  std::string a = ToLower(Trim(algo));
  std::string v = ToLower(Trim(value));
  // The length must fit the algorithm, such as 40 digits for sha1; an algorithm not listed gets 0
  // and is refused. With the hex check below, no separator can enter the file name.
  size_t want = a == "sha1" ? 40 : a == "sha512" ? 128 : a == "md5" ? 32 : 0;
  if (want == 0 || v.size() != want) return std::nullopt;
  for (char c : v) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return ManifestHashDir(store_dir) / (a + "_" + v + ".json");
}

void SaveManifestHashAlias(const fs::path& store_dir, std::string_view algo, std::string_view value,
                           std::string_view key) {
  auto path = ManifestHashAliasPath(store_dir, algo, value);
  if (!path || !store::ValidKey(key)) return;
  std::error_code ec;
  // The error code goes unread because a missing folder only makes the write below fail, and that
  // is ignored too.
  fs::create_directories(path->parent_path(), ec);
  Json doc = Json::object();
  doc["cas_hash"] = std::string(key);
  // Best effort: without the alias the next run downloads again.
  (void)platform::AtomicWriteFile(*path, DumpJson(doc) + "\n", fs::perms(0644));
}

Result<ClearStats> ClearStaleSidecarIndexes(const store::Store& store) {
  auto first = sweep(ZipIndexDir(store.Path()), [&](const fs::path& path, const std::string& name) {
    // Cuts off ".json" to get the archive key; a file named just ".json" leaves an empty key and
    // is stale.
    std::string key = name.substr(0, name.size() - 5);
    if (key.empty() || !store.Has(key)) return true;
    auto loaded = load(path);
    // Stricter than `ResolveZipMemberIndex`, which leaves an unparsable or empty index on disk:
    // here those are removed as well.
    return !loaded || loaded->Files.empty() || !allPresent(store, loaded->Files);
  });
  if (!first) return first;
  auto second = sweep(ManifestHashDir(store.Path()), [&](const fs::path& path, const std::string&) {
    // An alias is kept only if it can be read and names an object still in the store.
    auto text = platform::ReadFile(path);
    if (!text) return true;
    auto json = ParseJson(*text);
    if (!json || !json->is_object()) return true;
    std::string key = JsonString(*json, "cas_hash");
    return key.empty() || !store.Has(key);
  });
  if (!second) {
    // The first pass has already deleted files, so its counts travel with the error instead of
    // being lost.
    return Fail(Error(second.error()).WithDetail(std::make_shared<ClearedBeforeError>(*first)));
  }
  return ClearStats{first->Files + second->Files, first->Bytes + second->Bytes};
}

}  // namespace zarn::archmember
