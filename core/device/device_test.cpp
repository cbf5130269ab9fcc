/*
 * Runs the identity functions against a temporary root and checks both the Info they return and
 * what is left on disk. The fixture collects log lines in a vector, and its helpers parse the
 * stored JSON and list the root without the lock file. The tests cover creation and reload,
 * validation with repair, failures that must leave the stored file alone, display names, client
 * stamps, and writers competing as threads and as processes. The label test works on a plain Info
 * and needs no root.
 */
#include "core/device/device.hpp"

#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>

#include <thread>

#include "core/base/log.hpp"
#include "core/base/strings.hpp"
#include "core/platform/platform.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::device {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Shape check without std::regex: '9' stands for any digit, 'x' for any
// lower-case hexadecimal digit, every other character for itself.
bool shaped(std::string_view s, std::string_view pattern) {
  // Equal lengths are what allow the loop to index both strings with i.
  if (s.size() != pattern.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool ok = pattern[i] == '9'   ? (c >= '0' && c <= '9')
                    : pattern[i] == 'x' ? ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))
                                        : c == pattern[i];
    if (!ok) return false;
  }
  return true;
}

class DeviceTest : public ::testing::Test {
 protected:
  // Repairs log a warning; keep them out of the test output.
  void SetUp() override {
    log::SetSink([this](log::Level, std::string_view line) { logged.emplace_back(line); });
  }
  // The sink captures this, so it has to be removed before the fixture and its vector are
  // destroyed.
  void TearDown() override { log::SetSink(nullptr); }

  TempDir root;
  std::vector<std::string> logged;
  fs::path file() const { return root / "device.json"; }
  Json stored() const { return Json::parse(ReadFile(file())); }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    // The writers' lock file stays for the next writer and is not listed.
    for (const auto& e : fs::directory_iterator(root.path())) {
      if (e.path().filename() != kDeviceLockFile) names.push_back(e.path().filename().string());
    }
    // Directory iteration has no fixed order, so the names are sorted to make comparisons and
    // names[0] dependable.
    std::sort(names.begin(), names.end());
    return names;
  }
  // The defaults give a document that passes validation once the identifier is good, so a case
  // changes only the field it is about.
  std::string doc(std::string_view id, int schema = 1, std::string_view created = "2025-01-02T03:04:05Z") const {
    return Json{{"schemaVersion", schema}, {"deviceId", id}, {"createdAt", created}}.dump();
  }
};

