// Deriving the manifest of another version from the autoupdate block.

#include <fmt/format.h>

#include "core/base/strings.hpp"
#include "core/manifest/hashspec.hpp"
#include "core/manifest/internal.hpp"
#include "core/manifest/manifest.hpp"

namespace zarn::manifest {
namespace {

using detail::Member;

// Longer names come before their prefixes so "$version" never eats
// "$versionX"-style names.
constexpr std::string_view kSubstitutionOrder[] = {
    "$matchHead",         "$matchTail",   "$majorVersion", "$minorVersion", "$patchVersion", "$buildVersion",
    "$preReleaseVersion", "$underscoreVersion", "$dashVersion", "$dotVersion", "$cleanVersion", "$version",
    "$basenameNoExt",     "$basename",    "$urlNoExt",     "$baseurl",      "$url",
};

// With '_' the version "1.2-3" becomes "1_2_3".
std::string replaceSeparators(std::string_view version, char with) {
  std::string out(version);
  for (char& c : out) {
    if (c == '.' || c == '_' || c == '-') c = with;
  }
  return out;
}

// A string or an array of strings with the variables substituted.
Result<Json> substituteValue(const Json& value, const Variables& vars) {
  if (value.is_string()) return Json(Substitute(value.get_ref<const std::string&>(), vars));
  if (!value.is_array()) return Fail("unsupported autoupdate value type " + detail::TypeName(value));
  Json out = Json::array();
  for (const auto& el : value) {
    // One element of another type fails the whole value, so a partly substituted array does not
    // reach the manifest.
    if (!el.is_string()) return Fail("unsupported array element type " + detail::TypeName(el));
    out.push_back(Substitute(el.get_ref<const std::string&>(), vars));
  }
  return out;
}

// Substitutes `url` and `extract_dir` of `from` into `into`; an array stays
// an array, so each URL keeps its own folder.
Status applyUrlAndExtractDir(const Json& from, Json& into, const Variables& vars) {
  for (const char* key : {"url", "extract_dir"}) {
    const Json* value = Member(from, key);
    // A key that the autoupdate block lacks keeps the value already in the target.
    if (!value) continue;
    auto substituted = substituteValue(*value, vars);
    if (!substituted) return std::unexpected(substituted.error());
    into[key] = std::move(*substituted);
  }
  return {};
}

Status applyArchitectureUrls(const Json& au, Json& doc, const Variables& vars) {
  const Json* au_arch = Member(au, "architecture");
  // The contains test has to come before operator[], which would add a null member for a missing
  // key.
  if (!au_arch || !au_arch->is_object() || !doc.contains("architecture") || !doc["architecture"].is_object()) return {};
  Json& blocks = doc["architecture"];
  for (const auto& [arch, entry] : au_arch->items()) {
    // Only architectures present on both sides are updated; an autoupdate entry does not create a
    // block.
    if (!entry.is_object() || !blocks.contains(arch) || !blocks[arch].is_object()) continue;
    if (auto st = applyUrlAndExtractDir(entry, blocks[arch], vars); !st) return st;
  }
  return {};
}

// For an array only the first element is looked at, so hash variables describe the first download
// of a block.
std::string firstUrl(const Json& block) {
  const Json* url = Member(block, "url");
  if (!url) return {};
  if (url->is_string()) return url->get<std::string>();
  if (url->is_array() && !url->empty() && (*url)[0].is_string()) return (*url)[0].get<std::string>();
  return {};
}

// "$baseurl": the URL without query or fragment, cut before its last '/'.
std::string baseUrl(std::string_view url) {
  // The query goes first because it may hold slashes: "dl/app.zip?from=a/b" has to give "dl", not
  // a cut inside the query.
  url = url.substr(0, url.find_first_of("?#"));
  size_t slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(0, slash));
}

// Tells applyBlockHashes whether old hashes may have gone stale. One url at the top or in an
// architecture entry is enough.
bool autoupdateMovesUrls(const Json& au) {
  if (Member(au, "url")) return true;
  const Json* au_arch = Member(au, "architecture");
  if (!au_arch || !au_arch->is_object()) return false;
  for (const auto& [arch, entry] : au_arch->items()) {
    if (Member(entry, "url")) return true;
  }
  return false;
}

Status applyBlockHashes(const Json& au, Json& blocks, const Variables& base_vars, std::string_view name,
                        const Context& ctx) {
  bool moves_urls = autoupdateMovesUrls(au);
  for (auto& [arch, block] : blocks.items()) {
    if (!block.is_object()) continue;
    // A fresh copy per block keeps the URL variables of one architecture out of the next.
    Variables vars = base_vars;
    if (std::string url = firstUrl(block); !url.empty()) {
      // Computed before the next line moves the URL away.
      vars["$baseurl"] = baseUrl(url);
      vars["$url"] = std::move(url);
    }
    // The architecture's own hash rule wins over the shared one.
    const Json* spec = Member(Member(Member(au, "architecture"), arch), "hash");
    if (!spec) spec = Member(au, "hash");
    if (!spec) {
      // The old hash describes the old download, so it must not stay beside a URL that may have
      // moved. If no URL moves, it is kept.
      if (moves_urls) block.erase("hash");
      continue;
    }
    auto hash = ResolveHashSpec(*spec, vars, ctx);
    if (!hash) return FailWrap(fmt::format("hash for {} ({})", name, arch), hash.error());
    block["hash"] = std::move(*hash);
  }
  return {};
}

Status applyHashes(const Json& au, Json& doc, const Variables& vars, std::string_view name, const Context& ctx) {
  bool has_arch = doc.contains("architecture") && doc["architecture"].is_object();
  const Json* spec = Member(au, "hash");
  // This return also guarantees that the rule is not null when it is dereferenced below: past this
  // point, either there are blocks or there is a rule.
  if (!spec && !has_arch) return {};
  if (has_arch) return applyBlockHashes(au, doc["architecture"], vars, name, ctx);
  auto hash = ResolveHashSpec(*spec, vars, ctx);
  if (!hash) return FailWrap(fmt::format("hash for {}", name), hash.error());
  doc["hash"] = std::move(*hash);
  return {};
}

// URLs must be rewritten before the hashes, because applyBlockHashes derives its URL variables
// from the blocks of the new version.
Status applyAutoupdate(const Json& au, Json& doc, const Variables& vars, std::string_view name, const Context& ctx) {
  if (auto st = applyUrlAndExtractDir(au, doc, vars); !st) return st;
  if (auto st = applyArchitectureUrls(au, doc, vars); !st) return st;
  return applyHashes(au, doc, vars, name, ctx);
}

}  // namespace

