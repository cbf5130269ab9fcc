// Normalisation, the per-key readers and the setters.
#include "core/config/config.hpp"

#include <algorithm>
#include <cmath>

#include "core/base/strings.hpp"
#include "core/config/config_internal.hpp"

namespace zarn::config {
namespace {

// Loads the configuration anew on each call and hands out one field by value, so changing the
// result does not change the settings. A load error is passed on and pick is not called.
template <class T, class F>
Result<T> readField(const fs::path& root, F&& pick) {
  auto cfg = ReadConfig(root);
  if (!cfg) return Fail(cfg.error());
  return pick(*cfg);
}


}  // namespace

// Order and duplicates are kept; only entries that are blank after trimming go.
std::vector<std::string> TrimmedNonBlank(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& s : in) {
    std::string t = Trim(s);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// Values at or beyond a limit become that limit, so zero and negative numbers give the minimum.
int NormalizeDownloadWorkers(int n) {
  if (n <= kMinDownloadWorkers) return kMinDownloadWorkers;
  if (n >= kMaxDownloadWorkers) return kMaxDownloadWorkers;
  // Odd numbers go down to the even one below, so 7 becomes 6 when it lies within the limits. As n
  // is above the minimum here, taking one off cannot fall below it.
  return n % 2 ? n - 1 : n;
}

// Accepts exact members of the list only. A number between two of them becomes the default, not
// the nearest member.
int NormalizeBucketCheckInterval(int minutes) {
  return std::ranges::find(kBucketCheckIntervals, minutes) != kBucketCheckIntervals.end() ? minutes
                                                                                          : kDefaultBucketCheckInterval;
}

// Anything but the automatic mode, blank text included, becomes manual. Case and outer spaces do
// not matter.
std::string NormalizeBucketSyncMode(std::string_view mode) {
  return ToLower(TrimView(mode)) == kSyncAuto ? std::string(kSyncAuto) : std::string(kSyncManual);
}

// Both override setters store under this form, so a lookup must normalise its ref the same way: "
// Main/Git " becomes "main/git".
std::string NormalizeManifestOverrideKey(std::string_view ref) { return ToLower(TrimView(ref)); }

// A bare name is taken to be in the main bucket: "Git" becomes "main/git", while "Extras/Git"
// becomes "extras/git".
std::string NormalizeCatalogPackageRef(std::string_view ref) {
  std::string key = NormalizeManifestOverrideKey(ref);
  // Returned before the prefix is added; otherwise a blank ref would turn into "main/" and callers
  // could no longer detect it.
  if (key.empty()) return key;
  if (key.find('/') == std::string::npos) key = "main/" + key;
  return key;
}

// ---- Booleans ------------------------------------------------------------------

Result<bool> ReadConfigVerbose(const fs::path& root) {
  return readField<bool>(root, [](const Config& c) { return c.Verbose; });
}
Result<bool> ReadConfigParallelDownload(const fs::path& root) {
  return readField<bool>(root, [](const Config& c) { return c.ParallelDownload; });
}
Result<bool> ReadConfigColor(const fs::path& root) {
  return readField<bool>(root, [](const Config& c) { return c.Color; });
}
// The callback returns true even if the flag already had this value; setters that compare first
// return false in that case.
Status WriteConfigVerbose(const fs::path& root, bool on) {
  return Update(root, [&](Config& c) -> Result<bool> {
    c.Verbose = on;
    return true;
  });
}
Status WriteConfigParallelDownload(const fs::path& root, bool on) {
  return Update(root, [&](Config& c) -> Result<bool> {
    c.ParallelDownload = on;
    return true;
  });
}
Status WriteConfigColor(const fs::path& root, bool on) {
  return Update(root, [&](Config& c) -> Result<bool> {
    c.Color = on;
    return true;
  });
}

// ---- Scalars -------------------------------------------------------------------

Result<std::optional<int>> ReadConfigDownloadWorkers(const fs::path& root) {
  // An empty optional is passed through, so the caller can tell an unset value from a chosen one.
  return readField<std::optional<int>>(root, [](const Config& c) { return c.DownloadWorkers; });
}
// Passes n on as given: NormalizeDownloadWorkers is not applied in this function.
Status WriteConfigDownloadWorkers(const fs::path& root, int n) {
  return Update(root, [&](Config& c) -> Result<bool> {
    c.DownloadWorkers = n;
    return true;
  });
}

// Unlike the readers that return an optional, this one fills in the default, so callers cannot see
// whether the value was set.
Result<double> ReadConfigZipMaxExpansionRatio(const fs::path& root) {
  return readField<double>(root,
                           [](const Config& c) { return c.ZipMaxExpansionRatio.value_or(kDefaultZipMaxExpansionRatio); });
}
Status WriteConfigZipMaxExpansionRatio(const fs::path& root, double ratio) {
  // Written as a negated comparison because NaN fails every comparison and would slip past "ratio
  // < 0". Infinity is caught by isfinite, and 0 is allowed.
  if (!(ratio >= 0) || !std::isfinite(ratio)) {
    return Fail("zip_max_expansion_ratio must be 0 or a positive number", ErrorKind::InvalidArgument);
  }
  return Update(root, [&](Config& c) -> Result<bool> {
    // An unset optional equals no number, so writing the default value explicitly still stores it.
    if (c.ZipMaxExpansionRatio == ratio) return false;
    c.ZipMaxExpansionRatio = ratio;
    return true;
  });
}

Status WriteConfigDownloadStallTimeout(const fs::path& root, int seconds) {
  // Zero is refused, not taken as "no timeout", and the check comes before the configuration is
  // opened for update.
  if (seconds < 1) return Fail("download_stall_timeout must be at least 1 second", ErrorKind::InvalidArgument);
  return Update(root, [&](Config& c) -> Result<bool> {
    if (c.DownloadStallTimeout == seconds) return false;
    c.DownloadStallTimeout = seconds;
    return true;
  });
}

Result<std::optional<int>> ReadConfigBucketCheckInterval(const fs::path& root) {
  return readField<std::optional<int>>(root, [](const Config& c) { return c.BucketCheckIntervalMinutes; });
}
Status WriteConfigBucketCheckInterval(const fs::path& root, int minutes) {
  return Update(root, [&](Config& c) -> Result<bool> {
    // An interval outside the list is not an error: the default is stored in its place.
    c.BucketCheckIntervalMinutes = NormalizeBucketCheckInterval(minutes);
    return true;
  });
}

Result<std::optional<std::string>> ReadConfigBucketSyncMode(const fs::path& root) {
  return readField<std::optional<std::string>>(root, [](const Config& c) { return c.BucketSyncMode; });
}
Status WriteConfigBucketSyncMode(const fs::path& root, std::string_view mode) {
  return Update(root, [&](Config& c) -> Result<bool> {
    // An unknown mode is likewise stored as manual without an error, so the caller gets no sign
    // that the text was not recognised.
    c.BucketSyncMode = NormalizeBucketSyncMode(mode);
    return true;
  });
}

Result<std::string> ReadConfigGitHubProxy(const fs::path& root) {
  return readField<std::string>(root, [](const Config& c) { return c.GitHubProxy; });
}
Status WriteConfigGitHubProxy(const fs::path& root, std::string_view text) {
  return Update(root, [&](Config& c) -> Result<bool> {
    // Stored exactly as given, without the trimming that the other text setters do.
    c.GitHubProxy = text;
    return true;
  });
}

// ---- Bucket descriptions -----------------------------------------------------------

Result<std::map<std::string, std::string>> ReadConfigBucketDescriptions(const fs::path& root) {
  return readField<std::map<std::string, std::string>>(root, [](const Config& c) { return c.BucketDescriptions; });
}

// Adds, replaces or removes one description. The bucket name is trimmed but keeps its case, so
// "Main" and "main" are separate entries.
Status SetConfigBucketDescription(const fs::path& root, std::string_view bucket, std::string_view text) {
  std::string name = Trim(bucket);
  if (name.empty()) return Fail("bucket name is required", ErrorKind::InvalidArgument);
  std::string value = Trim(text);
  return Update(root, [&](Config& c) -> Result<bool> {
    // Blank text means removal. Removing a name that is not there erases 0 entries and so returns
    // false.
    if (value.empty()) return c.BucketDescriptions.erase(name) > 0;
    c.BucketDescriptions[name] = value;
    return true;
  });
}

// ---- Known bucket addresses ----------------------------------------------------------

Result<std::map<std::string, std::string>> ReadConfigKnownBucketURLs(const fs::path& root) {
  return readField<std::map<std::string, std::string>>(root, [](const Config& c) { return c.KnownBucketURLs; });
}

// Follows the same rule as the descriptions: a blank address removes the entry, another value
// replaces it. The address is only trimmed here, its form is not checked.
Status SetConfigKnownBucketURL(const fs::path& root, std::string_view bucket, std::string_view url) {
  std::string name = Trim(bucket);
  if (name.empty()) return Fail("bucket name is required", ErrorKind::InvalidArgument);
  std::string value = Trim(url);
  return Update(root, [&](Config& c) -> Result<bool> {
    if (value.empty()) return c.KnownBucketURLs.erase(name) > 0;
    c.KnownBucketURLs[name] = value;
    return true;
  });
}

// ---- Helper-tool sources --------------------------------------------------------------

Result<std::map<std::string, ToolSource>> ReadConfigToolSources(const fs::path& root) {
  return readField<std::map<std::string, ToolSource>>(root, [](const Config& c) { return c.ToolSources; });
}

Status SetConfigToolSource(const fs::path& root, std::string_view tool, const std::vector<std::string>& urls,
                           std::string_view sha256) {
  std::string name = Trim(tool);
  if (name.empty()) return Fail("tool name is required", ErrorKind::InvalidArgument);
  // Trimmed before the tests below, so a list of nothing but blank addresses counts as empty.
  ToolSource src{TrimmedNonBlank(urls), Trim(sha256)};
  return Update(root, [&](Config& c) -> Result<bool> {
    // Removal needs both parts to be empty; a checksum without addresses is still stored, as are
    // addresses without a checksum.
    if (src.URLs.empty() && src.Sha256.empty()) return c.ToolSources.erase(name) > 0;
    auto it = c.ToolSources.find(name);
    // The lists are compared element by element, so the same addresses in another order count as a
    // change.
    if (it != c.ToolSources.end() && it->second.URLs == src.URLs && it->second.Sha256 == src.Sha256) return false;
    c.ToolSources[name] = src;
    return true;
  });
}

// ---- Download overrides --------------------------------------------------------------

Result<std::map<std::string, DownloadOverride>> ReadConfigManifestDownloadOverrides(const fs::path& root) {
  return readField<std::map<std::string, DownloadOverride>>(
      root, [](const Config& c) { return c.ManifestDownloadOverrides; });
}

Status SetConfigManifestDownloadOverride(const fs::path& root, std::string_view ref,
                                         const std::vector<std::string>& urls, std::string_view base_hash,
                                         const std::vector<std::string>& hashes) {
  std::string key = NormalizeManifestOverrideKey(ref);
  if (key.empty()) return Fail("package ref is required", ErrorKind::InvalidArgument);
  // Filled by position: hashes go in before base_hash, the reverse of the parameter order.
  DownloadOverride o{TrimmedNonBlank(urls), TrimmedNonBlank(hashes), Trim(base_hash)};
  return Update(root, [&](Config& c) -> Result<bool> {
    // The addresses alone decide. Without them the entry is removed even if hashes were passed.
    if (o.URLs.empty()) return c.ManifestDownloadOverrides.erase(key) > 0;
    c.ManifestDownloadOverrides[key] = o;
    return true;
  });
}

// Asks keep about each stored override and drops those it answers false for. Returns the dropped
// keys in map order, which is empty when everything was kept.
Result<std::vector<std::string>> PruneManifestDownloadOverrides(const fs::path& root, const KeepOverride& keep) {
  // Tested first, so a missing callback fails even when there are no overrides to ask about.
  if (!keep) return Fail("keep callback is required", ErrorKind::InvalidArgument);
  std::vector<std::string> removed;
  auto st = Update(root, [&](Config& c) -> Result<bool> {
    // Reading already dropped blank keys and entries without URLs.
    std::erase_if(c.ManifestDownloadOverrides, [&](const auto& entry) {
      const auto& [k, o] = entry;
      if (keep(k, o.URLs, o.Hashes, o.BaseHash)) return false;
      // The key is copied out here because the entry is erased as soon as this predicate returns
      // true.
      removed.push_back(k);
      return true;
    });
    // Returns false when keep accepted all entries, as the other setters do for an unchanged
    // value.
    return !removed.empty();
  });
  // If the update fails, the caller gets the error and not the keys gathered so far.
  if (!st) return Fail(st.error());
  return removed;
}

// ---- Manifest overrides ------------------------------------------------------------------

Result<std::map<std::string, ManifestOverride>> ReadConfigManifestJSONOverrides(const fs::path& root) {
  return readField<std::map<std::string, ManifestOverride>>(root,
                                                            [](const Config& c) { return c.ManifestJSONOverrides; });
}

Result<std::string> ReadConfigScriptInterpreter(const fs::path& root) {
  return readField<std::string>(root, [](const Config& c) { return c.ScriptInterpreter; });
}
Status WriteConfigScriptInterpreter(const fs::path& root, std::string_view program) {
  std::string p = Trim(program);
  // A bare name such as "pwsh" passes, and so does an absolute path. "bin/pwsh" is refused,
  // because what it points to would depend on the current folder. Blank text has no separator and
  // is stored as empty.
  if (p.find_first_of("/\\") != std::string::npos && !fs::path(p).is_absolute()) {
    return Fail("script_interpreter must be a program name or an absolute path", ErrorKind::InvalidArgument);
  }
  return Update(root, [&](Config& c) -> Result<bool> {
    if (c.ScriptInterpreter == p) return false;
    c.ScriptInterpreter = p;
    return true;
  });
}

// Stores the manifest as trimmed text and does not parse it here, so malformed JSON is not refused
// at this point.
Status SetConfigManifestJSONOverride(const fs::path& root, std::string_view ref, std::string_view json,
                                     std::string_view base_hash) {
  std::string key = NormalizeManifestOverrideKey(ref);
  if (key.empty()) return Fail("package ref is required", ErrorKind::InvalidArgument);
  std::string text = Trim(json);
  return Update(root, [&](Config& c) -> Result<bool> {
    // Blank text removes the override whatever base_hash says.
    if (text.empty()) return c.ManifestJSONOverrides.erase(key) > 0;
    // The entry is replaced as a whole, so the base hash of an earlier override cannot remain
    // beside new text.
    c.ManifestJSONOverrides[key] = ManifestOverride{text, Trim(base_hash)};
    return true;
  });
}

// ---- Hidden catalog packages ---------------------------------------------------------------

Result<std::set<std::string>> ReadConfigHiddenCatalogPackages(const fs::path& root) {
  return readField<std::set<std::string>>(root, [](const Config& c) {
    // Building a set sorts the refs and merges repeated ones.
    return std::set<std::string>(c.HiddenCatalogPackages.begin(), c.HiddenCatalogPackages.end());
  });
}

Status AddConfigHiddenCatalogPackage(const fs::path& root, std::string_view ref) {
  // The normalised form serves only to refuse a blank ref; AddHidden receives ref as it was given,
  // and its answer becomes the callback's.
  if (NormalizeCatalogPackageRef(ref).empty()) return Fail("package ref is required", ErrorKind::InvalidArgument);
  return Update(root, [&](Config& c) -> Result<bool> { return AddHidden(c, ref); });
}

}  // namespace zarn::config
