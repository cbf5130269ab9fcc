/*
 * Turns the hash rule of an autoupdate block into a digest. ResolveHashSpec branches on the JSON
 * type: a string is expanded and used directly, while an object leads to a fetch whose text goes
 * to HashFromText. There a pattern picks the digest, or else the whole text must be one. Every
 * successful path ends in NormalizeHash, so callers can compare digests in one form.
 */
#include "core/manifest/hashspec.hpp"

#include <re2/re2.h>

#include <chrono>

#include "core/base/strings.hpp"
#include "core/manifest/internal.hpp"
#include "core/net/net.hpp"

namespace zarn::manifest {
namespace {

constexpr int64_t kMaxHashFileBytes = 4 * 1024 * 1024;

Result<std::string> fetchHashText(const std::string& url, const Context& ctx) {
  net::FetchOptions options;
  options.user_agent = std::string(net::kUserAgent);
  options.timeout = std::chrono::seconds(60);
  options.max_bytes = kMaxHashFileBytes;
  auto text = net::FetchText(url, options, ctx);
  if (!text) return FailWrap("fetch hash", text.error());
  return text;
}

// The bounds are the hex lengths of MD5 (32) and SHA-512 (128). Callers trim first, and a
// "sha256:" prefix fails the hex test.
bool isBareDigest(std::string_view text) { return text.size() >= 32 && text.size() <= 128 && IsHex(text); }

// Manifests write named groups as (?<name>...), which this RE2 only knows
// as (?P<name>...). Look-behind forms "(?<=" and "(?<!" are left alone (and
// rejected by RE2 as unsupported).
std::string namedGroupsForRe2(const std::string& pattern) {
  std::string out;
  out.reserve(pattern.size() + 4);
  for (size_t i = 0; i < pattern.size(); ++i) {
    // An escaped character is copied together with its backslash, so the literal parenthesis in
    // "\(?<" is not mistaken for the start of a group.
    if (pattern[i] == '\\' && i + 1 < pattern.size()) {
      out += pattern[i];
      out += pattern[++i];
      continue;
    }
    if (pattern.compare(i, 3, "(?<") == 0 && i + 3 < pattern.size() && pattern[i + 3] != '=' && pattern[i + 3] != '!') {
      out += "(?P<";
      // Together with the loop's own increment this skips the three characters of "(?<".
      i += 2;
      continue;
    }
    out += pattern[i];
  }
  return out;
}

// Patterns come from manifests, so they run in RE2: matching time stays
// linear in the text whatever the pattern is.
Result<std::string> matchHash(const std::string& pattern, const std::string& text, const std::string& url) {
  RE2::Options options;
  options.set_log_errors(false);
  RE2 re(namedGroupsForRe2(pattern), options);
  if (!re.ok()) return FailWrap("invalid hash regex", Error(re.error()));
  std::string group;
  // The first match in the text wins, and only its first group is read. A blank group counts as no
  // match, so an empty digest is not returned.
  if (re.NumberOfCapturingGroups() < 1 || !RE2::PartialMatch(text, re, &group) || TrimView(group).empty()) {
    return Fail("hash regex did not match in " + url);
  }
  return NormalizeHash(group);
}

Result<std::string> resolveHashFile(const Json& spec, const Variables& vars, const Context& ctx) {
  std::string url_template = detail::StringMember(&spec, "url");
  if (url_template.empty()) return Fail("autoupdate hash missing url");
  std::string url = Substitute(url_template, vars);
  // A template such as "$url" is not empty itself but can still expand to nothing.
  if (url.empty()) return Fail("empty hash url after substitution");

  auto text = fetchHashText(url, ctx);
  if (!text) return std::unexpected(text.error());
  return HashFromText(spec, vars, *text, url);
}

}  // namespace

Result<std::string> HashFromText(const Json& spec, const Variables& vars, const std::string& text,
                                 const std::string& url) {
  std::string pattern = detail::StringMember(&spec, "regex");
  // "find" is consulted only when "regex" is absent, empty or not a string.
  if (pattern.empty()) pattern = detail::StringMember(&spec, "find");
  if (!pattern.empty()) return matchHash(Substitute(pattern, vars), text, url);

  std::string_view bare = TrimView(text);
  if (!isBareDigest(bare)) return Fail("hash file at " + url + " is not a bare digest (set regex in manifest)");
  return NormalizeHash(bare);
}

std::string NormalizeHash(std::string_view hash) {
  // Lower-casing comes before the prefix test, so "SHA256:AB" gives "ab".
  std::string out = ToLower(TrimView(hash));
  for (std::string_view prefix : {"sha256:", "sha1:", "md5:", "sha512:"}) {
    if (StartsWith(out, prefix)) return out.substr(prefix.size());
  }
  return out;
}

Result<std::string> ResolveHashSpec(const Json& spec, const Variables& vars, const Context& ctx) {
  if (spec.is_string()) {
    std::string hash = Trim(Substitute(spec.get_ref<const std::string&>(), vars));
    if (hash.empty()) return Fail("empty hash template");
    return NormalizeHash(hash);
  }
  if (spec.is_object()) return resolveHashFile(spec, vars, ctx);
  return Fail("unsupported autoupdate hash type " + detail::TypeName(spec));
}

}  // namespace zarn::manifest