// For "1.2.3-beta.4" the clean form is "123beta4", the numbered parts are 1, 2, 3 and empty, and
// the pre-release is "beta.4".
Variables VersionSubstitutions(std::string_view version) {
  Variables vars;
  vars["$version"] = std::string(version);
  vars["$dotVersion"] = replaceSeparators(version, '.');
  vars["$underscoreVersion"] = replaceSeparators(version, '_');
  vars["$dashVersion"] = replaceSeparators(version, '-');
  std::string clean;
  for (char c : version) {
    if (c != '.' && c != '_' && c != '-') clean += c;
  }
  vars["$cleanVersion"] = std::move(clean);

  auto parts = Split(version.substr(0, version.find('-')), '.');
  const char* names[] = {"$majorVersion", "$minorVersion", "$patchVersion", "$buildVersion"};
  // Missing parts are set to an empty text, not left out, so that their names disappear from a
  // template instead of staying in it literally.
  for (size_t i = 0; i < 4; ++i) vars[names[i]] = i < parts.size() ? parts[i] : std::string();

  // The last dash counts here but the first one above: "1.2-rc-1" has the parts 1 and 2 and the
  // pre-release "1". A version without a dash is used whole.
  size_t dash = version.rfind('-');
  vars["$preReleaseVersion"] = std::string(dash == std::string_view::npos ? version : version.substr(dash + 1));
  return vars;
}

// Runs one pass per name over the result of the pass before. Names without a value stay as they
// are, and a variable missing from kSubstitutionOrder is ignored, so a new one has to be added
// there as well.
std::string Substitute(std::string_view text, const Variables& vars) {
  if (text.empty() || vars.empty()) return std::string(text);
  std::string out(text);
  for (auto name : kSubstitutionOrder) {
    auto it = vars.find(name);
    if (it != vars.end()) out = ReplaceAll(std::move(out), name, it->second);
  }
  return out;
}

Result<Manifest> Manifest::ForVersion(std::string_view name, std::string_view version, const Context& ctx) const {
  if (version.empty()) return Fail("version is required");
  // Asking for the current version gives a plain copy, and no autoupdate block is needed.
  if (version == Version) return *this;
  if (!Autoupdate.is_object() || Autoupdate.empty()) {
    // The wrapped error carries the NoAutoupdate kind, while the outer text names the package and
    // version.
    return Fail(Error::WrapText(fmt::format("{} (couldn't install {}@{})", kNoAutoupdate, name, version),
                                Error(std::string(kNoAutoupdate), ErrorKind::NoAutoupdate)));
  }
  std::string ref = fmt::format("{}@{}", name, version);
  // The changes are made on an encoded copy, so this manifest stays untouched even if a step
  // fails.
  Json doc = Encode(*this);
  doc["version"] = std::string(version);
  if (auto st = applyAutoupdate(Autoupdate, doc, VersionSubstitutions(version), name, ctx); !st) {
    return FailWrap("autoupdate " + ref, st.error());
  }
  // Decode does not apply the required-field rules of DecodeChecked. The test below asks for a URL
  // only, so a derived manifest may come without a hash.
  auto derived = Decode(std::move(doc));
  if (!derived) return FailWrap("autoupdate " + ref, derived.error());
  if (derived->GetURL().empty()) return Fail("autoupdate produced no download URL for " + ref);
  return derived;
}

}  // namespace zarn::manifest
