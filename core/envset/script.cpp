// env.sh: the store as POSIX shell text a profile can source. Values come
// from manifests, so nothing in them may run or expand when it is sourced.

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "core/base/strings.hpp"
#include "core/envset/envset_internal.hpp"
#include "core/platform/platform.hpp"

namespace zarn::envset::detail {
namespace {

// Names the sourcing shell itself depends on: a package that set one would
// break the user's shell (PATH additions have their own form), so they stay
// in the store but out of the script.
constexpr std::array<std::string_view, 14> kShellOwned = {
    "PATH",  "IFS", "ENV", "BASH_ENV", "HOME",   "PWD",        "OLDPWD",
    "SHELL", "PS1", "PS2", "PS4",      "OPTIND", "LD_PRELOAD", "LD_LIBRARY_PATH"};

bool isShellOwned(std::string_view name) {
  return std::find(kShellOwned.begin(), kShellOwned.end(), name) != kShellOwned.end();
}

// The PATH folders in order, each once, whoever added it.
std::vector<std::string> pathDirs(const Store& store) {
  std::vector<std::string> dirs;
  std::set<std::string, std::less<>> seen;
  for (const auto& add : store.Paths) {
    for (const auto& d : add.Dirs) {
      if (seen.insert(d).second) dirs.push_back(d);
    }
  }
  return dirs;
}

}  // namespace

bool IsShellName(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::string ShellWord(std::string_view value, bool expandable) {
  if (!expandable) return ShellQuote(value);
  // Literal runs single-quoted, references double-quoted so an expanded
  // value is never split or globbed; the pieces join into one word.
  std::string out, literal;
  size_t i = 0;
  while (i < value.size()) {
    size_t close = value[i] == '%' ? value.find('%', i + 1) : std::string_view::npos;
    if (close != std::string_view::npos && IsShellName(value.substr(i + 1, close - i - 1))) {
      if (!literal.empty()) out += ShellQuote(std::exchange(literal, {}));
      out += "\"${" + std::string(value.substr(i + 1, close - i - 1)) + "}\"";
      i = close + 1;
      continue;
    }
    literal += value[i++];
  }
  if (!literal.empty() || out.empty()) out += ShellQuote(literal);
  return out;
}

std::string RenderScript(const Store& store) {
  std::string out =
      "# Written by zarn: the environment of the packages it installed.\n"
      "# Source it from a shell profile; zarn rewrites it on every change.\n";
  for (const auto& v : store.Vars) {
    if (!IsShellName(v.Name)) {
      out += "# not exported (not a shell variable name): " + EscapeControls(v.Name) + "\n";
    } else if (isShellOwned(v.Name)) {
      out += "# not exported (the shell's own variable): " + v.Name + "\n";
    } else {
      out += "export " + v.Name + "=" + ShellWord(v.Value, v.Expandable) + "\n";
    }
  }
  auto dirs = pathDirs(store);
  if (dirs.empty()) return out;
  // Prepended last to first so the first folder leads; a folder already on
  // PATH (a nested shell sourcing this again) is not added twice, and an
  // empty PATH never gains an empty entry (the current folder).
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    std::string word = ShellWord(*it, true);
    out += "case \":${PATH-}:\" in\n  *:" + word + ":*) ;;\n  *) PATH=" + word + "\"${PATH:+:$PATH}\" ;;\nesac\n";
  }
  out += "export PATH\n";
  return out;
}

#ifndef _WIN32
Result<std::function<Status()>> PlanPublish(const layout::RootLayout& root, const Store&, Store& after) {
  return std::function<Status()>([&root, &after]() -> Status {
    if (auto st = platform::AtomicWriteFile(root.EnvScript(), RenderScript(after)); !st) {
      return FailWrap("write user environment script", st.error());
    }
    return {};
  });
}
#endif

}  // namespace zarn::envset::detail
