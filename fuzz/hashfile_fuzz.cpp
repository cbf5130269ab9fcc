// The digest taken from a downloaded hash file. The input's first line is
// the pattern (a manifest's "regex"; an empty line means a bare digest is
// expected), the rest is the file's text.

#include "core/base/json.hpp"
#include "core/manifest/hashspec.hpp"
#include "fuzz/scratch.hpp"

using namespace zarn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::AsText(data, size);
  auto nl = in.find('\n');
  std::string pattern(in.substr(0, nl));
  std::string text(nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1));
  Json spec = Json::object();
  spec["url"] = "https://example.invalid/$version/sums.txt";
  if (!pattern.empty()) spec["regex"] = pattern;
  auto vars = manifest::VersionSubstitutions("2.4.1");
  vars["$basename"] = "tool-2.4.1.zip";
  (void)manifest::HashFromText(spec, vars, text, "https://example.invalid/sums.txt");
  (void)manifest::NormalizeHash(text);
  return 0;
}
