// Bin, shortcut, persist and suggestion entries.

#include <array>

#include "core/base/strings.hpp"
#include "core/manifest/internal.hpp"
#include "core/manifest/manifest.hpp"

namespace zarn::manifest {
namespace {

using detail::Member;

// Gives an empty string for an index past the end or an element of another type, so callers can
// read optional trailing elements without checking the length.
std::string stringAt(const Json& arr, size_t i) {
  return i < arr.size() && arr[i].is_string() ? arr[i].get<std::string>() : std::string();
}

// "path", "[path,alias]" or "[path,alias,args]"; "" when there is no path.
std::string binText(const std::string& path, const std::string& alias, const std::string& args) {
  if (path.empty()) return {};
  // The alias slot is kept even when empty, so the arguments stay third: path a.exe with arguments
  // -x and no alias gives "[a.exe,,-x]".
  if (!args.empty()) return "[" + path + "," + alias + "," + args + "]";
  if (!alias.empty()) return "[" + path + "," + alias + "]";
  return path;
}

// Brings the three spellings of a bin element to one text form. In an object, name wins over file
// and shim over alias, and no arguments are read. Unusable elements give an empty text, which
// binEntries drops.
std::string binElement(const Json& el) {
  if (el.is_string()) return el.get<std::string>();
  if (el.is_array() && !el.empty() && el[0].is_string()) {
    return binText(el[0].get<std::string>(), stringAt(el, 1), stringAt(el, 2));
  }
  if (el.is_object()) {
    std::string path = detail::StringMember(&el, "name");
    if (path.empty()) path = detail::StringMember(&el, "file");
    std::string alias = detail::StringMember(&el, "shim");
    if (alias.empty()) alias = detail::StringMember(&el, "alias");
    return binText(path, alias, {});
  }
  return {};
}

// A flat array lists separate programs: ["a.exe", "b"] gives two entries. Only a nested array
// carries an alias, so [["a.exe", "b"]] gives the single entry "[a.exe,b]". A null pointer gives
// an empty list.
std::vector<std::string> binEntries(const Json* bin) {
  std::vector<std::string> out;
  if (!bin) return out;
  if (bin->is_string()) {
    if (!bin->get_ref<const std::string&>().empty()) out.push_back(bin->get<std::string>());
    return out;
  }
  if (!bin->is_array()) return out;
  for (const auto& el : *bin) {
    if (auto text = binElement(el); !text.empty()) out.push_back(std::move(text));
  }
  return out;
}

std::vector<ShortcutEntry> shortcutEntries(const Json* shortcuts) {
  std::vector<ShortcutEntry> out;
  if (!shortcuts || !shortcuts->is_array()) return out;
  for (const auto& el : *shortcuts) {
    if (!el.is_array() || el.size() < 2) continue;
    // The first two texts are trimmed before the check below, so a target made of blanks is
    // dropped. The two optional ones are kept as written.
    ShortcutEntry entry{Trim(stringAt(el, 0)), Trim(stringAt(el, 1)), stringAt(el, 2), stringAt(el, 3)};
    if (entry.Target.empty()) continue;
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<PersistEntry> persistEntries(const Json& persist) {
  std::vector<PersistEntry> out;
  // Without a second name both sides are the same: "data" and ["data"] give data for both, while
  // ["conf", "cfg"] installs as conf and is stored as cfg.
  auto add = [&out](std::string install, std::string data) {
    if (install.empty()) return;
    if (data.empty()) data = install;
    out.push_back({std::move(install), std::move(data)});
  };
  if (persist.is_string()) {
    add(persist.get<std::string>(), {});
    return out;
  }
  if (!persist.is_array()) return out;
  for (const auto& el : persist) {
    if (el.is_string()) {
      add(el.get<std::string>(), {});
    } else if (el.is_array()) {
      add(stringAt(el, 0), stringAt(el, 1));
    }
  }
  return out;
}

// Used with FirstBlockWith. It tests the parsed entries and not the key, so a block with an empty
// bin array does not count.
bool hasBin(const Json& block) { return !binEntries(Member(block, "bin")).empty(); }
bool hasShortcuts(const Json& block) { return !shortcutEntries(Member(block, "shortcuts")).empty(); }

}  // namespace

// The first source that yields entries wins and lists are not merged: top level, then the
// installer script object, then the architecture block.
std::vector<std::string> Manifest::BinariesForInstall(std::string_view arch) const {
  if (auto top = binEntries(&Bin); !top.empty()) return top;
  if (Installer.Script.is_object()) {
    if (auto fromScript = binEntries(Member(Installer.Script, "bin")); !fromScript.empty()) return fromScript;
  }
  return binEntries(Member(InstallBlock(arch), "bin"));
}

std::vector<std::string> Manifest::LaunchBinaries() const {
  if (auto bins = Binaries(); !bins.empty()) return bins;
  return binEntries(Member(detail::FirstBlockWith(*this, hasBin), "bin"));
}

// Here the architecture block comes before the top level, the reverse of BinariesForInstall.
std::vector<ShortcutEntry> Manifest::ShortcutEntriesForInstall(std::string_view arch) const {
  if (auto block = shortcutEntries(Member(InstallBlock(arch), "shortcuts")); !block.empty()) return block;
  return shortcutEntries(&Shortcuts);
}

// Launching prefers the top level, then the block InstallBlock gives for an empty name, and last a
// block that has shortcuts at all.
std::vector<ShortcutEntry> Manifest::LaunchShortcuts() const {
  if (auto top = shortcutEntries(&Shortcuts); !top.empty()) return top;
  if (auto selected = shortcutEntries(Member(InstallBlock({}), "shortcuts")); !selected.empty()) return selected;
  return shortcutEntries(Member(detail::FirstBlockWith(*this, hasShortcuts), "shortcuts"));
}

bool Manifest::HasLaunchDefinitions() const { return !LaunchBinaries().empty() || !LaunchShortcuts().empty(); }

std::vector<PersistEntry> Manifest::PersistEntriesForInstall(std::string_view arch) const {
  if (const Json* block = Member(InstallBlock(arch), "persist")) {
    // A persist value that is present but yields no entry does not hide the top-level one.
    if (auto entries = persistEntries(*block); !entries.empty()) return entries;
  }
  return persistEntries(Persist);
}

bool PersistEntry::LooksLikeFile() const {
  // The array size is spelled out, so adding an extension means raising it. Entries need the dot
  // and lower case, because the name is compared in that form.
  static constexpr std::array<std::string_view, 25> kFileExtensions = {
      ".bat",  ".cfg",        ".cmd", ".conf", ".config", ".css",    ".dat",     ".db",  ".htm",
      ".html", ".ini",        ".js",  ".json", ".log",    ".properties", ".ps1", ".reg", ".sqlite",
      ".sqlite3", ".toml",    ".txt", ".vnc",  ".xml",    ".yaml",   ".yml"};
  std::string name = InstallName();
  size_t slash = name.find_last_of("/\\");
  // Folders are cut off first so that their dots do not count: "v1.2/config" has no extension,
  // while "data/Settings.INI" matches as ".ini".
  std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = ToLower(std::string_view(base).substr(dot));
  for (auto known : kFileExtensions) {
    if (ext == known) return true;
  }
  return false;
}

// Elements that are not strings, or are blank after trimming, are skipped without an error.
std::vector<ManifestSuggestion> Manifest::Suggestions() const {
  std::vector<ManifestSuggestion> out;
  if (!Suggest.is_object()) return out;
  for (const auto& [label, ref] : Suggest.items()) {
    if (!ref.is_string()) continue;
    std::string trimmed = Trim(ref.get_ref<const std::string&>());
    if (!trimmed.empty()) out.push_back({label, std::move(trimmed)});
  }
  return out;
}

}  // namespace zarn::manifest
