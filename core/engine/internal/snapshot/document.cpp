// The snapshot document: its JSON form, reading it with strict types, and
// the checks that stand between a file from elsewhere and the root.
#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <set>

#include "core/base/strings.hpp"
#include "core/bucket/bucket.hpp"
#include "core/engine/internal/runtime/pkgref.hpp"
#include "core/engine/internal/snapshot/snapshot.hpp"
#include "core/git/git.hpp"

namespace zarn::snapshot {
namespace {

struct InvalidFormatDetail : ErrorDetail {};

Error sentinel() {
  return Error(std::string(kInvalidFormat), ErrorKind::InvalidArgument)
      .WithDetail(std::make_shared<InvalidFormatDetail>());
}

std::unexpected<Error> invalid(std::string_view detail) {
  return Fail(Error::WrapText(fmt::format("{}: {}", kInvalidFormat, detail), sentinel(), ErrorKind::InvalidArgument));
}

// Nothing for an absent key or an explicit null.
const Json* member(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

Status readString(const Json& obj, std::string_view key, std::string_view where, std::string& out) {
  const Json* v = member(obj, key);
  if (!v) return {};
  if (!v->is_string()) return invalid(fmt::format("{}{} must be a string", where, key));
  out = v->get<std::string>();
  return {};
}

Status readBool(const Json& obj, std::string_view key, std::string_view where, bool& out) {
  const Json* v = member(obj, key);
  if (!v) return {};
  if (!v->is_boolean()) return invalid(fmt::format("{}{} must be true or false", where, key));
  out = v->get<bool>();
  return {};
}

Result<std::optional<int64_t>> readInteger(const Json& obj, std::string_view key, std::string_view where) {
  const Json* v = member(obj, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(v->get<uint64_t>());
  }
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
  return invalid(fmt::format("{}{} must be an integer", where, key));
}

// An object member that must be an object (or absent).
Result<const Json*> readObject(const Json& obj, std::string_view key, std::string_view where) {
  const Json* v = member(obj, key);
  if (v && !v->is_object()) return invalid(fmt::format("{}{} must be an object", where, key));
  return v;
}

Result<const Json*> readArray(const Json& obj, std::string_view key, std::string_view where) {
  const Json* v = member(obj, key);
  if (v && !v->is_array()) return invalid(fmt::format("{}{} must be an array", where, key));
  return v;
}

// The first two format checks, run before the rest of the document is read:
// a document of another kind or schema may be shaped differently.
Status checkHeader(std::string_view kind, int64_t schema) {
  if (!kind.empty() && kind != kKind) return invalid(fmt::format("unsupported kind {}", Quote(kind)));
  if (schema != 0 && schema != kSchemaVersion) return invalid(fmt::format("unsupported schemaVersion {}", schema));
  return {};
}

Status readDevice(const Json& doc, Device& d) {
  auto obj = readObject(doc, "device", "");
  if (!obj) return Fail(obj.error());
  if (!*obj) return {};
  for (auto [key, out] : {std::pair{"deviceId", &d.DeviceID}, std::pair{"displayName", &d.DisplayName},
                          std::pair{"hostname", &d.Hostname}, std::pair{"os", &d.OS}, std::pair{"arch", &d.Arch}}) {
    if (auto st = readString(**obj, key, "device.", *out); !st) return st;
  }
  return {};
}

Status readPackages(const Json& core, std::vector<PackageEntry>& out) {
  auto arr = readArray(core, "packages", "core.");
  if (!arr) return Fail(arr.error());
  if (!*arr) return {};
  for (size_t i = 0; i < (*arr)->size(); ++i) {
    const Json& el = (**arr)[i];
    std::string where = fmt::format("core.packages[{}]", i);
    if (!el.is_object()) return invalid(where + " must be an object");
    where += '.';
    PackageEntry p;
    for (auto [key, text] :
         {std::pair{"name", &p.Name}, std::pair{"bucket", &p.Bucket}, std::pair{"version", &p.Version}}) {
      if (auto st = readString(el, key, where, *text); !st) return st;
    }
    if (auto st = readBool(el, "current", where, p.Current); !st) return st;
    if (auto st = readBool(el, "versionLocked", where, p.VersionLocked); !st) return st;
    out.push_back(std::move(p));
  }
  return {};
}

Status readBuckets(const Json& core, std::vector<BucketEntry>& out) {
  auto arr = readArray(core, "buckets", "core.");
  if (!arr) return Fail(arr.error());
  if (!*arr) return {};
  for (size_t i = 0; i < (*arr)->size(); ++i) {
    const Json& el = (**arr)[i];
    std::string where = fmt::format("core.buckets[{}]", i);
    if (!el.is_object()) return invalid(where + " must be an object");
    where += '.';
    BucketEntry b;
    if (auto st = readString(el, "name", where, b.Name); !st) return st;
    if (auto st = readString(el, "url", where, b.URL); !st) return st;
    out.push_back(std::move(b));
  }
  return {};
}

Status readConfig(const Json& core, ConfigState& c) {
  auto obj = readObject(core, "config", "core.");
  if (!obj) return Fail(obj.error());
  if (!*obj) return {};
  if (auto st = readString(**obj, kKeyGitHubProxy, "core.config.", c.GitHubProxy); !st) return st;
  if (auto st = readString(**obj, kKeyBucketSyncMode, "core.config.", c.BucketSyncMode); !st) return st;
  auto workers = readInteger(**obj, kKeyDownloadWorkers, "core.config.");
  if (!workers) return Fail(workers.error());
  if (*workers) {
    if (**workers <= 0 || **workers > INT_MAX) {
      return invalid(fmt::format("core.config.downloadWorkers {} must be a whole number greater than 0", **workers));
    }
    c.DownloadWorkers = static_cast<int>(**workers);
  }
  return {};
}

// ---- checks of what an apply acts on ----

// A mirror prefix: an http(s) address with a host, nothing that could end
// the text early or hide in a log line.
Status checkProxyPrefix(std::string_view prefix) {
  std::string lower = ToLower(prefix);
  std::string_view rest;
  if (StartsWith(lower, "https://")) {
    rest = prefix.substr(8);
  } else if (StartsWith(lower, "http://")) {
    rest = prefix.substr(7);
  } else {
    return invalid(fmt::format("core.config.githubProxy {} is not an http or https address", Quote(prefix)));
  }
  if (rest.empty() || rest.front() == '/') {
    return invalid(fmt::format("core.config.githubProxy {} has no host", Quote(prefix)));
  }
  for (unsigned char c : prefix) {
    if (c <= 0x20 || c == 0x7f) {
      return invalid(fmt::format("core.config.githubProxy {} contains a blank or control character", Quote(prefix)));
    }
  }
  return {};
}

Status checkConfig(const ConfigState& c) {
  for (const auto& part : Split(c.GitHubProxy, ',')) {
    std::string p = Trim(part);
    if (!p.empty()) {
      if (auto st = checkProxyPrefix(p); !st) return st;
    }
  }
  std::string mode = ToLower(Trim(c.BucketSyncMode));
  if (!mode.empty() && mode != "auto" && mode != "manual") {
    return invalid(fmt::format("core.config.bucketSyncMode {} is not \"auto\" or \"manual\"", Quote(c.BucketSyncMode)));
  }
  if (c.DownloadWorkers && *c.DownloadWorkers <= 0) {
    return invalid(
        fmt::format("core.config.downloadWorkers {} must be a whole number greater than 0", *c.DownloadWorkers));
  }
  return {};
}

Status checkPackage(const PackageEntry& p, size_t i) {
  auto refuse = [&](const Error& why) { return invalid(fmt::format("core.packages[{}]: {}", i, why.Message())); };
  std::string name = Trim(p.Name), version = Trim(p.Version), bucket = Trim(p.Bucket);
  if (auto st = runtime::ValidatePackageName(name); !st) return refuse(st.error());
  if (auto st = runtime::ValidatePackageVersion(version); !st) return refuse(st.error());
  if (!bucket.empty()) {
    if (auto st = bucket::ValidateBucketName(bucket); !st) return refuse(st.error());
  }
  // The reference an install is given must name this package and version
  // and nothing else ('@' in a name would move the version split).
  runtime::PkgRef back = runtime::ParsePkgRef(InstallRef(p));
  std::string want_bucket = bucket.empty() ? std::string(runtime::kDefaultBucket) : bucket;
  if (back.Name != name || back.Version != version ||
      !EqualFold(runtime::PackageBucketName(InstallRef(p)), want_bucket)) {
    return refuse(Error(fmt::format("{} is not a plain package reference", Quote(InstallRef(p)))));
  }
  return {};
}

Status checkBucket(const BucketEntry& b, size_t i) {
  auto refuse = [&](const Error& why) { return invalid(fmt::format("core.buckets[{}]: {}", i, why.Message())); };
  if (auto st = bucket::ValidateBucketName(Trim(b.Name)); !st) return refuse(st.error());
  std::string url = Trim(b.URL);
  if (!url.empty()) {
    if (auto st = git::ValidateRepoURL(url); !st) return refuse(st.error());
  }
  return {};
}

}  // namespace

bool IsInvalidFormat(const Error& err) { return err.As<InvalidFormatDetail>() != nullptr; }

Status Validate(const Snapshot& s) {
  if (auto st = checkHeader(s.Kind, s.SchemaVersion); !st) return st;
  if (TrimView(s.Device.DeviceID).empty()) return Fail(sentinel());
  for (size_t i = 0; i < s.Core.Packages.size(); ++i) {
    if (TrimView(s.Core.Packages[i].Name).empty()) return invalid(fmt::format("core.packages[{}] name is required", i));
  }
  for (size_t i = 0; i < s.Core.Buckets.size(); ++i) {
    if (TrimView(s.Core.Buckets[i].Name).empty()) return invalid(fmt::format("core.buckets[{}] name is required", i));
  }
  // Beyond the format: everything a plan could hand to git, the install
  // pipeline or config.json.
  std::set<std::string> current;
  for (size_t i = 0; i < s.Core.Packages.size(); ++i) {
    const PackageEntry& p = s.Core.Packages[i];
    if (auto st = checkPackage(p, i); !st) return st;
    if (p.Current && !current.insert(ToLower(Trim(p.Name))).second) {
      return invalid(fmt::format("core.packages[{}]: a second current version of {}", i, Quote(Trim(p.Name))));
    }
  }
  for (size_t i = 0; i < s.Core.Buckets.size(); ++i) {
    if (auto st = checkBucket(s.Core.Buckets[i], i); !st) return st;
  }
  return checkConfig(s.Core.Config);
}

Result<Snapshot> SnapshotFromJson(const Json& doc) {
  if (doc.is_null())
    return Fail(
        Error::WrapText(std::string(kInvalidFormat) + ": snapshot is nil", sentinel(), ErrorKind::InvalidArgument));
  if (!doc.is_object()) return invalid("the document is not a JSON object");
  Snapshot s;
  s.Kind.clear();
  if (auto st = readString(doc, "kind", "", s.Kind); !st) return Fail(st.error());
  auto schema = readInteger(doc, "schemaVersion", "");
  if (!schema) return Fail(schema.error());
  if (auto st = checkHeader(s.Kind, schema->value_or(0)); !st) return Fail(st.error());
  s.SchemaVersion = static_cast<int>(schema->value_or(0));

  for (auto [key, out] : {std::pair{"id", &s.ID}, std::pair{"createdAt", &s.CreatedAt}, std::pair{"source", &s.Source},
                          std::pair{"notes", &s.Notes}}) {
    if (auto st = readString(doc, key, "", *out); !st) return Fail(st.error());
  }
  if (auto st = readDevice(doc, s.Device); !st) return Fail(st.error());
  auto core = readObject(doc, "core", "");
  if (!core) return Fail(core.error());
  if (*core) {
    if (auto st = readPackages(**core, s.Core.Packages); !st) return Fail(st.error());
    if (auto st = readBuckets(**core, s.Core.Buckets); !st) return Fail(st.error());
    if (auto st = readConfig(**core, s.Core.Config); !st) return Fail(st.error());
  }
  if (auto st = Validate(s); !st) return Fail(st.error());
  return s;
}

Result<Snapshot> ParseSnapshot(std::string_view text) {
  auto doc = ParseJson(text);
  if (!doc) return invalid(doc.error().Message());
  return SnapshotFromJson(*doc);
}

// ---- JSON form ----

Json ToJson(const PackageEntry& p) {
  Json j = Json::object();
  j["name"] = p.Name;
  SetIfNotEmpty(j, "bucket", p.Bucket);
  SetIfNotEmpty(j, "version", p.Version);
  SetIfNotEmpty(j, "current", p.Current);
  SetIfNotEmpty(j, "versionLocked", p.VersionLocked);
  return j;
}

Json ToJson(const BucketEntry& b) {
  Json j = Json::object();
  j["name"] = b.Name;
  SetIfNotEmpty(j, "url", b.URL);
  return j;
}

Json ToJson(const Snapshot& s) {
  Json j = Json::object();
  j["schemaVersion"] = s.SchemaVersion;
  j["kind"] = s.Kind;
  j["id"] = s.ID;
  j["createdAt"] = s.CreatedAt;
  SetIfNotEmpty(j, "source", s.Source);
  SetIfNotEmpty(j, "notes", s.Notes);
  Json d = Json::object();
  d["deviceId"] = s.Device.DeviceID;
  SetIfNotEmpty(d, "displayName", s.Device.DisplayName);
  SetIfNotEmpty(d, "hostname", s.Device.Hostname);
  d["os"] = s.Device.OS;
  d["arch"] = s.Device.Arch;
  j["device"] = std::move(d);

  Json packages = Json::array(), buckets = Json::array(), config = Json::object();
  for (const auto& p : s.Core.Packages) packages.push_back(ToJson(p));
  for (const auto& b : s.Core.Buckets) buckets.push_back(ToJson(b));
  SetIfNotEmpty(config, kKeyGitHubProxy, s.Core.Config.GitHubProxy);
  if (s.Core.Config.DownloadWorkers) config[std::string(kKeyDownloadWorkers)] = *s.Core.Config.DownloadWorkers;
  SetIfNotEmpty(config, kKeyBucketSyncMode, s.Core.Config.BucketSyncMode);
  j["core"] = Json{{"packages", std::move(packages)}, {"buckets", std::move(buckets)}, {"config", std::move(config)}};
  return j;
}

Json ToJson(const Plan& p) {
  Json j = Json::object();
  auto list = [&](std::string_view key, const auto& items) {
    if (items.empty()) return;
    Json arr = Json::array();
    for (const auto& item : items) arr.push_back(ToJson(item));
    j[std::string(key)] = std::move(arr);
  };
  list("bucketsToAdd", p.BucketsToAdd);
  list("packagesToInstall", p.PackagesToInstall);
  list("packagesToActivate", p.PackagesToActivate);
  if (!p.ConfigChanges.empty()) {
    Json arr = Json::array();
    for (const auto& c : p.ConfigChanges) {
      Json change{{"key", c.Key}};
      SetIfNotEmpty(change, "from", c.From);
      SetIfNotEmpty(change, "to", c.To);
      arr.push_back(std::move(change));
    }
    j["configChanges"] = std::move(arr);
  }
  SetIfNotEmpty(j, "bucketsToRemove", p.BucketsToRemove);
  SetIfNotEmpty(j, "packagesToRemove", p.PackagesToRemove);
  return j;
}

}  // namespace zarn::snapshot
