// Desktop entries for installed packages. Labels, targets, icons and
// arguments come from manifests: labels are checked as file names, targets
// and icons stay inside the version directory, and arguments are quoted so a
// launcher passes them on literally.

#include "core/shortcut/shortcut.hpp"

#include <system_error>

#include "core/base/strings.hpp"
#include "core/platform/platform.hpp"
#include "core/safepath/safepath.hpp"

namespace zarn::shortcut {
namespace {

constexpr std::string_view kFolderName = "Zarn Apps";
#ifdef _WIN32
constexpr std::string_view kSuffix = ".lnk";
#else
constexpr std::string_view kSuffix = ".desktop";
#endif

// The label's parts: sub-folders, then the shortcut's own name.
Result<std::vector<std::string>> labelParts(std::string_view label) {
  // Labels may use either slash: "Games\Foo" and "Games/Foo" both give the parts Games and Foo.
  // Converting first also lets the check below catch a leading backslash.
  std::string clean = ReplaceAll(std::string(label), "\\", "/");
  if (clean.starts_with("/")) {
    return Fail(Error::WrapText("unsafe path: shortcut label " + Quote(label) + " is absolute",
                                Error(std::string(safepath::kUnsafePath), ErrorKind::UnsafePath)));
  }
  auto parts = Split(clean, '/');
  for (const auto& p : parts) {
    if (auto st = safepath::ValidateSegment("shortcut label", p); !st) return Fail(st.error());
  }
  return parts;
}

// A desktop entry's string value: backslashes and line breaks escaped.
std::string escapeValue(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Tab, line feed and carriage return pass because escapeValue can write them. Reading the bytes as
// unsigned matters: as a signed char, the UTF-8 byte C3 would be -61 and count as below 0x20.
bool hasControl(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) return true;
  }
  return false;
}

// A manifest path inside the version directory; an absolute one is the
// caller's own join and is taken as given.
Result<fs::path> inVersionDir(const fs::path& version_dir, const fs::path& p) {
  if (p.is_absolute()) return p;
  return safepath::JoinUnderBase(version_dir, p.generic_string());
}

}  // namespace

// Follows the Windows rules for backslashes and quotes. Before a quote, 2n backslashes give n and
// the quote opens or closes a section, while 2n+1 give n and a literal quote. Elsewhere they stay
// as they are, so C:\a\b is unchanged. A pair of quotes on its own yields an empty argument.
std::vector<std::string> SplitWindowsArgs(std::string_view args) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < args.size()) {
    while (i < args.size() && (args[i] == ' ' || args[i] == '\t')) ++i;
    if (i == args.size()) break;
    std::string arg;
    bool inQuotes = false;
    for (; i < args.size(); ++i) {
      char c = args[i];
      if (!inQuotes && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        size_t n = 0;
        while (i < args.size() && args[i] == '\\') ++n, ++i;
        if (i < args.size() && args[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg += '"';
            continue;
          }
          --i;  // the quote is handled as a quote by the next round
        } else {
          arg.append(n, '\\');
          // The inner loop stopped on the first character after the backslashes. Stepping back
          // lets the outer ++i land on it again, so it is not skipped.
          --i;
        }
        continue;
      }
      if (c == '"') {
        // Inside quotes a doubled quote stands for one literal quote and the section stays open:
        // "a""b" is read as a"b.
        if (inQuotes && i + 1 < args.size() && args[i + 1] == '"') {
          arg += '"';
          ++i;
        } else {
          inQuotes = !inQuotes;
        }
        continue;
      }
      arg += c;
    }
    out.push_back(std::move(arg));
  }
  return out;
}

// Two layers of escaping, undone by the launcher in reverse order. The argument a$b first becomes
// "a\$b", then escapeValue doubles the backslash to give "a\\$b". A percent sign is doubled
// because a single one starts a field code, so 100% becomes 100%%.
std::string DesktopExec(const std::vector<std::string>& argv) {
  std::string exec;
  for (const auto& arg : argv) {
    if (!exec.empty()) exec += ' ';
    exec += '"';
    for (char c : arg) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') exec += '\\';
      exec += c;
      if (c == '%') exec += '%';
    }
    exec += '"';
  }
  return escapeValue(exec);
}

#ifdef _WIN32

Result<fs::path> ShortcutsFolder() { return Fail("start menu shortcuts: not supported on this platform yet"); }

