// Accessors over the flexible values: top-level and block precedence.

#include <algorithm>

#include "core/base/strings.hpp"
#include "core/manifest/internal.hpp"
#include "core/manifest/manifest.hpp"

namespace zarn::manifest {
namespace detail {

// The result points into obj and lives only as long as it. Null or a non-object gives null, so
// lookups can be nested without checks in between.
const Json* Member(const Json* obj, std::string_view key) {
  if (!obj || !obj->is_object()) return nullptr;
  auto it = obj->find(key);
  return it == obj->end() ? nullptr : &*it;
}

// Blank strings and elements that are not strings are dropped, so positions are not kept: ["",
// "x"] becomes {"x"}. Values that must line up with the URLs go through positional instead.
std::vector<std::string> StringList(const Json* value) {
  std::vector<std::string> out;
  if (!value) return out;
  if (value->is_string()) {
    if (!value->get_ref<const std::string&>().empty()) out.push_back(value->get<std::string>());
    return out;
  }
  if (!value->is_array()) return out;
  for (const auto& el : *value) {
    if (el.is_string() && !el.get_ref<const std::string&>().empty()) out.push_back(el.get<std::string>());
  }
  return out;
}

std::string StringMember(const Json* obj, std::string_view key) {
  const Json* v = Member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// The names are those Go prints for decoded JSON values, where every number is a float64. The
// default branch therefore covers signed, unsigned and floating numbers alike.
std::string TypeName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "<nil>";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "[]interface {}";
    case Json::value_t::object: return "map[string]interface {}";
    default: return "float64";
  }
}

}  // namespace detail

namespace {

using detail::Member;
using detail::StringList;

// The top-level list when it has entries, else the block's.
std::vector<std::string> topFirst(const Json& top, const Json* block, std::string_view key) {
  // One list replaces the other whole; they are not merged. A top level such as ["", 3] filters
  // down to nothing and so gives way to the block.
  auto list = StringList(top);
  return list.empty() ? StringList(Member(block, key)) : list;
}

// The block's list when it has entries, else the top-level one.
std::vector<std::string> blockFirst(const Json* block, std::string_view key, const Json& top) {
  auto list = StringList(Member(block, key));
  return list.empty() ? StringList(top) : list;
}

std::string first(const std::vector<std::string>& list) { return list.empty() ? std::string() : list.front(); }

// A string or an array read position by position: the value for URL i is
// element i ("" for null or another shape), a single text the first URL's.
std::vector<std::string> positional(const Json* value) {
  // Unlike StringList this keeps blanks as placeholders: [null, "p"] becomes {"", "p"}, so "p"
  // still belongs to the second URL.
  std::vector<std::string> out;
  if (!value) return out;
  if (value->is_string()) out.push_back(value->get<std::string>());
  if (value->is_array()) {
    for (const auto& el : *value) out.push_back(el.is_string() ? el.get<std::string>() : std::string());
  }
  return out;
}

// The top-level per-URL value when any entry is set, else the block's.
std::vector<std::string> perURLValue(const Json& top, const Json* block, std::string_view key) {
  // A list of blanks alone counts as unset, so ["", ""] yields to the block. One set entry is
  // enough to keep the whole top-level list, blanks included, and the block then fills none of the
  // gaps.
  auto list = positional(&top);
  bool set = std::any_of(list.begin(), list.end(), [](const std::string& s) { return !s.empty(); });
  return set ? list : positional(Member(block, key));
}

std::map<std::string, std::string> mergeEnv(const std::map<std::string, std::string>& top, const Json* block,
                                            std::string_view key) {
  // Block values are laid over a copy of the top-level ones. A value that is not a string is
  // skipped and leaves the top-level entry standing, while an empty string does overwrite it.
  std::map<std::string, std::string> out = top;
  const Json* vars = Member(block, key);
  if (vars && vars->is_object()) {
    for (const auto& [name, value] : vars->items()) {
      if (value.is_string()) out[name] = value.get<std::string>();
    }
  }
  return out;
}

// A missing block or record passes through the nested lookups as null and ends as an empty list.
std::vector<std::string> scriptOf(const Json* block, std::string_view record) {
  return StringList(Member(Member(block, record), "script"));
}

}  // namespace

std::string Manifest::GetURL() const { return first(GetURLs()); }
std::string Manifest::GetHash() const { return first(GetHashes()); }

std::vector<std::string> Manifest::GetURLsForInstall(std::string_view arch) const {
  // A top-level URL wins even when arch names a block with its own download; the block is read
  // only when the top level has none.
  return topFirst(URL, InstallBlock(arch), "url");
}

