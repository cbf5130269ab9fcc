#pragma once
// Objects kept in a clone's packs, read without starting git. Private to the
// git module.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/apperr/error.hpp"

namespace zarn::git::detail {

namespace fs = std::filesystem;

enum class ObjectType { Commit = 1, Tree = 2, Blob = 3, Tag = 4 };

struct PackedObject {
  ObjectType type = ObjectType::Commit;
  std::string data;  // the content, without git's "<type> <size>\0" header
};

// Objects larger than this are refused rather than inflated.
inline constexpr size_t kMaxPackedObject = size_t{16} << 20;

// The object named `id` (40 or 64 hex digits) from the packs in
// `objects_dir`/pack: found through the version 2 pack indexes, inflated,
// with delta chains applied. NotExist when no pack holds it; any damage to
// an index or pack is an error, never a crash or an outsized allocation.
Result<PackedObject> ReadPackedObject(const fs::path& objects_dir, std::string_view id);

}  // namespace zarn::git::detail