Status CreateStartMenuShortcut(const fs::path&, const fs::path&, const fs::path&, std::string_view label,
                               std::string_view, const fs::path&) {
  if (label.empty()) return {};
  return Fail("start menu shortcuts: not supported on this platform yet");
}

#else

Result<fs::path> ShortcutsFolder() {
  fs::path data;
  // Relative values are invalid by the base-directory rules and ignored.
  if (auto xdg = platform::GetEnv("XDG_DATA_HOME"); xdg && platform::PathFromUtf8(*xdg).is_absolute()) {
    data = *xdg;
  } else {
    auto home = platform::HomeDir();
    if (!home) return FailWrap("resolve shortcuts folder", home.error());
    data = *home / ".local" / "share";
  }
  return data / "applications" / std::string(kFolderName);
}

Status CreateStartMenuShortcut(const fs::path& folder, const fs::path& version_dir, const fs::path& target,
                               std::string_view label, std::string_view args, const fs::path& icon) {
  if (label.empty()) return {};
  auto fail = [&](const Error& e) { return FailWrap("create shortcut " + std::string(label), e); };
  auto file = ShortcutPath(folder, label);
  if (!file) return fail(file.error());
  auto exe = inVersionDir(version_dir, target);
  if (!exe) return fail(exe.error());
  std::vector<std::string> argv = {exe->string()};
  // Placeholders are filled in before splitting, so quotes in the manifest also cover the inserted
  // path. With /v/1 as version directory, "$dir/my data" in quotes becomes the single argument
  // /v/1/my data.
  std::string expanded = ReplaceAll(std::string(args), "$original_dir", version_dir.string());
  expanded = ReplaceAll(std::move(expanded), "$dir", version_dir.string());
  for (auto& a : SplitWindowsArgs(expanded)) argv.push_back(std::move(a));
  for (const auto& a : argv) {
    if (hasControl(a)) return fail(Error("argument " + Quote(a) + " contains a control character"));
  }
  std::string entry = "[Desktop Entry]\nType=Application\nVersion=1.0\n";
  // The suffix was appended to the label's last part, so stem() takes off just that: the label
  // "Tools/Foo 1.2" gives the name Foo 1.2.
  entry += "Name=" + escapeValue(file->stem().string()) + "\n";
  entry += "Exec=" + DesktopExec(argv) + "\n";
  entry += "Path=" + escapeValue(exe->parent_path().string()) + "\n";
  // The icon is optional, but a path that leaves the version directory still fails the call. One
  // that is merely missing or not a regular file drops the Icon line.
  if (!icon.empty()) {
    auto ico = inVersionDir(version_dir, icon);
    if (!ico) return fail(ico.error());
    if (std::error_code ec; fs::is_regular_file(*ico, ec) && !hasControl(ico->string())) {
      entry += "Icon=" + escapeValue(ico->string()) + "\n";
    }
  }
  // First change on disk. Label, target, arguments and icon have been checked by now, so a refused
  // shortcut leaves neither a folder nor an entry behind.
  std::error_code ec;
  fs::create_directories(file->parent_path(), ec);
  if (ec) return FailWrap("create shortcut dir", Error::FromErrno(file->parent_path().string(), ec.value()));
  if (auto st = platform::AtomicWriteFile(*file, entry, fs::perms(0644)); !st) return fail(st.error());
  return {};
}

#endif

// Creating and removing both get their file from here, which keeps them on the same path for the
// same label. The suffix is added to the last part as text, so a dot in the name is kept.
Result<fs::path> ShortcutPath(const fs::path& folder, std::string_view label) {
  auto parts = labelParts(label);
  if (!parts) return Fail(parts.error());
  fs::path p = folder;
  for (size_t i = 0; i + 1 < parts->size(); ++i) p /= (*parts)[i];
  return p / (parts->back() + std::string(kSuffix));
}

// An empty label means the package has no shortcut and succeeds, as it does on creation. Only the
// entry itself is deleted, and sub-folders made for the label stay.
Status RemoveStartMenuShortcut(const fs::path& folder, std::string_view label) {
  if (label.empty()) return {};
  auto file = ShortcutPath(folder, label);
  if (!file) return FailWrap("remove shortcut " + std::string(label), file.error());
  if (auto st = platform::RemoveFile(*file); !st) return FailWrap("remove shortcut " + std::string(label), st.error());
  return {};
}

}  // namespace zarn::shortcut
