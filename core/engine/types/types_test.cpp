#include "core/engine/types/types.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zarn::types {
namespace {

using namespace std::chrono_literals;

TEST(RecordJsonTest, ResultForms) {
  struct Case {
    const char* name;
    Result r;
    const char* want;
  };
  Result full{.Name = "git",
              .Version = "2.45.1",
              .Status = "failed",
              .Message = "boom",
              .Duration = 2500ms,
              .Files = {"a", "b"},
              .Size = 10,
              .Error = Error("download: timeout"),
              .Manifest = ManifestInfo{.URL = "https://x/git.7z", .Binaries = {{.Name = "git.exe"}}},
              .Suggestions = {{"Git", "main/git"}}};
  const Case cases[] = {
      {"truncated duration, no error", Result{.Name = "foo", .Status = "success", .Duration = 1900us},
       R"({"name":"foo","status":"success","durationMs":1})"},
      {"everything", full,
       R"({"name":"git","version":"2.45.1","status":"failed","message":"boom","durationMs":2500,"files":["a","b"],)"
       R"("size":10,"error":"download: timeout","manifest":{"url":"https://x/git.7z","binaries":[{"name":"git.exe"}]},)"
       R"("suggestions":[{"label":"Git","ref":"main/git"}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(DumpJsonCompact(ToJson(c.r)), c.want) << c.name;
}

TEST(RecordJsonTest, PackageForms) {
  EXPECT_EQ(DumpJsonCompact(ToJson(Package{.Name = "foo"})), R"({"name":"foo","version":""})");
  Package p{.Name = "7zip",
            .Version = "24.08",
            .Description = "archiver",
            .Homepage = "https://7-zip.org",
            .Bucket = "main",
            .Deprecated = true,
            .InstalledAt = "2025-01-02T03:04:05Z",
            .InstalledSize = 5,
            .DetectedVersion = "24.09",
            .VersionDetectSrc = "exe",
            .ExternallyUpdated = true,
            .Manifest = ManifestInfo{.Hash = "abc",
                                     .Size = 7,
                                     .ExtractDir = "x",
                                     .Binaries = {{"7z.exe", "bin/7z.exe", "7z", "-y"}},
                                     .EnvPath = {"bin"},
                                     .Architecture = "64bit",
                                     .Depends = {"dark"},
                                     .PostInstall = "echo",
                                     .Description = "d",
                                     .Homepage = "h"}};
  EXPECT_EQ(
      DumpJsonCompact(ToJson(p)),
      R"({"name":"7zip","version":"24.08","description":"archiver","homepage":"https://7-zip.org","bucket":"main",)"
      R"("deprecated":true,"installedAt":"2025-01-02T03:04:05Z","installedSize":5,"detectedVersion":"24.09",)"
      R"("versionDetectSrc":"exe","externallyUpdated":true,"manifest":{"hash":"abc","size":7,"extractDir":"x",)"
      R"("binaries":[{"name":"7z.exe","source":"bin/7z.exe","alias":"7z","arguments":"-y"}],"envPath":["bin"],)"
      R"("architecture":"64bit","depends":["dark"],"postInstall":"echo","description":"d","homepage":"h"}})");
}

}  // namespace
}  // namespace zarn::types