std::vector<std::string> Manifest::GetHashesForInstall(std::string_view arch) const {
  return topFirst(Hash, InstallBlock(arch), "hash");
}

std::string Manifest::GetExtractDirForInstall(std::string_view arch) const {
  // This is the first URL's folder, not the first set one: ["", "plugins"] gives "".
  return first(perURLValue(ExtractDir, InstallBlock(arch), "extract_dir"));
}

std::string Manifest::GetExtractToForInstall(std::string_view arch) const {
  return first(perURLValue(ExtractTo, InstallBlock(arch), "extract_to"));
}

std::vector<std::string> Manifest::GetExtractDirsForInstall(std::string_view arch) const {
  auto list = perURLValue(ExtractDir, InstallBlock(arch), "extract_dir");
  // One entry per URL: short lists are padded with "" and extra entries cut. With two URLs,
  // "a-1.0" becomes {"a-1.0", ""}, and a three-entry list loses its last.
  list.resize(GetURLsForInstall(arch).size());
  return list;
}

std::vector<std::string> Manifest::GetExtractTosForInstall(std::string_view arch) const {
  auto list = perURLValue(ExtractTo, InstallBlock(arch), "extract_to");
  list.resize(GetURLsForInstall(arch).size());
  return list;
}

std::vector<std::string> Manifest::DependsPreList() const {
  // The empty architecture selects the host's own block, since dependencies are not asked for per
  // architecture. A block list that filters down to nothing leaves the top-level list in force.
  auto list = StringList(Member(InstallBlock({}), "depends_pre"));
  return list.empty() ? DependsPre : list;
}

std::vector<std::string> Manifest::DependsPostList() const {
  auto list = StringList(Member(InstallBlock({}), "depends_post"));
  return list.empty() ? DependsPost : list;
}

std::map<std::string, std::string> Manifest::EnvVarsForInstall(std::string_view arch) const {
  return mergeEnv(Env, InstallBlock(arch), "env");
}

std::map<std::string, std::string> Manifest::EnvSetForInstall(std::string_view arch) const {
  return mergeEnv(EnvSet, InstallBlock(arch), "env_set");
}

std::vector<std::string> Manifest::EnvAddPathsForInstall(std::string_view arch) const {
  return topFirst(EnvAddPath, InstallBlock(arch), "env_add_path");
}

std::vector<std::string> Manifest::PreInstallHooksForInstall(std::string_view arch) const {
  // Hooks reverse the order used for downloads: a block's lines replace the top-level ones
  // entirely, and a blank block value does not silence them.
  return blockFirst(InstallBlock(arch), "pre_install", PreInstall);
}

std::vector<std::string> Manifest::PostInstallHooksForInstall(std::string_view arch) const {
  return blockFirst(InstallBlock(arch), "post_install", PostInstall);
}

std::vector<std::string> Manifest::PreUninstallHooksForInstall(std::string_view arch) const {
  return blockFirst(InstallBlock(arch), "pre_uninstall", PreUninstall);
}

std::vector<std::string> Manifest::PostUninstallHooksForInstall(std::string_view arch) const {
  return blockFirst(InstallBlock(arch), "post_uninstall", PostUninstall);
}

std::vector<std::string> Manifest::InstallerScriptHooksForInstall(std::string_view arch) const {
  // The top level comes first here, unlike the uninstaller script below. A script given as an
  // object yields no lines, because StringList reads only text and arrays, so the block is then
  // tried.
  auto lines = StringList(Installer.Script);
  return lines.empty() ? scriptOf(InstallBlock(arch), "installer") : lines;
}

std::vector<std::string> Manifest::UninstallerScriptHooksForInstall(std::string_view arch) const {
  // The block's script wins, and the top-level one serves architectures whose block has none.
  auto lines = scriptOf(InstallBlock(arch), "uninstaller");
  return lines.empty() ? StringList(Uninstaller.Script) : lines;
}

bool Manifest::HasInstallerScriptForInstall(std::string_view arch) const {
  return !InstallerScriptHooksForInstall(arch).empty();
}

std::vector<std::string> Manifest::GetNotes() const { return StringList(Notes); }

std::string Manifest::GetLicense() const {
  // A text license is returned as it stands, even when empty. Otherwise the identifier of an
  // object is used, and other shapes give "".
  if (License.is_string()) return License.get<std::string>();
  return detail::StringMember(&License, "identifier");
}

bool Manifest::IsDeprecatedMarked() const {
  // Only null and blank text count as unmarked. Any other shape marks the manifest, including
  // false, 0 and an empty object.
  if (Deprecated.is_null()) return false;
  if (Deprecated.is_string()) return !TrimView(Deprecated.get_ref<const std::string&>()).empty();
  return true;
}

}  // namespace zarn::manifest
