// The user environment in the registry. Every test of this program works on
// a key of its own under HKEY_CURRENT_USER\Software, never on the user's
// real Environment key, and the key is deleted when the program ends.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/envset/envset.hpp"
#include "core/envset/envset_internal.hpp"
#include "core/envset/registry_test.hpp"
#include "core/platform/win_util.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::envset {
namespace {

namespace fs = std::filesystem;
using platform::detail::Narrow;
using platform::detail::Widen;

const std::wstring kParent = L"Software\\zarn-tests";
std::wstring gKey;

// Each test starts with an empty key.
class EmptyKeyPerTest : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { ::RegDeleteTreeW(HKEY_CURRENT_USER, gKey.c_str()); }
};

class PrivateKey : public ::testing::Environment {
 public:
  void SetUp() override {
    gKey = kParent + L"\\envset-" + Widen(platform::detail::RandomSuffix());
    detail::SetEnvironmentKeyForTests(Narrow(gKey));
    ::testing::UnitTest::GetInstance()->listeners().Append(new EmptyKeyPerTest);
  }
  void TearDown() override {
    ::RegDeleteTreeW(HKEY_CURRENT_USER, gKey.c_str());
    ::RegDeleteKeyW(HKEY_CURRENT_USER, kParent.c_str());  // only when empty
  }
};
const auto* const kPrivateKey = ::testing::AddGlobalTestEnvironment(new PrivateKey);

void setRaw(const std::string& name, DWORD type, const std::string& data) {
  std::wstring w = Widen(data);
  ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, gKey.c_str(), Widen(name).c_str(), type, w.c_str(),
                              static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
}

}  // namespace