TEST_F(DeviceTest, EnsureCreatesAFreshIdentityOnceAndKeepsIt) {
  fs::path nested = root / "home/.zarn";  // the root itself is created too
  auto first = Ensure(nested);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_TRUE(shaped(first->DeviceID, std::string(32, 'x'))) << first->DeviceID;
  EXPECT_EQ(first->SchemaVersion, 1);
  EXPECT_TRUE(shaped(first->CreatedAt, "9999-99-99T99:99:99Z")) << first->CreatedAt;
  EXPECT_EQ(first->Platform.OS, platform::HostOS());
  EXPECT_EQ(first->Platform.Arch, platform::HostArch());

  std::string text = ReadFile(nested / "device.json");
  // Comparing the whole text shows that the returned Info and the stored document agree, including
  // the final newline.
  EXPECT_EQ(text, DumpJson(ToJson(*first)) + "\n");
  EXPECT_TRUE(text.starts_with("{\n  \"schemaVersion\": 1,\n  \"deviceId\": \"" + first->DeviceID + "\","));
  // A new identity has no clients, and ToJson then leaves the key out instead of writing an empty
  // object.
  EXPECT_EQ(text.find("clients"), std::string::npos);
#ifndef _WIN32  // no mode bits there
  struct stat st {};
  ASSERT_EQ(::stat((nested / "device.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
#endif

  auto again = Ensure(nested);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->DeviceID, first->DeviceID);
  EXPECT_EQ(again->CreatedAt, first->CreatedAt);
  EXPECT_EQ(Get(nested).value().DeviceID, first->DeviceID);
  // A second root gets an identifier of its own, so the identity belongs to the root and is not
  // derived from the machine.
  EXPECT_NE(Ensure(root / "other").value().DeviceID, first->DeviceID);
}

TEST_F(DeviceTest, ValidationAndRepair) {
  struct Case {
    std::string file;
    std::string error;  // empty: valid
  };
  // Sixteen digits is the shortest accepted length, and the upper case shows that either case
  // passes. The cases step just outside the limits: substr(1) leaves 15 digits, and 65 is one more
  // than the longest.
  const std::string id16 = "ABCDEF0123456789";
  const Case cases[] = {
      {doc(id16), ""},
      {doc("  " + id16 + " "), ""},
      {doc(std::string(64, 'a')), ""},
      {doc(id16, 2), ""},
      {doc(id16.substr(1)), "device.json: invalid deviceId"},
      {doc(std::string(65, 'a')), "device.json: invalid deviceId"},
      {doc("ABCDEF012345678g"), "device.json: invalid deviceId"},
      {doc(id16, 0), "device.json: unsupported schemaVersion 0"},
      {doc(id16, -1), "device.json: unsupported schemaVersion -1"},
      {doc(id16, 1, "  "), "device.json: missing createdAt"},
      {"{}", "device.json: unsupported schemaVersion 0"},
      {" \n", "device.json: empty document"},
      {"null", "device.json: empty document"},
      {"{\"schemaVersion\": 1, \"deviceId\": ", "parse device.json: "},
      {R"({"schemaVersion": "1", "deviceId": "ABCDEF0123456789", "createdAt": "x"})",
       "parse device.json: key \"schemaVersion\": expected an integer"},
      {R"({"schemaVersion": 1, "deviceId": "ABCDEF0123456789", "createdAt": "x", "clients": {"a": 1}})",
       "parse device.json: key \"clients.a\": expected an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Removes the quarantine files of the previous case, so the counts below concern this case
    // alone. The lock file is not in entries() and stays.
    for (const auto& name : entries()) fs::remove(root / name);
    WriteFile(file(), c.file);
    auto got = Get(root.path());
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->DeviceID, Trim(Json::parse(c.file)["deviceId"].get<std::string>()));
      auto ensured = Ensure(root.path());
      ASSERT_TRUE(ensured.has_value());
      EXPECT_EQ(ensured->DeviceID, got->DeviceID);
      EXPECT_EQ(stored()["deviceId"], got->DeviceID);  // written back trimmed
      // A valid file is rewritten in place, so no quarantine copy may appear beside it.
      EXPECT_EQ(entries(), std::vector<std::string>{"device.json"});
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(IsCorrupt(got.error()));
    // Only the start is compared, since the JSON parser supplies the rest of the message for the
    // truncated document.
    EXPECT_TRUE(got.error().Message().starts_with(c.error)) << got.error().Message();

    // Ensure keeps the damaged file for inspection and starts over.
    auto repaired = Ensure(root.path());
    ASSERT_TRUE(repaired.has_value()) << repaired.error().Message();
    EXPECT_EQ(repaired->SchemaVersion, 1);
    // The replacement is newly generated with 32 digits; the damaged file's identifier is not
    // carried over, even where it was well formed.
    EXPECT_EQ(repaired->DeviceID.size(), 32u);
    auto names = entries();
    // Exactly the new file and one quarantined file are expected. "device.json" is a prefix of the
    // other name and so sorts first.
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "device.json");
    // The pattern allows no counter suffix: the directory was cleared, so the first name tried is
    // free.
    EXPECT_TRUE(shaped(names[1], "device.json.corrupt.99999999T999999Z")) << names[1];
    // The quarantined bytes must equal the input, as they are all that is left for inspection.
    EXPECT_EQ(ReadFile(root / names[1]), c.file);
    ASSERT_FALSE(logged.empty());
    // The warning has to name the kept file, so that a user can find it.
    EXPECT_NE(logged.back().find(names[1]), std::string::npos) << logged.back();
    EXPECT_EQ(Get(root.path()).value().DeviceID, repaired->DeviceID);
  }
}

TEST_F(DeviceTest, QuarantineNeverOverwritesAnEarlierOne) {
  WriteFile(file(), "first");
  ASSERT_TRUE(Ensure(root.path()).has_value());
  WriteFile(file(), "second");
  // Both repairs can fall within the same second, and the second name then ends in ".1". The check
  // reads contents and not names, so it holds whether or not the clock moved on.
  ASSERT_TRUE(Ensure(root.path()).has_value());
  std::vector<std::string> kept;
  for (const auto& name : entries()) {
    if (name != "device.json") kept.push_back(ReadFile(root / name));
  }
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"first", "second"}));
}

