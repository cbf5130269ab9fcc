// The well-known buckets and the one-line form of git errors.
#include <array>

#include "core/base/strings.hpp"
#include "core/bucket/bucket.hpp"
#include "core/message/message.hpp"

namespace zarn::bucket {
namespace {

// Addresses are defaults: each can be replaced in the settings
// ("known_bucket_urls"), e.g. by a mirror or a local copy.
constexpr std::array<KnownBucket, 9> kKnown = {{
    {"main", "https://github.com/zarnkit/main", "Official collection of portable apps and command-line tools"},
    {"extras", "https://github.com/zarnkit/extras", "Popular third-party apps not in main"},
    {"versions", "https://github.com/zarnkit/versions", "Multiple versions / non-latest stable releases"},
    {"nightlies", "https://github.com/zarnkit/nightlies", "Nightly builds and preview releases"},
    {"nirsoft", "https://github.com/zarnkit/nirsoft", "NirSoft utilities collection"},
    {"sysinternals", "https://github.com/zarnkit/sysinternals", "Microsoft Sysinternals tools"},
    {"java", "https://github.com/zarnkit/java", "Java runtimes and development tools"},
    {"php", "https://github.com/zarnkit/php", "PHP and related tools"},
    {"games", "https://github.com/zarnkit/games", "Games"},
}};

// The match is exact and case-sensitive, so "Main" finds nothing. The pointer leads into the
// constant table, which lives as long as the program, so callers may keep it; an unlisted name
// gives null and has to be tested for.
const KnownBucket* findKnown(std::string_view name) {
  for (const auto& k : kKnown) {
    if (k.Name == name) return &k;
  }
  return nullptr;
}

}  // namespace

std::span<const KnownBucket> KnownBuckets() { return kKnown; }

std::optional<std::string> GetKnownBucketURL(std::string_view name) {
  const KnownBucket* k = findKnown(name);
  if (!k) return std::nullopt;
  return std::string(k->URL);
}

// The table is consulted before the user's map, so an override can only replace the address of a
// listed bucket: an entry for an unlisted name is ignored and the result is still empty.
std::optional<std::string> GetKnownBucketURL(const std::map<std::string, std::string>& user_urls,
                                             std::string_view name) {
  const KnownBucket* k = findKnown(name);
  if (!k) return std::nullopt;
  if (auto it = user_urls.find(std::string(name)); it != user_urls.end()) return it->second;
  return std::string(k->URL);
}

std::string KnownBucketDescription(std::string_view name) {
  const KnownBucket* k = findKnown(name);
  return k ? std::string(k->Description) : std::string();
}

// The first line holding "fatal:" wins, and whatever precedes the word on that line is dropped:
// "exit 128 (fatal: no such remote)" becomes "fatal: no such remote". Text without such a line is
// folded into one line instead.
std::string FormatGitError(std::string_view text) {
  std::string_view trimmed = TrimView(text);
  if (trimmed.empty()) return "check failed";
  for (const auto& raw : Split(trimmed, '\n')) {
    std::string_view line = TrimView(raw);
    size_t at = line.find("fatal:");
    if (at == std::string_view::npos) continue;
    std::string_view msg = TrimView(line.substr(at));
    if (!msg.empty() && msg.back() == ')') msg.remove_suffix(1);
    return std::string(msg);
  }
  std::string out;
  bool space = false;
  // A run of whitespace is only remembered here and written as one space before the next visible
  // character, so "a\r\n  b" becomes "a b" and nothing trails at the end.
  for (char c : trimmed) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      space = true;
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// Null stands for no error and gives empty text, while an error with a blank message still reads
// "check failed".
std::string FormatErr(const Error* err) { return err ? FormatGitError(err->Message()) : std::string(); }

}  // namespace zarn::bucket
