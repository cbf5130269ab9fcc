#include "core/engine/types/types.hpp"

#include <cmath>

#include "core/message/message.hpp"

namespace zarn::types {
namespace {

// Whole percentages are written as integers ("100", not "100.0"), the form
// other JSON producers of these events use.
Json number(double v) {
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9e15) return static_cast<int64_t>(v);
  return v;
}

}  // namespace

ProgressEvent NewProgressEvent(std::string_view phase, std::string_view package, std::string_view status,
                               std::string_view message_key, Json message_args, double percentage, int64_t bytes,
                               int64_t total_bytes) {
  ProgressEvent ev;
  ev.Phase = phase;
  ev.Package = package;
  ev.Status = status;
  ev.MessageKey = message_key;
  ev.MessageArgs = message_args.is_null() ? Json::object() : std::move(message_args);
  ev.Message = message::FormatEN(message_key, ev.MessageArgs);
  ev.Percentage = percentage;
  ev.Bytes = bytes;
  ev.TotalBytes = total_bytes;
  ev.Timestamp = std::chrono::system_clock::now();
  return ev;
}

void ReportProgress(ProgressReporter* reporter, std::string_view phase, std::string_view package,
                    std::string_view status, Json message_args, double percentage, std::string_view message_key,
                    int64_t bytes, int64_t total_bytes) {
  if (!reporter) return;
  reporter->ReportProgress(
      NewProgressEvent(phase, package, status, message_key, std::move(message_args), percentage, bytes, total_bytes));
}

Json ToJson(const ProgressEvent& ev) {
  Json j = Json::object();
  j["phase"] = ev.Phase;
  j["package"] = ev.Package;
  SetIfNotEmpty(j, "item", ev.Item);
  j["status"] = ev.Status;
  SetIfNotEmpty(j, "messageKey", ev.MessageKey);
  SetIfNotEmpty(j, "messageArgs", ev.MessageArgs);
  j["message"] = ev.Message;
  j["percentage"] = number(ev.Percentage);
  SetIfNotEmpty(j, "bytes", ev.Bytes);
  SetIfNotEmpty(j, "totalBytes", ev.TotalBytes);
  j["timestamp"] = FormatUTCNano(ev.Timestamp);
  return j;
}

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