// When the damaged file cannot be kept under its quarantine name, it stays
// where it is and no new identity replaces it. The root's path is chosen so
// that device.json and the writer's temporary name fit within PATH_MAX but
// the longer quarantine name does not, which fails the move (and any copy)
// even for root.
TEST_F(DeviceTest, DamagedFileThatCannotBeKeptAsideIsNotReplaced) {
#ifdef _WIN32
  GTEST_SKIP() << "builds a name at the POSIX path length limit";
#else
  // The quarantine name has 36 characters and the temporary one 24. With a PATH_MAX of 4096, want
  // is 4059: the quarantine path then needs 4059 + 1 + 36 = 4096 characters where 4095 fit beside
  // the terminating null, while the temporary path needs only 4084.
  const size_t quarantineName = std::string("device.json.corrupt.20261214T083900Z").size();
  const size_t tempName = std::string("device.json.tmp-01234567").size();
  const size_t want = PATH_MAX - 1 - quarantineName;  // the quarantine path is one byte too long
  ASSERT_LE(want + 1 + tempName, size_t{PATH_MAX - 1});
  std::string deep = root.path().string();
  while (want - deep.size() > 250) deep += "/" + std::string(200, 'd');
  // A pass of the loop adds 201 characters and runs only while more than 250 are missing, so 50 to
  // 250 remain afterwards. The last component is therefore 49 to 249 characters long, under the
  // usual limit of 255 for one name.
  deep += "/" + std::string(want - deep.size() - 1, 'd');
  ASSERT_EQ(deep.size(), want);
  fs::path home = deep;
  WriteFile(home / "device.json", "{ damaged");

  auto got = Ensure(home);
  ASSERT_FALSE(got.has_value());
  // The text after the prefix comes from the operating system and differs between platforms.
  EXPECT_TRUE(got.error().Message().starts_with("keep damaged device.json: move aside: ")) << got.error().Message();
  EXPECT_EQ(ReadFile(home / "device.json"), "{ damaged");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(home)) {
    if (e.path().filename() != kDeviceLockFile) left.push_back(e.path().filename().string());
  }
  // Nothing else may be left behind, neither a partial copy nor a temporary file.
  EXPECT_EQ(left, std::vector<std::string>{"device.json"});
#endif
}

TEST_F(DeviceTest, FailuresThatAreNotDamage) {
  EXPECT_TRUE(Get(root.path()).error().Is(ErrorKind::NotExist));
  EXPECT_FALSE(fs::exists(file()));  // Get never creates

  // An empty path and one made of blanks are both refused, before a directory or lock file could
  // be created for them.
  for (const fs::path& blank : {fs::path(), fs::path("  ")}) {
    EXPECT_EQ(Ensure(blank).error().Message(), "zarn root directory unavailable");
    EXPECT_EQ(Get(blank).error().Message(), "zarn root directory unavailable");
    EXPECT_EQ(TouchClient(blank, "desktop", "1").error().Message(), "zarn root directory unavailable");
  }

  fs::create_directory(file());  // unreadable as a file, but not damaged content
  auto got = Ensure(root.path());
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(IsCorrupt(got.error()));
  EXPECT_TRUE(got.error().Message().starts_with("read device.json: ")) << got.error().Message();
  // A directory could be renamed like a file, so this shows that Ensure did not try to set it
  // aside.
  EXPECT_EQ(entries(), std::vector<std::string>{"device.json"});
}

TEST_F(DeviceTest, DisplayName) {
  std::string max;
  for (size_t i = 0; i < kMaxDisplayName; ++i) max += "é";  // 64 characters, 128 bytes
  // The three surrounding blanks make 67 characters, but trimming comes before the length check,
  // so exactly 64 are counted.
  auto set = SetDisplayName(root.path(), "  " + max + " ");
  ASSERT_TRUE(set.has_value()) << set.error().Message();
  EXPECT_EQ(stored()["displayName"], max);

  auto tooLong = SetDisplayName(root.path(), max + "x");
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_EQ(tooLong.error().Message(), "display name too long (max 64 characters)");
  // A refused name must leave the earlier one stored.
  EXPECT_EQ(stored()["displayName"], max);

  ASSERT_TRUE(SetDisplayName(root.path(), "   ").has_value());
  EXPECT_FALSE(stored().contains("displayName"));
  // Removing the name keeps the identity: only displayName disappears from the file.
  EXPECT_EQ(stored()["deviceId"], set->DeviceID);
}