std::optional<RegistryValue> ReadRegistryValue(const std::string& name) {
  DWORD type = 0, bytes = 0;
  std::wstring wname = Widen(name);
  if (::RegGetValueW(HKEY_CURRENT_USER, gKey.c_str(), wname.c_str(), RRF_RT_ANY | RRF_NOEXPAND, &type, nullptr,
                     &bytes) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::wstring buf(bytes / sizeof(wchar_t) + 1, L'\0');
  bytes = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
  if (::RegGetValueW(HKEY_CURRENT_USER, gKey.c_str(), wname.c_str(), RRF_RT_ANY | RRF_NOEXPAND, &type, buf.data(),
                     &bytes) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  buf.resize(bytes / sizeof(wchar_t));
  while (!buf.empty() && buf.back() == L'\0') buf.pop_back();
  return RegistryValue{Narrow(buf), type == REG_EXPAND_SZ};
}

namespace {

struct Registry : ::testing::Test {
  testing::TempDir tmp;
  layout::RootLayout root{tmp / "root"};
};

RegistryValue plain(std::string v) { return {std::move(v), false}; }
RegistryValue expandable(std::string v) { return {std::move(v), true}; }

TEST_F(Registry, ValuesAreWrittenAsTheyAreWithTheirKind) {
  setRaw("USER_EXPANDS", REG_EXPAND_SZ, "%USERPROFILE%\\old");
  setRaw("USER_PLAIN", REG_SZ, "%X%");
  ASSERT_TRUE(ApplyUser(root, "pkg",
                        {{"UNICODE", "C:\\Prøgram Files\\日本 ☃"},
                         {"PERCENT", "100% %TEMP%"},
                         {"EMPTY", ""},
                         {"USER_EXPANDS", "%USERPROFILE%\\new"},
                         {"USER_PLAIN", "%Y%"}}));
  struct Case {
    const char* name;
    RegistryValue want;
  } cases[] = {
      {"UNICODE", plain("C:\\Prøgram Files\\日本 ☃")},
      // A plain value from a manifest is not expanded on the way.
      {"PERCENT", plain("100% %TEMP%")},
      {"EMPTY", plain("")},
      // A value the user had made expandable keeps expanding.
      {"USER_EXPANDS", expandable("%USERPROFILE%\\new")},
      {"USER_PLAIN", plain("%Y%")},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadRegistryValue(c.name), c.want) << c.name;
  // The record says which values expand.
  auto vars = ListUser(root);
  ASSERT_TRUE(vars);
  for (const auto& v : *vars) EXPECT_EQ(v.Expandable, v.Name == "USER_EXPANDS") << v.Name;
}

TEST_F(Registry, RemovalTakesOnlyWhatThePackageStillOwns) {
  setRaw("USERS_OWN", REG_SZ, "mine");
  ASSERT_TRUE(ApplyUser(root, "a", {{"A_ONLY", "1"}, {"SHARED", "from a"}, {"CHANGED", "a wrote"}}));
  ASSERT_TRUE(ApplyUser(root, "b", {{"shared", "from b"}}));
  // The user edits a value after the install: it is theirs now.
  setRaw("CHANGED", REG_SZ, "user wrote");
  ASSERT_TRUE(RemoveUser(root, "a", {"A_ONLY", "SHARED", "CHANGED", "USERS_OWN"}));
  EXPECT_EQ(ReadRegistryValue("A_ONLY"), std::nullopt);
  // Names are one variable whatever their case: b's write replaced a's.
  EXPECT_EQ(ReadRegistryValue("SHARED"), plain("from b"));
  EXPECT_EQ(ReadRegistryValue("CHANGED"), plain("user wrote"));
  EXPECT_EQ(ReadRegistryValue("USERS_OWN"), plain("mine"));
  auto vars = ListUser(root);
  ASSERT_TRUE(vars);
  ASSERT_EQ(vars->size(), 1u);
  EXPECT_EQ((*vars)[0], (Variable{"shared", "from b", "b", false}));
}

// A value the user had before the package set it comes back when the
// package goes, unless the user changed it in between.
TEST_F(Registry, RemovalPutsBackTheUsersOwnValue) {
  setRaw("JAVA_HOME", REG_EXPAND_SZ, "%USERPROFILE%\\jdk");
  setRaw("EDITED", REG_SZ, "user's");
  ASSERT_TRUE(ApplyUser(root, "pkg", {{"JAVA_HOME", "C:\\zarn\\jdk"}, {"EDITED", "pkg's"}}));
  EXPECT_EQ(ReadRegistryValue("JAVA_HOME"), plain("C:\\zarn\\jdk"));
  setRaw("EDITED", REG_SZ, "user's again");
  ASSERT_TRUE(RemoveUser(root, "pkg", {"JAVA_HOME", "EDITED"}));
  EXPECT_EQ(ReadRegistryValue("JAVA_HOME"), expandable("%USERPROFILE%\\jdk"));
  EXPECT_EQ(ReadRegistryValue("EDITED"), plain("user's again"));
  // The user's values are not the record's.
  EXPECT_TRUE(ListUser(root).value().empty());
}

TEST_F(Registry, PathAdditionsKeepTheUsersEntriesAndKind) {
  const std::string user = "%USERPROFILE%\\bin;C:\\Tools;;D:\\Shared\\";
  setRaw("Path", REG_EXPAND_SZ, user);
  ASSERT_TRUE(AddUserPath(root, "a", {"C:\\zarn\\a\\bin", "d:\\shared"}));
  ASSERT_TRUE(AddUserPath(root, "b", {"C:\\zarn\\b", "c:\\ZARN\\a\\bin\\"}));
  // Added in front, once each; the user's own D:\Shared\ is not added again
  // and so is not the package's to remove.
  EXPECT_EQ(ReadRegistryValue("Path"), expandable("C:\\zarn\\b;C:\\zarn\\a\\bin;" + user));
  EXPECT_EQ(ListUserPath(root).value(),
            (std::vector<PathAddition>{{"a", {"C:\\zarn\\a\\bin"}}, {"b", {"C:\\zarn\\b", "c:\\ZARN\\a\\bin\\"}}}));

  // A folder two packages added stays until both are gone.
  ASSERT_TRUE(RemoveUserPath(root, "a"));
  EXPECT_EQ(ReadRegistryValue("Path"), expandable("C:\\zarn\\b;C:\\zarn\\a\\bin;" + user));
  ASSERT_TRUE(RemoveUserPath(root, "b"));
  EXPECT_EQ(ReadRegistryValue("Path"), expandable(user));
}

TEST_F(Registry, PathBecomesExpandableOnlyForAReference) {
  struct Case {
    std::optional<std::string> before;  // a plain Path, or none
    std::string dir;
    RegistryValue want;
  } cases[] = {
      {"C:\\x", "C:\\y", plain("C:\\y;C:\\x")},
      {"C:\\x", "%LOCALAPPDATA%\\y", expandable("%LOCALAPPDATA%\\y;C:\\x")},
      {std::nullopt, "C:\\y", plain("C:\\y")},
      {std::nullopt, "%HOME%\\y", expandable("%HOME%\\y")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    ::RegDeleteTreeW(HKEY_CURRENT_USER, gKey.c_str());
    testing::TempDir t;
    layout::RootLayout r(t / "root");
    if (c.before) setRaw("Path", REG_SZ, *c.before);
    ASSERT_TRUE(AddUserPath(r, "pkg", {c.dir}));
    EXPECT_EQ(ReadRegistryValue("Path"), c.want);
    ASSERT_TRUE(RemoveUserPath(r, "pkg"));
    // A Path that only held the package's folder goes with it.
    EXPECT_EQ(ReadRegistryValue("Path").has_value(), c.before.has_value());
  }
}

// Explorer and other running programs read the environment again when the
// change is broadcast; a top-level window of the test's own hears it.
std::atomic<int> gHeard{0};
LRESULT CALLBACK listen(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_SETTINGCHANGE && lp && std::wstring(reinterpret_cast<const wchar_t*>(lp)) == L"Environment") ++gHeard;
  return ::DefWindowProcW(w, msg, wp, lp);
}

TEST_F(Registry, ChangesAreBroadcast) {
  std::atomic<bool> ready{false}, stop{false};
  std::atomic<HWND> window{nullptr};
  std::thread pump([&] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = listen;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = L"zarn-envset-test";
    ::RegisterClassW(&wc);
    window = ::CreateWindowExW(0, wc.lpszClassName, L"", WS_OVERLAPPED, 0, 0, 1, 1, nullptr, nullptr,
                               wc.hInstance, nullptr);
    ready = true;
    MSG m;
    while (!stop) {
      while (::PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&m);
      ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    }
    if (window) ::DestroyWindow(window);
  });
  ASSERT_TRUE(testing::WaitUntil([&] { return ready.load(); }));
  if (!window) {
    stop = true;
    pump.join();
    GTEST_SKIP() << "no top-level window can be made here (no window station)";
  }
  int before = gHeard;
  ASSERT_TRUE(ApplyUser(root, "pkg", {{"HEARD", "1"}}));
  EXPECT_TRUE(testing::WaitUntil([&] { return gHeard > before; }));
  before = gHeard;
  ASSERT_TRUE(RemoveUser(root, "pkg", {"HEARD"}));
  EXPECT_TRUE(testing::WaitUntil([&] { return gHeard > before; }));
  stop = true;
  pump.join();
}

}  // namespace
}  // namespace zarn::envset
