// Placeholder bodies; replaced by the script host's implementation.
#include "core/engine/internal/scripthost/scripthost.hpp"

namespace zarn::scripthost {

namespace {

// The length of a UTF-8 quote mark at `i` that PowerShell treats like the
// ASCII one, or 0. Single: ' and U+2018..U+201B; double: " and U+201C..U+201E.
size_t quoteMark(std::string_view v, size_t i, bool single) {
  if (v[i] == (single ? '\'' : '"')) return 1;
  if (i + 2 < v.size() && static_cast<unsigned char>(v[i]) == 0xE2 &&
      static_cast<unsigned char>(v[i + 1]) == 0x80) {
    auto c = static_cast<unsigned char>(v[i + 2]);
    if (single ? (c >= 0x98 && c <= 0x9B) : (c >= 0x9C && c <= 0x9E)) return 3;
  }
  return 0;
}

}  // namespace

std::string PowerShellQuote(std::string_view v) {
  std::string out = "'";
  for (size_t i = 0; i < v.size();) {
    if (size_t n = quoteMark(v, i, true)) {
      out.append(v.substr(i, n)).append(v.substr(i, n));
      i += n;
    } else {
      out += v[i++];
    }
  }
  return out + "'";
}

std::string PowerShellLiteralDoubleQuoted(std::string_view v) {
  std::string out = "\"";
  for (size_t i = 0; i < v.size();) {
    size_t n = quoteMark(v, i, false);
    if (n == 0 && (v[i] == '$' || v[i] == '`')) n = 1;
    if (n) {
      out += '`';
      out.append(v.substr(i, n));
      i += n;
    } else {
      out += v[i++];
    }
  }
  return out + "\"";
}
std::string BucketFromRef(std::string_view) { return "main"; }
HookScriptEnv NewHookScriptEnv(const layout::RootLayout&, const fs::path&, std::string_view, std::string_view,
                               std::string_view, std::string_view, std::string_view, std::vector<std::string>) {
  return {};
}
std::vector<std::string> patchInstallHookPaths(const std::vector<std::string>& lines, const fs::path&) { return lines; }
std::string patchHookBody(const std::vector<std::string>&) { return {}; }
std::string buildInstallHookScript(const HookScriptEnv&) { return {}; }
std::string adaptInstallerScriptForInteractive(std::string_view line) { return std::string(line); }
std::string buildInstallerScript(const fs::path&, std::string_view, std::string_view, std::string_view, bool,
                                 const InstallerScriptEnv&) {
  return {};
}
std::string decodePowerShellOutput(std::string_view b) { return std::string(b); }
std::string DefaultInterpreter() { return "pwsh"; }
Result<fs::path> FindInterpreter(std::string_view) { return Fail("no script host yet"); }
Host::Host(Options opts) : opts_(std::move(opts)) {}
Result<fs::path> Host::Interpreter(std::string_view) { return Fail("no script host yet"); }
std::vector<std::string> Host::Skipped() const { return skipped_; }
Status Host::Run(const Context&, std::string_view, const std::string&) { return Fail("no script host yet"); }
void Host::Line(std::string_view text) const {
  if (opts_.Line) opts_.Line(text);
}
Status runInstallHookScript(Host&, const Context&, std::string_view, const HookScriptEnv&) { return Fail("no script host yet"); }
Status runInstallerScript(Host&, const Context&, const fs::path&, std::string_view, std::string_view, std::string_view, bool,
                          const InstallerScriptEnv&) {
  return Fail("no script host yet");
}
Status RunPreUninstallHooks(Host&, const Context&, const HookScriptEnv&) { return Fail("no script host yet"); }
Status RunUninstallerHooks(Host&, const Context&, const HookScriptEnv&) { return Fail("no script host yet"); }

}  // namespace zarn::scripthost
