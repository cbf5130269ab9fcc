/*
 * Turns an install record into JSON and back, kept as one file in the folder of an installed
 * version. Saving fills a record from the manifest and the caller's arguments, then writes its
 * JSON; loading parses that file and checks types field by field.
 */
#include "core/apps/apps.hpp"
#include "core/platform/platform.hpp"

namespace zarn::apps {

Json InstallRecordToJson(const InstallRecord& rec) {
  Json j = Json::object();
  j["version"] = rec.Version;
  j["bucket"] = rec.Bucket;
  j["manifest"] = rec.Manifest;
  // Optional keys are written when they carry something, so a missing "unverified" reads back as
  // the field's default.
  if (rec.Unverified) j["unverified"] = true;
  if (!rec.Architecture.empty()) j["architecture"] = rec.Architecture;
  return j;
}

Status SaveInstallRecord(const fs::path& version_dir, std::string_view bucket, const Json& manifest, bool unverified,
                         std::string_view architecture) {
  if (manifest.is_null()) return Fail("manifest is nil");
  InstallRecord rec;
  if (manifest.is_object()) {
    // A manifest whose version is a number, say 7, leaves Version empty instead of making the
    // conversion throw.
    if (auto it = manifest.find("version"); it != manifest.end() && it->is_string()) rec.Version = it->get<std::string>();
  }
  rec.Bucket = std::string(bucket);
  rec.Manifest = manifest;
  rec.Unverified = unverified;
  rec.Architecture = std::string(architecture);
  // Written in place, as other tools and older versions expect.
  return platform::WriteFile(version_dir / std::string(kInstallRecordFile), DumpJson(InstallRecordToJson(rec)),
                             fs::perms(0644));
}

Result<InstallRecord> LoadInstallRecord(const fs::path& version_dir) {
  auto text = platform::ReadFile(version_dir / std::string(kInstallRecordFile));
  if (!text) return Fail(text.error());
  auto j = ParseJson(*text);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail("install record is not a JSON object");
  InstallRecord rec;
  rec.Version = JsonString(*j, "version");
  rec.Bucket = JsonString(*j, "bucket");
  if (auto it = j->find("manifest"); it != j->end()) rec.Manifest = *it;
  // The type test comes before get<bool>, which would throw on a value such as "yes"; such a value
  // is ignored.
  if (auto it = j->find("unverified"); it != j->end() && it->is_boolean()) rec.Unverified = it->get<bool>();
  rec.Architecture = JsonString(*j, "architecture");
  return rec;
}

}  // namespace zarn::apps
