// Checks on override input. A bucket manifest meets the path, name and hash
// checks on its way through an install; an override is saved long before
// that, so the same checks run when it is saved and again when it is applied.

#include <fmt/format.h>

#include "core/base/strings.hpp"
#include "core/bucket/bucket.hpp"
#include "core/downloader/hash.hpp"
#include "core/engine/internal/overrides/overrides.hpp"
#include "core/engine/internal/runtime/pkgref.hpp"
#include "core/net/net.hpp"
#include "core/safepath/safepath.hpp"

namespace zarn::overrides {
namespace {

// "sha1:abc..." or a bare SHA-256, in the algorithms the downloader verifies.
Status checkHash(std::string_view raw) {
  std::string hash = Trim(raw);
  std::string algo;
  std::string value = hash;
  if (size_t colon = hash.find(':'); colon != std::string::npos) {
    algo = hash.substr(0, colon);
    value = hash.substr(colon + 1);
  }
  auto parsed = downloader::ParseHashAlgo(algo);
  if (!parsed) return Fail(fmt::format("unsupported hash algorithm {} in {}", Quote(algo), Quote(hash)));
  size_t want = downloader::HexDigestLength(*parsed);
  if (value.size() != want || !IsHex(value)) {
    return Fail(fmt::format("invalid {} hash {}: want {} hexadecimal digits", downloader::HashAlgoName(*parsed),
                            Quote(hash), want));
  }
  return {};
}

Status checkURL(std::string_view raw) {
  // The fragment only renames the download; the rest is what is fetched.
  auto parsed = manifest::ParseURL(Trim(raw));
  if (!parsed) return Fail(parsed.error());
  // Explicit downloads may read local files, so the downloader's own rule.
  return net::ValidateURL(parsed->URL, true);
}

// Strings of a value that is a text or a list of texts; other shapes carry
// none (the accessors ignore them too).
std::vector<std::string> texts(const Json* v) {
  std::vector<std::string> out;
  if (!v) return out;
  if (v->is_string()) out.push_back(v->get<std::string>());
  if (v->is_array()) {
    for (const auto& e : *v) {
      if (e.is_string()) out.push_back(e.get<std::string>());
    }
  }
  return out;
}

const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Element `i` of an array entry when it is a text.
std::string at(const Json& entry, size_t i) {
  if (!entry.is_array() || i >= entry.size() || !entry[i].is_string()) return {};
  return entry[i].get<std::string>();
}

Status relPath(std::string_view field, std::string_view path) {
  if (auto p = safepath::ValidateManifestRelPath(path); !p) return FailWrap(field, p.error());
  return {};
}

Status checkBins(std::string_view field, const Json* bin) {
  if (!bin) return {};
  for (const auto& p : texts(bin)) {
    if (auto st = relPath(field, p); !st) return st;
  }
  if (!bin->is_array()) return {};
  for (const auto& e : *bin) {
    std::string path;
    std::string alias;
    if (e.is_array()) {
      path = at(e, 0);
      alias = at(e, 1);
    } else if (e.is_object()) {
      // The object form: the path in "name" or "file", the alias in "shim" or "alias".
      for (const char* key : {"name", "file"}) {
        if (const Json* v = member(e, key); v && v->is_string()) {
          if (auto st = relPath(field, v->get<std::string>()); !st) return st;
        }
      }
      for (const char* key : {"shim", "alias"}) {
        if (const Json* v = member(e, key); v && v->is_string() && !TrimView(v->get<std::string>()).empty()) {
          if (auto st = safepath::ValidateSegment("bin alias", Trim(v->get<std::string>())); !st) {
            return FailWrap(field, st.error());
          }
        }
      }
      continue;
    } else {
      continue;
    }
    if (auto st = relPath(field, path); !st) return st;
    // The alias names the shim file.
    if (!Trim(alias).empty()) {
      if (auto st = safepath::ValidateSegment("bin alias", Trim(alias)); !st) return FailWrap(field, st.error());
    }
  }
  return {};
}

Status checkShortcuts(std::string_view field, const Json* shortcuts) {
  if (!shortcuts || !shortcuts->is_array()) return {};
  for (const auto& e : *shortcuts) {
    // Target, label (which may name sub-folders of the shortcuts folder) and icon.
    for (size_t i : {size_t{0}, size_t{1}, size_t{3}}) {
      if (auto st = relPath(field, at(e, i)); !st) return st;
    }
  }
  return {};
}

Status checkPersist(std::string_view field, const Json* persist) {
  if (!persist) return {};
  for (const auto& p : texts(persist)) {
    if (auto st = relPath(field, p); !st) return st;
  }
  if (!persist->is_array()) return {};
  for (const auto& e : *persist) {
    for (size_t i : {size_t{0}, size_t{1}}) {
      if (auto st = relPath(field, at(e, i)); !st) return st;
    }
  }
  return {};
}

// Values of "env" and "env_set" name the package's own folders through
// "$dir" (a list may name several, split by ';' or ':'): what follows each
// "$dir" must stay inside the version folder. Other values are the
// package's own business.
Status checkDirValues(std::string_view field, const Json* vars) {
  if (!vars || !vars->is_object()) return {};
  constexpr std::string_view kDir = "$dir";
  for (const auto& [name, v] : vars->items()) {
    if (!v.is_string()) continue;
    const std::string s = v.get<std::string>();
    for (size_t at = s.find(kDir); at != std::string::npos; at = s.find(kDir, at + kDir.size())) {
      size_t from = at + kDir.size();
      std::string rest = s.substr(from, s.find_first_of(";:", from) - from);
      if (!rest.empty() && rest[0] != '/' && rest[0] != '\\') continue;  // "$directory" is not "$dir"
      size_t body = rest.find_first_not_of("/\\");
      if (auto st = relPath(fmt::format("{}.{}", field, name), body == std::string::npos ? "" : rest.substr(body)); !st) {
        return st;
      }
    }
  }
  return {};
}

// The fields an install reads from the top level or an architecture block.
Status checkBlock(const Json& block, const std::string& prefix) {
  for (const char* key : {"extract_dir", "extract_to", "env_add_path"}) {
    for (const auto& p : texts(member(block, key))) {
      if (auto st = relPath(prefix + key, p); !st) return st;
    }
  }
  if (auto st = checkBins(prefix + "bin", member(block, "bin")); !st) return st;
  if (auto st = checkShortcuts(prefix + "shortcuts", member(block, "shortcuts")); !st) return st;
  if (auto st = checkPersist(prefix + "persist", member(block, "persist")); !st) return st;
  for (const char* key : {"env", "env_set"}) {
    if (auto st = checkDirValues(prefix + key, member(block, key)); !st) return st;
  }
  for (const auto& u : texts(member(block, "url"))) {
    if (auto st = checkURL(u); !st) return FailWrap(prefix + "url", st.error());
  }
  for (const auto& h : texts(member(block, "hash"))) {
    if (TrimView(h).empty()) continue;  // no hash: an unverified download, announced at install
    if (auto st = checkHash(h); !st) return FailWrap(prefix + "hash", st.error());
  }
  return {};
}

Status checkDepends(const std::vector<std::string>& refs) {
  for (const auto& ref : refs) {
    auto parsed = runtime::ParsePkgRefChecked(ref);
    if (!parsed) return FailWrap("depends", parsed.error());
    std::string lookup = ReplaceAll(runtime::ManifestLookupRef(ref), "\\", "/");
    if (lookup.find('/') != std::string::npos) {
      if (auto st = bucket::ValidateBucketName(runtime::PackageBucketName(lookup)); !st) {
        return FailWrap("depends", st.error());
      }
    }
  }
  return {};
}

Status checkManifest(const manifest::Manifest& m) {
  if (auto st = runtime::ValidatePackageVersion(m.Version); !st) return st;
  for (const auto* list : {&m.Depends, &m.DependsPre, &m.DependsPost}) {
    if (auto st = checkDepends(*list); !st) return st;
  }
  // Encoded, the record has every field in its document place.
  Json doc = manifest::Encode(m);
  if (auto st = checkBlock(doc, ""); !st) return st;
  if (const Json* script = member(m.Installer.Script, "bin")) {
    if (auto st = checkBins("installer.script.bin", script); !st) return st;
  }
  if (m.Architecture.is_object()) {
    for (const auto& [arch, block] : m.Architecture.items()) {
      if (auto st = checkBlock(block, "architecture." + arch + "."); !st) return st;
    }
  }
  return {};
}

}  // namespace

Status ValidateInstallManifest(const manifest::Manifest& m) { return checkManifest(m); }

Result<manifest::Manifest> ParseOverrideManifest(std::string_view text) {
  auto m = manifest::Parse(text);
  if (!m) return m;
  if (auto st = checkManifest(*m); !st) return Fail(st.error());
  return m;
}

Status ValidateDownloadOverride(const std::vector<std::string>& urls, const std::vector<std::string>& hashes) {
  for (const auto& u : urls) {
    if (auto st = checkURL(u); !st) return st;
  }
  for (const auto& h : hashes) {
    if (auto st = checkHash(h); !st) return st;
  }
  return {};
}

}  // namespace zarn::overrides
