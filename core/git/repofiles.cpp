// Reading a clone's own files: what read-only commands need to know about a
// bucket (its remote, its HEAD, the date of that commit) without starting git.
#include <zlib.h>

#include <charconv>
#include <optional>

#include "core/base/strings.hpp"
#include "core/git/git.hpp"
#include "core/git/packfiles.hpp"
#include "core/platform/platform.hpp"

namespace zarn::git {
namespace {

std::optional<std::string> readTrimmed(const fs::path& p) {
  auto text = platform::ReadFile(p, 1 << 20);
  if (!text) return std::nullopt;
  return Trim(*text);
}

bool isCommitId(std::string_view s) { return (s.size() == 40 || s.size() == 64) && IsHex(s); }

// The git folder and, for a linked work tree, the shared one that holds the
// refs, objects and config.
std::vector<fs::path> gitDirs(const fs::path& gitdir) {
  std::vector<fs::path> dirs = {gitdir};
  if (auto common = readTrimmed(gitdir / "commondir")) {
    fs::path c = *common;
    dirs.push_back(c.is_absolute() ? c : gitdir / c);
  }
  return dirs;
}

Error notAClone(const fs::path& dir) { return Error("not a git clone: " + dir.string()); }

// ---- config ----------------------------------------------------------------------
// Git's own rules: '#' and ';' start a comment outside quotes, blanks outside
// quotes shrink to the same number of spaces and vanish at both ends, and a
// backslash escapes \ " n t b or a line break.

struct ConfigCursor {
  std::string_view text;
  size_t pos = 0;
  bool eof() const { return pos >= text.size(); }
  char peek() const { return text[pos]; }
  char next() { return text[pos++]; }
  void skipLine() {
    while (!eof() && next() != '\n') {
    }
  }
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// "[remote "origin"]" or the old "[remote.origin]": the section lower-cased,
// a '.', the subsection as written (the old form lower-cases it too).
std::optional<std::string> parseSection(ConfigCursor& c) {
  std::string name;
  while (!c.eof()) {
    char ch = c.next();
    if (ch == ']') return name;
    if (isBlank(ch)) break;
    if (ch == '\n') return std::nullopt;
    name += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  while (!c.eof() && isBlank(c.peek())) c.next();
  if (c.eof() || c.next() != '"') return std::nullopt;
  name += '.';
  while (!c.eof()) {
    char ch = c.next();
    if (ch == '\n') return std::nullopt;
    if (ch == '"') return !c.eof() && c.next() == ']' ? std::optional(name) : std::nullopt;
    if (ch == '\\' && !c.eof()) ch = c.next();
    name += ch;
  }
  return std::nullopt;
}

std::optional<std::string> parseValue(ConfigCursor& c) {
  std::string value;
  bool quote = false, comment = false;
  size_t spaces = 0;
  while (!c.eof()) {
    char ch = c.next();
    if (ch == '\n') {
      if (quote) return std::nullopt;
      return value;
    }
    if (comment) continue;
    if (isBlank(ch) && !quote) {
      if (!value.empty()) ++spaces;
      continue;
    }
    if (!quote && (ch == ';' || ch == '#')) {
      comment = true;
      continue;
    }
    value.append(spaces, ' ');
    spaces = 0;
    if (ch == '\\') {
      if (c.eof()) return std::nullopt;
      ch = c.next();
      switch (ch) {
        case '\n': continue;
        case 't': ch = '\t'; break;
        case 'b': ch = '\b'; break;
        case 'n': ch = '\n'; break;
        case '\\': case '"': break;
        default: return std::nullopt;
      }
      value += ch;
      continue;
    }
    if (ch == '"') {
      quote = !quote;
      continue;
    }
    value += ch;
  }
  if (quote) return std::nullopt;
  return value;
}

// The last value of `section.key` (section as parseSection gives it, key in
// lower case), as `git config --get` reports it.
std::optional<std::string> configValue(std::string_view text, std::string_view section, std::string_view key) {
  ConfigCursor c{text};
  std::string current;
  std::optional<std::string> found;
  while (!c.eof()) {
    char ch = c.peek();
    if (isBlank(ch) || ch == '\n') {
      c.next();
      continue;
    }
    if (ch == '#' || ch == ';') {
      c.skipLine();
      continue;
    }
    if (ch == '[') {
      c.next();
      auto s = parseSection(c);
      if (!s) return found;  // git refuses the file from here on
      current = std::move(*s);
      continue;  // a key may follow on the same line
    }
    std::string name;
    while (!c.eof() && (std::isalnum(static_cast<unsigned char>(c.peek())) || c.peek() == '-')) {
      name += static_cast<char>(std::tolower(static_cast<unsigned char>(c.next())));
    }
    while (!c.eof() && isBlank(c.peek())) c.next();
    std::optional<std::string> value;
    if (name.empty()) return found;
    if (c.eof() || c.peek() == '\n') {
      value = "";  // a bare key is "true"; an address cannot be that
    } else if (c.peek() == '=') {
      c.next();
      value = parseValue(c);
      if (!value) return found;
    } else if (c.peek() == '#' || c.peek() == ';') {
      c.skipLine();
      value = "";
    } else {
      return found;
    }
    if (current == section && name == key) found = std::move(value);
  }
  return found;
}

// ---- objects ----------------------------------------------------------------------

// The first bytes of a loose object, inflated: enough for a commit's headers.
std::optional<std::string> inflateHead(const std::string& deflated, size_t want) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return std::nullopt;
  std::string out(want, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(deflated.data()));
  zs.avail_in = static_cast<uInt>(deflated.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_SYNC_FLUSH);
  size_t got = out.size() - zs.avail_out;
  inflateEnd(&zs);
  if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return std::nullopt;
  out.resize(got);
  return out;
}

// "committer NAME <EMAIL> SECONDS ZONE" among the headers of a commit's
// content.
std::optional<SysTime> committerTime(std::string_view body) {
  while (!body.empty() && body.front() != '\n') {
    size_t eol = body.find('\n');
    if (eol == std::string_view::npos) return std::nullopt;  // headers cut short
    std::string_view line = body.substr(0, eol);
    body.remove_prefix(eol + 1);
    if (!StartsWith(line, "committer ")) continue;
    size_t gt = line.rfind('>');
    if (gt == std::string_view::npos) return std::nullopt;
    std::string_view rest = TrimView(line.substr(gt + 1));
    long long secs = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), secs);
    if (ec != std::errc() || p == rest.data()) return std::nullopt;
    return SysTime(std::chrono::seconds(secs));
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> OwnGitDir(const fs::path& dir) {
  fs::path dotgit = dir / ".git";
  std::error_code ec;
  auto st = fs::symlink_status(dotgit, ec);
  if (fs::is_directory(st)) return dotgit;
  if (!fs::is_regular_file(st)) return std::nullopt;
  // A linked work tree or submodule: "gitdir: <path>".
  auto text = readTrimmed(dotgit);
  if (!text || !StartsWith(*text, "gitdir:")) return std::nullopt;
  fs::path gitdir = Trim(std::string_view(*text).substr(7));
  return gitdir.is_absolute() ? gitdir : dir / gitdir;
}

Result<std::string> ReadRemoteURL(const fs::path& repo) {
  auto gitdir = OwnGitDir(repo);
  if (!gitdir) return Fail(notAClone(repo));
  bool sawConfig = false;
  // The shared folder's config is the one a linked work tree reads.
  auto dirs = gitDirs(*gitdir);
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    auto text = platform::ReadFile(*it / "config", 1 << 20);
    if (!text) continue;
    sawConfig = true;
    if (auto url = configValue(*text, "remote.origin", "url")) return *url;
  }
  if (!sawConfig) return Fail(notAClone(repo));
  return Fail("remote.origin.url is not set");
}

Result<std::string> ReadHeadCommit(const fs::path& repo) {
  auto gitdir = OwnGitDir(repo);
  if (!gitdir) return Fail(notAClone(repo));
  auto head = readTrimmed(*gitdir / "HEAD");
  if (!head) return Fail(notAClone(repo));
  if (isCommitId(*head)) return *head;
  if (!StartsWith(*head, "ref:")) return Fail("unreadable HEAD");
  std::string ref = Trim(std::string_view(*head).substr(4));
  // Refs are looked up by name only below the git folder.
  if (ref.find("..") != std::string::npos || !StartsWith(ref, "refs/")) return Fail("unreadable HEAD: " + ref);
  for (const auto& dir : gitDirs(*gitdir)) {
    if (auto loose = readTrimmed(dir / ref); loose && isCommitId(*loose)) return *loose;
    if (auto packed = platform::ReadFile(dir / "packed-refs")) {
      for (const auto& line : Split(*packed, '\n')) {
        std::string_view l = TrimView(line);
        size_t sp = l.find(' ');
        if (sp != std::string_view::npos && l.substr(sp + 1) == ref && isCommitId(l.substr(0, sp))) {
          return std::string(l.substr(0, sp));
        }
      }
    }
  }
  return Fail("HEAD names no commit: " + ref);
}

Result<SysTime> ReadLastCommitDate(const fs::path& repo) {
  auto commit = ReadHeadCommit(repo);
  if (!commit) return Fail(commit.error());
  auto gitdir = OwnGitDir(repo);
  if (!gitdir) return Fail(notAClone(repo));
  const std::string rel = "objects/" + commit->substr(0, 2) + "/" + commit->substr(2);
  for (const auto& dir : gitDirs(*gitdir)) {
    auto deflated = platform::ReadFile(dir / rel, 16 << 20);
    if (!deflated) continue;
    // The headers come first; a long message need not be inflated.
    for (size_t want : {size_t{4096}, size_t{16} << 20}) {
      auto object = inflateHead(*deflated, want);
      if (!object) break;
      std::string_view text = *object;
      size_t nul = text.find('\0');
      if (!StartsWith(text, "commit ") || nul == std::string_view::npos) break;
      if (auto t = committerTime(text.substr(nul + 1))) return *t;
      if (object->size() < want) break;
    }
    return Fail("unreadable commit object " + *commit);
  }
  // Every fresh clone, and every clone after gc, keeps its commits in packs.
  std::optional<Error> packErr;
  for (const auto& dir : gitDirs(*gitdir)) {
    auto obj = detail::ReadPackedObject(dir / "objects", *commit);
    if (!obj) {
      if (!obj.error().Is(ErrorKind::NotExist) && !packErr) packErr = obj.error();
      continue;
    }
    if (obj->type != detail::ObjectType::Commit) return Fail("HEAD names no commit: " + *commit);
    if (auto t = committerTime(obj->data)) return *t;
    return Fail("unreadable commit object " + *commit);
  }
  if (packErr) return FailWrap("read commit " + *commit, *packErr);
  return Fail("commit " + *commit + " is in no loose object or pack", ErrorKind::NotExist);
}

}  // namespace zarn::git
