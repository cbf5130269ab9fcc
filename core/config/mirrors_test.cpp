/*
 * Checks where the mirror prefixes come from and how they turn a GitHub URL into a list of
 * candidates. Prefixes are read from the environment or config.json, then handed with a host set
 * to MirrorURLs, which leaves any other URL as it is. The tests that read a root set or clear
 * GITHUB_PROXY first, since a value left over from the machine would win over the planted file.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/config/config.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::config {
namespace {

using testing::TempDir;
using testing::WriteFile;

// Sets GITHUB_PROXY (nullptr: removes it) for one test.
class ProxyEnv {
 public:
  // nullptr becomes nullopt before a string is built, as std::string cannot be made from a null
  // pointer; a blank value stays a set variable.
  explicit ProxyEnv(const char* value)
      : env_("GITHUB_PROXY", value ? std::optional<std::string>(value) : std::nullopt) {}

 private:
  testing::ScopedEnv env_;
};

TEST(LoadProxiesTest, EnvironmentWinsOverTheFile) {
  TempDir root;
  WriteFile(root / "config.json", R"({"github_proxy": " https://file-a/ ,, https://file-b "})");
  {
    ProxyEnv env(" https://p1/ , https://p2 ");
    EXPECT_EQ(EnvGitHubProxy(), "https://p1/ , https://p2");
    EXPECT_EQ(LoadProxies(root.path()), (std::vector<std::string>{"https://p1/", "https://p2"}));
  }
  // The cast gives both items the type const char*, without which the braced list has no single
  // type to deduce. Unset and blank must both fall through to the file.
  for (const char* unset : {static_cast<const char*>(nullptr), "  "}) {
    ProxyEnv env(unset);
    EXPECT_EQ(LoadProxies(root.path()), (std::vector<std::string>{"https://file-a/", "https://file-b"}));
  }
  ProxyEnv none(nullptr);
  EXPECT_TRUE(LoadProxies(root / "missing").empty());
}

TEST(MirrorURLsTest, Candidates) {
  const std::string web = "https://github.com/owner/repo/releases/download/v1/app.zip";
  struct Case {
    const char* name;
    std::string url;
    std::vector<std::string> prefixes;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"two prefixes, one with a slash",
       web,
       {"https://m1.example/", "https://m2.example"},
       {"https://m1.example/" + web, "https://m2.example/" + web}},
      {"same prefix twice", web, {"https://m1.example/", "https://m1.example"}, {"https://m1.example/" + web}},
      {"only one trailing slash goes", web, {"https://m//"}, {"https://m//" + web}},
      {"no prefixes", web, {}, {web}},
      {"raw host",
       "https://raw.githubusercontent.com/o/r/main/x.json",
       {"https://m"},
       {"https://m/https://raw.githubusercontent.com/o/r/main/x.json"}},
      {"release assets host",
       "https://objects.githubusercontent.com/a",
       {"https://m"},
       {"https://m/https://objects.githubusercontent.com/a"}},
      {"source archive host",
       "https://codeload.github.com/o/r/zip/main",
       {"https://m"},
       {"https://m/https://codeload.github.com/o/r/zip/main"}},
      {"other host",
       "https://example.org/github.com/app.zip",
       {"https://m"},
       {"https://example.org/github.com/app.zip"}},
      {"plain http is not GitHub", "http://github.com/o/r", {"https://m"}, {"http://github.com/o/r"}},
      {"look-alike host", "https://github.com.evil.example/x", {"https://m"}, {"https://github.com.evil.example/x"}},
  };
  // No hosts are passed, so the default ones apply. Their prefixes include the scheme, which is
  // why the plain http address comes back unchanged.
  for (const auto& c : cases) EXPECT_EQ(MirrorURLs(c.url, c.prefixes), c.want) << c.name;
}

TEST(MirrorURLsTest, HostsAreASetting) {
  TempDir root;
  WriteFile(root / "config.json",
            R"({"github_proxy": "http://127.0.0.1:19000/",
                "github_hosts": {"web": "http://127.0.0.1:18080/", "raw": " http://127.0.0.1:18081/ "}})");
  ProxyEnv noEnv(nullptr);
  auto s = LoadSettings(root.path());
  ASSERT_TRUE(s) << s.error().Message();
  // Only web and raw are set in the file; the other two keep their defaults. The spaces around the
  // raw value are gone.
  EXPECT_EQ(s->Hosts, (GitHubHosts{"http://127.0.0.1:18080/", "http://127.0.0.1:18081/",
                                   "https://objects.githubusercontent.com/", "https://codeload.github.com/"}));
  EXPECT_EQ(MirrorURLs("http://127.0.0.1:18081/f", s->GitHubProxies, s->Hosts),
            std::vector<std::string>{"http://127.0.0.1:19000/http://127.0.0.1:18081/f"});
  // With the web host replaced, a real github.com address no longer counts as GitHub and gets no
  // mirror.
  EXPECT_EQ(MirrorURLs("https://github.com/o/r", {"https://m"}, s->Hosts),
            std::vector<std::string>{"https://github.com/o/r"});
  // The snapshot writes the setting back as it read it.
  EXPECT_EQ(ConfigToJson(s->File)["github_hosts"]["raw"], "http://127.0.0.1:18081/");
  EXPECT_EQ(DefaultSettings().Hosts, GitHubHosts{});
}

}  // namespace
}  // namespace zarn::config
