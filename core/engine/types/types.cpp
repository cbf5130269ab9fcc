#include "core/engine/types/types.hpp"

namespace zarn::types {
Json ToJson(const BinaryInfo& b) {
  Json j = Json::object();
  j["name"] = b.Name;
  SetIfNotEmpty(j, "source", b.Source);
  SetIfNotEmpty(j, "alias", b.Alias);
  SetIfNotEmpty(j, "arguments", b.Arguments);
  return j;
}

Json ToJson(const ManifestInfo& m) {
  Json j = Json::object();
  SetIfNotEmpty(j, "url", m.URL);
  SetIfNotEmpty(j, "hash", m.Hash);
  SetIfNotEmpty(j, "size", m.Size);
  SetIfNotEmpty(j, "extractDir", m.ExtractDir);
  if (!m.Binaries.empty()) {
    Json bins = Json::array();
    for (const auto& b : m.Binaries) bins.push_back(ToJson(b));
    j["binaries"] = std::move(bins);
  }
  SetIfNotEmpty(j, "envPath", m.EnvPath);
  SetIfNotEmpty(j, "architecture", m.Architecture);
  SetIfNotEmpty(j, "depends", m.Depends);
  SetIfNotEmpty(j, "postInstall", m.PostInstall);
  SetIfNotEmpty(j, "description", m.Description);
  SetIfNotEmpty(j, "homepage", m.Homepage);
  return j;
}

Json ToJson(const PackageSuggestion& s) { return Json{{"label", s.Label}, {"ref", s.Ref}}; }

Json ToJson(const Result& r) {
  Json j = Json::object();
  j["name"] = r.Name;
  SetIfNotEmpty(j, "version", r.Version);
  j["status"] = r.Status;
  SetIfNotEmpty(j, "message", r.Message);
  j["durationMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(r.Duration).count();
  SetIfNotEmpty(j, "files", r.Files);
  SetIfNotEmpty(j, "size", r.Size);
  if (r.Error) j["error"] = r.Error->Message();
  if (r.Manifest) j["manifest"] = ToJson(*r.Manifest);
  if (!r.Suggestions.empty()) {
    Json list = Json::array();
    for (const auto& s : r.Suggestions) list.push_back(ToJson(s));
    j["suggestions"] = std::move(list);
  }
  return j;
}

Json ToJson(const Package& p) {
  Json j = Json::object();
  j["name"] = p.Name;
  j["version"] = p.Version;
  SetIfNotEmpty(j, "description", p.Description);
  SetIfNotEmpty(j, "homepage", p.Homepage);
  SetIfNotEmpty(j, "bucket", p.Bucket);
  SetIfNotEmpty(j, "deprecated", p.Deprecated);
  SetIfNotEmpty(j, "installedAt", p.InstalledAt);
  SetIfNotEmpty(j, "installedSize", p.InstalledSize);
  SetIfNotEmpty(j, "detectedVersion", p.DetectedVersion);
  SetIfNotEmpty(j, "versionDetectSrc", p.VersionDetectSrc);
  SetIfNotEmpty(j, "externallyUpdated", p.ExternallyUpdated);
  if (p.Manifest) j["manifest"] = ToJson(*p.Manifest);
  return j;
}

}  // namespace zarn::types
