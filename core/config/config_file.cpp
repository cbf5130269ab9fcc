// Reading, decoding, encoding and writing config.json.
#include <mutex>

#include "core/base/strings.hpp"
#include "core/config/config.hpp"
#include "core/config/config_internal.hpp"
#include "core/layout/layout.hpp"
#include "core/platform/platform.hpp"

namespace zarn::config {
namespace {

// The "got" part names only the JSON type, not the value. A number that is merely out of range
// therefore reads like "expected a number of at least 0, got number".
std::string typeError(std::string_view key, std::string_view want, const Json& got) {
  return "key " + Quote(key) + ": expected " + std::string(want) + ", got " + got.type_name();
}

// Each decoder leaves `out` alone for null (an absent value) and reports a
// value of the wrong type.
Status decodeString(const Json& v, std::string_view key, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return Fail(typeError(key, "a string", v));
  out = v.get<std::string>();
  return {};
}

Status decodeBool(const Json& v, std::string_view key, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return Fail(typeError(key, "a boolean", v));
  out = v.get<bool>();
  return {};
}

// Accepts only numbers written as integers: 4 passes, while 4.0 and "4" are type errors. A value
// outside the 32-bit range is an error too and is not clamped, so `out` is either untouched or
// exactly what the file says.
Status decodeInt(const Json& v, std::string_view key, std::optional<int>& out) {
  if (v.is_null()) return {};
  if (!v.is_number_integer()) return Fail(typeError(key, "an integer", v));
  // Unsigned values are compared as unsigned, because 18446744073709551615 read as int64_t would
  // turn into -1 and pass the range test. With this check 3000000000 is refused here instead of
  // being silently narrowed by the get<int>() below.
  if (v.is_number_unsigned() ? v.get<uint64_t>() > uint64_t(INT32_MAX)
                             : (v.get<int64_t>() > INT32_MAX || v.get<int64_t>() < INT32_MIN)) {
    return Fail("key " + Quote(key) + ": integer out of range");
  }
  out = v.get<int>();
  return {};
}

// Items are appended to `out`, which is not cleared first, so callers pass an empty list. A null
// list counts as absent, but a null inside the list is an error. When a later item fails, the
// earlier ones are already in `out`; callers must discard it on failure.
Status decodeStrings(const Json& v, std::string_view key, std::vector<std::string>& out) {
  if (v.is_null()) return {};
  if (!v.is_array()) return Fail(typeError(key, "an array", v));
  for (const auto& item : v) {
    if (!item.is_string()) return Fail(typeError(key, "an array of strings", v));
    out.push_back(item.get<std::string>());
  }
  return {};
}

// Calls `each` for one member after another and stops at the first failure, handing that status
// back. Members whose value is null are passed on as well, so `each` has to decide what null means
// for its entry.
template <class F>
Status decodeObject(const Json& v, std::string_view key, F&& each) {
  if (v.is_null()) return {};
  if (!v.is_object()) return Fail(typeError(key, "an object", v));
  for (auto it = v.begin(); it != v.end(); ++it) {
    auto st = each(it.key(), it.value());
    if (!st) return st;
  }
  return {};
}


// One value of the wrong type fails the whole read, and with it every setter, since Update reads
// before it writes. Keys not looked up here are ignored and do not reach Config, so a setter's
// write leaves them out. A new setting therefore has to be added both here and in ConfigToJson,
// under the same key name.
Result<Config> decode(const Json& doc) {
  Config cfg;
  if (doc.is_null()) return cfg;
  if (!doc.is_object()) return Fail("expected a JSON object, got " + std::string(doc.type_name()));
  // Returns a reference in either case: into `doc`, or to one static null for a missing key.
  // Missing and null thus take the same path through the decoders, and the reference stays valid
  // after the lambda returns.
  auto get = [&](std::string_view k) -> const Json& {
    static const Json kNull;
    auto it = doc.find(k);
    return it == doc.end() ? kNull : *it;
  };

  if (auto st = decodeString(get("github_proxy"), "github_proxy", cfg.GitHubProxy); !st) return Fail(st.error());
  if (auto st = decodeInt(get("download_workers"), "download_workers", cfg.DownloadWorkers); !st) {
    return Fail(st.error());
  }
  // Decoded into a local so that normalising happens only when the key is there: 7 becomes 15,
  // while an absent key stays absent and is not turned into a stored default.
  std::optional<int> interval;
  if (auto st = decodeInt(get("bucket_check_interval_minutes"), "bucket_check_interval_minutes", interval); !st) {
    return Fail(st.error());
  }
  if (interval) cfg.BucketCheckIntervalMinutes = NormalizeBucketCheckInterval(*interval);
  std::string mode;
  if (auto st = decodeString(get("bucket_sync_mode"), "bucket_sync_mode", mode); !st) return Fail(st.error());
  // A blank mode counts as absent. Any other text gets a value: " AUTO " gives "auto" and "weekly"
  // gives "manual".
  if (!TrimView(mode).empty()) cfg.BucketSyncMode = NormalizeBucketSyncMode(mode);

  // Names are compared after trimming, so "main" and " main " land on the same entry and the one
  // visited later replaces the earlier. Entries with a blank name or blank text are dropped
  // without an error.
  auto st = decodeObject(get("bucket_descriptions"), "bucket_descriptions", [&](const std::string& k, const Json& v) {
    std::string text;
    if (auto s = decodeString(v, "bucket_descriptions." + k, text); !s) return s;
    std::string name = Trim(k);
    text = Trim(text);
    if (!name.empty() && !text.empty()) cfg.BucketDescriptions[name] = text;
    return Status{};
  });
  if (!st) return Fail(st.error());

  st = decodeObject(get("manifest_download_overrides"), "manifest_download_overrides",
                    [&](const std::string& k, const Json& v) -> Status {
                      std::string path = "manifest_download_overrides." + k;
                      if (!v.is_null() && !v.is_object()) return Fail(typeError(path, "an object", v));
                      DownloadOverride o;
                      // value() may only be called on an object, hence this guard. A null entry
                      // skips it, ends up with no URLs and is dropped below. Inside, a missing
                      // member comes back as null, which the decoders leave alone.
                      if (v.is_object()) {
                        if (auto s = decodeStrings(v.value("urls", Json()), path + ".urls", o.URLs); !s) return s;
                        if (auto s = decodeStrings(v.value("hashes", Json()), path + ".hashes", o.Hashes); !s) {
                          return s;
                        }
                        if (auto s = decodeString(v.value("baseHash", Json()), path + ".baseHash", o.BaseHash); !s) {
                          return s;
                        }
                      }
                      o.URLs = TrimmedNonBlank(o.URLs);
                      o.Hashes = TrimmedNonBlank(o.Hashes);
                      o.BaseHash = Trim(o.BaseHash);
                      std::string key = NormalizeManifestOverrideKey(k);
                      // An override without a URL is dropped even when it has hashes or a base
                      // hash. Keys that differ only in case or outer spaces fall together here,
                      // and the later one wins.
                      if (!key.empty() && !o.URLs.empty()) cfg.ManifestDownloadOverrides[key] = std::move(o);
                      return {};
                    });
  if (!st) return Fail(st.error());

  st = decodeObject(get("manifest_json_overrides"), "manifest_json_overrides",
                    [&](const std::string& k, const Json& v) -> Status {
                      std::string path = "manifest_json_overrides." + k;
                      if (!v.is_null() && !v.is_object()) return Fail(typeError(path, "an object", v));
                      ManifestOverride o;
                      if (v.is_object()) {
                        if (auto s = decodeString(v.value("json", Json()), path + ".json", o.JSON); !s) return s;
                        if (auto s = decodeString(v.value("baseHash", Json()), path + ".baseHash", o.BaseHash); !s) {
                          return s;
                        }
                      }
                      std::string key = NormalizeManifestOverrideKey(k);
                      // Trimming serves only to test for blank; the manifest text itself is kept
                      // exactly as stored, outer whitespace included.
                      if (!key.empty() && !TrimView(o.JSON).empty()) cfg.ManifestJSONOverrides[key] = std::move(o);
                      return {};
                    });
  if (!st) return Fail(st.error());

  std::vector<std::string> hidden;
  if (auto s = decodeStrings(get("hidden_catalog_packages"), "hidden_catalog_packages", hidden); !s) {
    return Fail(s.error());
  }
  // Goes through AddHidden so that the list is normalised and free of duplicates after every read:
  // "Git" and "main/git" in the file become the single entry "main/git".
  for (const auto& h : hidden) AddHidden(cfg, h);

  if (auto s = decodeBool(get("verbose"), "verbose", cfg.Verbose); !s) return Fail(s.error());
  if (auto s = decodeBool(get("parallel_download"), "parallel_download", cfg.ParallelDownload); !s) {
    return Fail(s.error());
  }
  if (auto s = decodeBool(get("color"), "color", cfg.Color); !s) return Fail(s.error());

  st = decodeObject(get("known_bucket_urls"), "known_bucket_urls", [&](const std::string& k, const Json& v) {
    std::string url;
    if (auto s = decodeString(v, "known_bucket_urls." + k, url); !s) return s;
    std::string name = Trim(k);
    url = Trim(url);
    if (!name.empty() && !url.empty()) cfg.KnownBucketURLs[name] = url;
    return Status{};
  });
  if (!st) return Fail(st.error());

  // Whole and fractional numbers are both accepted. 0 is kept as a value of its own, distinct from
  // an absent key, because it turns the check off.
  if (const Json& v = get("zip_max_expansion_ratio"); !v.is_null()) {
    if (!v.is_number() || v.get<double>() < 0) {
      return Fail(typeError("zip_max_expansion_ratio", "a number of at least 0", v));
    }
    cfg.ZipMaxExpansionRatio = v.get<double>();
  }

  if (auto s = decodeInt(get("download_stall_timeout"), "download_stall_timeout", cfg.DownloadStallTimeout); !s) {
    return Fail(s.error());
  }
  // A timeout of 0 or less fails the read; it is not moved to the nearest allowed value as the
  // check interval is.
  if (cfg.DownloadStallTimeout && *cfg.DownloadStallTimeout < 1) {
    return Fail(typeError("download_stall_timeout", "a whole number of seconds of at least 1", get("download_stall_timeout")));
  }

  if (const Json& v = get("github_hosts"); !v.is_null()) {
    if (!v.is_object()) return Fail(typeError("github_hosts", "an object", v));
    // Starts from the built-in hosts, so an object holding only "web" changes that prefix and
    // keeps the other three. A null member also keeps the built-in prefix, while an empty string
    // replaces it with one that matches nothing.
    GitHubHosts h;
    for (auto [key, field] : {std::pair{"web", &h.Web}, std::pair{"raw", &h.Raw},
                              std::pair{"release_assets", &h.ReleaseAssets},
                              std::pair{"source_archives", &h.SourceArchives}}) {
      if (!v.contains(key)) continue;
      if (auto s = decodeString(v.at(key), std::string("github_hosts.") + key, *field); !s) return Fail(s.error());
      *field = Trim(*field);
    }
    cfg.GitHubHostsSetting = h;
  }

  if (auto s = decodeString(get("script_interpreter"), "script_interpreter", cfg.ScriptInterpreter); !s) {
    return Fail(s.error());
  }
  cfg.ScriptInterpreter = Trim(cfg.ScriptInterpreter);

  st = decodeObject(get("tool_sources"), "tool_sources", [&](const std::string& k, const Json& v) -> Status {
    std::string path = "tool_sources." + k;
    if (!v.is_null() && !v.is_object()) return Fail(typeError(path, "an object", v));
    ToolSource src;
    if (v.is_object()) {
      if (auto s = decodeStrings(v.value("urls", Json()), path + ".urls", src.URLs); !s) return s;
      if (auto s = decodeString(v.value("sha256", Json()), path + ".sha256", src.Sha256); !s) return s;
    }
    src.URLs = TrimmedNonBlank(src.URLs);
    src.Sha256 = Trim(src.Sha256);
    std::string name = Trim(k);
    // A hash alone or URLs alone are enough to keep the entry; only one with neither is dropped.
    if (!name.empty() && (!src.URLs.empty() || !src.Sha256.empty())) cfg.ToolSources[name] = std::move(src);
    return {};
  });
  if (!st) return Fail(st.error());
  return cfg;
}

// Takes no lock itself: the caller must hold the ones Update takes from before its read until this
// returns. An empty root is refused because the path would then be a plain "config.json" in the
// current folder.
Status write(const fs::path& root, const Config& cfg) {
  if (root.empty()) return Fail("zarn root directory unavailable");
  if (auto st = platform::AtomicWriteFile(ConfigPath(root), DumpJson(ConfigToJson(cfg)), fs::perms(0644)); !st) {
    return FailWrap("write config", st.error());
  }
  return {};
}

}  // namespace

// Returns true only when the list grew; a blank or already hidden reference gives false and
// changes nothing. New entries go to the end, which keeps the file's order.
bool AddHidden(Config& cfg, std::string_view ref) {
  std::string norm = NormalizeCatalogPackageRef(ref);
  if (norm.empty()) return false;
  for (const auto& h : cfg.HiddenCatalogPackages) {
    if (h == norm) return false;
  }
  cfg.HiddenCatalogPackages.push_back(std::move(norm));
  return true;
}

fs::path ConfigPath(const fs::path& root) { return root / kConfigFile; }

// Takes no lock, and must not start to, since Update calls it while holding both. Readers can do
// without because the file is replaced in one step, so they see either the old content or the new.
Result<Config> ReadConfig(const fs::path& root) {
  if (root.empty()) return Config{};
  fs::path path = ConfigPath(root);
  auto text = platform::ReadFile(path);
  if (!text) {
    // Only a missing file counts as empty settings. Any other read failure has to stay an error,
    // or a setter would carry on with an empty Config and overwrite settings it could not read.
    if (text.error().Is(ErrorKind::NotExist)) return Config{};
    return FailWrap("read config", text.error());
  }
  // A parse failure names the file: it is the user who has to mend it.
  auto doc = ParseJson(*text);
  if (!doc) return FailWrap("parse config", Error::Wrap(path.string(), doc.error()));
  auto cfg = decode(*doc);
  if (!cfg) return FailWrap("parse config", Error::Wrap(path.string(), cfg.error()));
  return cfg;
}

// The counterpart of decode. Optional settings are tested for presence, not for their value, so an
// absent one leaves no key and the reader's default still applies.
Json ConfigToJson(const Config& c) {
  Json j = Json::object();
  SetIfNotEmpty(j, "github_proxy", c.GitHubProxy);
  if (c.DownloadWorkers) j["download_workers"] = *c.DownloadWorkers;
  if (c.BucketCheckIntervalMinutes) {
    // Normalised again on the way out, because a Config may have been changed since decode filled
    // it.
    j["bucket_check_interval_minutes"] = NormalizeBucketCheckInterval(*c.BucketCheckIntervalMinutes);
  }
  if (c.BucketSyncMode && !TrimView(*c.BucketSyncMode).empty()) {
    j["bucket_sync_mode"] = NormalizeBucketSyncMode(*c.BucketSyncMode);
  }
  if (!c.BucketDescriptions.empty()) {
    Json m = Json::object();
    for (const auto& [k, v] : c.BucketDescriptions) m[k] = v;
    j["bucket_descriptions"] = std::move(m);
  }
  if (!c.ManifestDownloadOverrides.empty()) {
    Json m = Json::object();
    for (const auto& [k, o] : c.ManifestDownloadOverrides) {
      Json e = Json::object();
      SetIfNotEmpty(e, "urls", o.URLs);
      SetIfNotEmpty(e, "hashes", o.Hashes);
      SetIfNotEmpty(e, "baseHash", o.BaseHash);
      m[k] = std::move(e);
    }
    j["manifest_download_overrides"] = std::move(m);
  }
  if (!c.ManifestJSONOverrides.empty()) {
    Json m = Json::object();
    // Both members are written even when the base hash is empty, unlike in the download overrides
    // above; decode reads an empty and a missing one alike.
    for (const auto& [k, o] : c.ManifestJSONOverrides) m[k] = Json{{"json", o.JSON}, {"baseHash", o.BaseHash}};
    j["manifest_json_overrides"] = std::move(m);
  }
  SetIfNotEmpty(j, "hidden_catalog_packages", c.HiddenCatalogPackages);
  SetIfNotEmpty(j, "verbose", c.Verbose);
  SetIfNotEmpty(j, "parallel_download", c.ParallelDownload);
  SetIfNotEmpty(j, "color", c.Color);
  if (!c.KnownBucketURLs.empty()) {
    Json m = Json::object();
    for (const auto& [k, v] : c.KnownBucketURLs) m[k] = v;
    j["known_bucket_urls"] = std::move(m);
  }
  // A ratio of 0 is written too, since the test is on the optional; otherwise a disabled check
  // would come back as the default on the next read.
  if (c.ZipMaxExpansionRatio) j["zip_max_expansion_ratio"] = *c.ZipMaxExpansionRatio;
  if (c.DownloadStallTimeout) j["download_stall_timeout"] = *c.DownloadStallTimeout;
  if (c.GitHubHostsSetting) {
    const GitHubHosts& h = *c.GitHubHostsSetting;
    // Writes all four prefixes, so after any setter has run, a file that named only one host also
    // spells out the other three.
    j["github_hosts"] = Json{{"web", h.Web}, {"raw", h.Raw}, {"release_assets", h.ReleaseAssets},
                             {"source_archives", h.SourceArchives}};
  }
  if (!c.ToolSources.empty()) {
    Json m = Json::object();
    for (const auto& [k, src] : c.ToolSources) {
      Json e = Json::object();
      SetIfNotEmpty(e, "urls", src.URLs);
      SetIfNotEmpty(e, "sha256", src.Sha256);
      m[k] = std::move(e);
    }
    j["tool_sources"] = std::move(m);
  }
  SetIfNotEmpty(j, "script_interpreter", c.ScriptInterpreter);
  return j;
}

// The path for a read-change-write: lock, read, let `change` edit the Config, write. `change`
// returns true to have the result written, false when there is nothing to store, or an error,
// which is passed on. It runs with the locks held, so it must not call Update for the same root.
Status Update(const fs::path& root, const std::function<Result<bool>(Config&)>& change) {
  if (root.empty()) return Fail("zarn root directory unavailable");
  // Setters of one file take turns within the process...
  std::lock_guard lock(layout::RootLayout(root).Mutex("settings", kConfigFile));
  // The command line and the desktop program share one root: their setters
  // take turns through a lock file beside the settings.
  // A root that does not exist yet has no other writer (and the write fails).
  std::optional<platform::FileLock> across;
  // The error_code overload gives false instead of throwing when the folder cannot be examined.
  if (std::error_code ec; fs::is_directory(root, ec)) {
    auto l = platform::FileLock::Acquire(root / kConfigLockFile, platform::FileLock::Mode::Exclusive);
    if (!l) return FailWrap("lock config", l.error());
    // Moved into the outer optional so the lock outlives this block and is held until after the
    // write. Locals are destroyed in reverse order, so it goes before the process mutex is
    // released.
    across = std::move(*l);
  }
  // Read only once both locks are held. If two setters read first and then took turns writing, the
  // second would put back its older copy and undo the first one's change.
  auto cfg = ReadConfig(root);
  if (!cfg) return Fail(cfg.error());
  auto changed = change(*cfg);
  // On an error the file stays untouched, even if `change` had already altered part of the Config,
  // which is a copy in memory.
  if (!changed) return Fail(changed.error());
  // With nothing changed the file is not rewritten, and a missing one is not created.
  if (!*changed) return {};
  return write(root, *cfg);
}

}  // namespace zarn::config