TEST_F(DeviceTest, TouchClient) {
  WriteFile(file(), R"({"schemaVersion": 1, "deviceId": "0123456789abcdef", "createdAt": "2025-01-02T03:04:05Z",
    "platform": {"os": "windows", "arch": "amd64"},
    "clients": {"desktop": {"appVersion": "0.9", "lastSeenAt": "2020-01-01T00:00:00Z"}}})");
  auto info = TouchClient(root.path(), " Desktop ", " 1.2.0 ");
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  // " Desktop " is trimmed and lower-cased to the existing key, so the old entry is updated and no
  // second one appears.
  ASSERT_EQ(info->Clients.size(), 1u);
  EXPECT_EQ(info->Clients["desktop"].AppVersion, "1.2.0");
  EXPECT_NE(info->Clients["desktop"].LastSeenAt, "2020-01-01T00:00:00Z");
  EXPECT_EQ(stored()["clients"]["desktop"]["lastSeenAt"], info->Clients["desktop"].LastSeenAt);
  // The platform is refreshed to this build's.
  EXPECT_EQ(stored()["platform"]["os"], platform::HostOS());

  ASSERT_TRUE(TouchClient(root.path(), "cli", "").has_value());
  // An empty version is left out, so lastSeenAt is the first key. The 15 characters compared run
  // up to the opening quote of its value, which depends on the clock.
  EXPECT_EQ(DumpJsonCompact(stored()["clients"]["cli"]).substr(0, 15), R"({"lastSeenAt":")");

  const std::pair<const char*, const char*> bad[] = {{"  ", "client name is required"},
                                                     {"..", "invalid client name"},
                                                     {"a/b", "invalid client name"},
                                                     {"a\\b", "invalid client name"},
                                                     {"x..y", "invalid client name"}};
  // Validation happens before the lock is taken, so these calls do not touch the stored file.
  for (auto [name, want] : bad) EXPECT_EQ(TouchClient(root.path(), name, "1").error().Message(), want) << name;
}

TEST_F(DeviceTest, ConcurrentWritersInOneProcessKeepEveryChange) {
  ASSERT_TRUE(Ensure(root.path()).has_value());
  {
    // A jthread joins in its destructor, so the end of this block waits for all 17 writers before
    // the file is read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 16; ++i) {
      // The counter is captured by value because the loop changes it while threads are running;
      // the fixture outlives them, so references to it are fine.
      threads.emplace_back([&, i] { EXPECT_TRUE(TouchClient(root.path(), "client" + std::to_string(i), "1")); });
    }
    threads.emplace_back([&] { EXPECT_TRUE(SetDisplayName(root.path(), "workstation")); });
  }
  auto info = Get(root.path()).value();
  // Two writers starting from the same old document would drop one of the entries, which would
  // show up here as fewer than 16.
  EXPECT_EQ(info.Clients.size(), 16u);
  EXPECT_EQ(info.DisplayName, "workstation");
}

// The command line and the desktop program stamp the same file: writers in
// several processes keep every change.
TEST_F(DeviceTest, WritersInSeveralProcessesKeepEveryChange) {
  ASSERT_TRUE(Ensure(root.path()).has_value());
  constexpr int kProcs = 4;
  constexpr int kEach = 10;
  EXPECT_TRUE(testing::RunInProcesses(kProcs, [&](int p) {
    for (int i = 0; i < kEach; ++i) {
      // The names run from c0x0 to c3x9 without repeats, so 40 entries are expected at the end.
      // The mutex does not reach across processes, which leaves the lock file as the only thing
      // keeping these writers apart.
      if (!TouchClient(root.path(), "c" + std::to_string(p) + "x" + std::to_string(i), "1")) return false;
    }
    return true;
  }));
  EXPECT_EQ(Get(root.path()).value().Clients.size(), static_cast<size_t>(kProcs * kEach));
}

// Fields are filled from the last fallback upwards, so each assertion shows one choice taking over
// from the next. The blank display name in the middle must not hide the host name.
TEST(DisplayLabelTest, FallsBackFromNameToHostToID) {
  Info info;
  info.DeviceID = "0123456789abcdef";
  EXPECT_EQ(DisplayLabel(info), "0123456789abcdef");
  info.Platform.Hostname = " box ";
  EXPECT_EQ(DisplayLabel(info), "box");
  info.DisplayName = "  ";
  EXPECT_EQ(DisplayLabel(info), "box");
  info.DisplayName = " Laptop ";
  EXPECT_EQ(DisplayLabel(info), "Laptop");
}

}  // namespace
}  // namespace zarn::device
