// The pipeline's side of manifest scripts: which tools a script needs, the
// environment it runs in, and when each kind runs.
#include "core/base/strings.hpp"
#include "core/engine/internal/install/state.hpp"

namespace zarn::install {

bool installInteractive(const InstallRequest& req) {
  auto it = req.Options.find("interactive");
  return it != req.Options.end() && ToLower(Trim(it->second)) == "true";
}

scripthost::Host::Options ScriptHostOptions(runtime::Engine& e, bool skip_scripts,
                                            std::function<void(std::string_view)> line) {
  scripthost::Host::Options o;
  o.Interpreter = e.Settings().File.ScriptInterpreter;
  o.Skip = skip_scripts;
  o.Line = std::move(line);
  return o;
}

Status runUninstallHooks(runtime::Engine&, const Context&, scripthost::Host&, std::string_view, const fs::path&,
                         const manifest::Manifest&, std::string_view, std::string_view) {
  return Fail("no script host yet");
}
Status runPostUninstallHook(runtime::Engine&, const Context&, scripthost::Host&, std::string_view, const fs::path&,
                            const manifest::Manifest&, std::string_view, std::string_view) {
  return Fail("no script host yet");
}

}  // namespace zarn::install
