// Member indexes of zip archives: <store>/.zip-index/<archive key>.json maps
// each member path to the member's store key. The ingest that writes them
// from a stored archive is separate; the downloader reads them to hand an
// already indexed archive's members to the installer.

#include <fmt/format.h>

#include "core/base/json.hpp"
#include "core/downloader/downloader.hpp"
#include "core/platform/platform.hpp"

namespace zarn::downloader {

namespace {

constexpr int kIndexFormat = 3;

struct Loaded {
  std::map<std::string, std::string> files;
  int64_t total = 0;
};

// The index file of a valid key, or nothing: a key never becomes part of a
// path unless it is one.
std::optional<fs::path> indexPath(const fs::path& store_dir, std::string_view key) {
  if (!store::ValidKey(key)) return std::nullopt;
  return store_dir / ".zip-index" / (std::string(key) + ".json");
}

std::optional<Loaded> load(const fs::path& path) {
  auto text = platform::ReadFile(path);
  if (!text) return std::nullopt;
  auto json = ParseJson(*text);
  if (!json || !json->is_object()) return std::nullopt;
  Loaded out;
  if (auto it = json->find("files"); it != json->end() && it->is_object()) {
    for (const auto& [member, key] : it->items()) out.files[member] = key.is_string() ? key.get<std::string>() : "";
  }
  if (auto it = json->find("total_bytes"); it != json->end() && it->is_number_integer()) {
    out.total = it->get<int64_t>();
  }
  if (out.total == 0) {
    if (auto it = json->find("sizes"); it != json->end() && it->is_object()) {
      for (const auto& [member, size] : it->items()) {
        if (size.is_number_integer()) out.total += size.get<int64_t>();
      }
    }
  }
  return out;
}

}  // namespace

Status SaveZipMemberIndex(const fs::path& store_dir, std::string_view archive_key,
                          const std::map<std::string, std::string>& files, int64_t total_bytes) {
  if (archive_key.empty() || files.empty()) return {};
  auto path = indexPath(store_dir, archive_key);
  if (!path) return Fail(fmt::format("invalid archive key {:?}", std::string(archive_key)), ErrorKind::InvalidArgument);
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return Fail(Error::Wrap("create zip index dir", Error::FromErrno(path->parent_path().string(), ec.value())));
  Json doc = Json::object();
  doc["format"] = kIndexFormat;
  Json members = Json::object();
  for (const auto& [member, key] : files) members[member] = key;
  doc["files"] = std::move(members);
  SetIfNotEmpty(doc, "total_bytes", total_bytes);
  return platform::AtomicWriteFile(*path, DumpJson(doc) + "\n", fs::perms(0644));
}

Status Downloader::SaveZipMemberIndex(std::string_view archive_key, const std::map<std::string, std::string>& files,
                                      int64_t total_bytes) const {
  return downloader::SaveZipMemberIndex(store_.Path(), archive_key, files, total_bytes);
}

std::optional<ZipIndex> Downloader::ResolveZipMemberIndex(std::string_view archive_key) const {
  auto path = indexPath(store_.Path(), archive_key);
  if (!path) return std::nullopt;
  auto loaded = load(*path);
  if (!loaded || loaded->files.empty()) return std::nullopt;
  for (const auto& [member, key] : loaded->files) {
    if (key.empty() || !store_.Has(key)) {
      (void)platform::RemoveFile(*path);  // a member is gone: the index can only mislead
      return std::nullopt;
    }
  }
  return ZipIndex{std::move(loaded->files), loaded->total};
}

int64_t Downloader::ZipIndexTotalBytes(std::string_view archive_key) const {
  auto path = indexPath(store_.Path(), archive_key);
  if (!path) return 0;
  auto loaded = load(*path);
  return loaded ? loaded->total : 0;
}

void Downloader::RemoveZipMemberIndex(std::string_view archive_key) const {
  if (auto path = indexPath(store_.Path(), archive_key)) (void)platform::RemoveFile(*path);
}

}  // namespace zarn::downloader
