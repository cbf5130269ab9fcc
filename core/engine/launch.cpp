// The facade's launch entries: the launch operations on this engine's root,
// with LaunchIndexMu serialising the index's read-modify-writes.
#include "core/engine/engine.hpp"

namespace zarn::engine {
namespace {

// Built anew for each call. It only borrows the engine's layout and mutex by address, so it must
// not outlive the engine. Every operation below gets the same mutex, which is what lets their
// index updates exclude one another.
launch::Env envOf(runtime::Engine& e) { return launch::Env{.Root = &e.Layout(), .Mu = &e.LaunchIndexMu()}; }

}  // namespace

// Like the other entries, this passes its arguments on unchanged and returns the operation's
// result or error as it is.
Result<std::vector<launch::LaunchCandidate>> Engine::ListLaunchCandidates(std::string_view name) {
  return launch::ListLaunchCandidates(envOf(*e_), name);
}
Result<std::vector<launch::LaunchTarget>> Engine::ListLaunchTargets(std::string_view name) {
  return launch::ListLaunchTargets(envOf(*e_), name);
}
Status Engine::OpenLaunchTarget(std::string_view name, const fs::path& path) {
  return launch::OpenLaunchTarget(envOf(*e_), name, path);
}
Status Engine::SetLaunchPreference(std::string_view name, std::string_view rel_path, std::string_view kind) {
  return launch::SetLaunchPreference(envOf(*e_), name, rel_path, kind);
}
// An empty map succeeds before the launch operation is reached, so the package name is not checked
// in that case.
Status Engine::SetLaunchPreferences(std::string_view name, const std::map<std::string, std::string>& kinds) {
  // An empty change writes nothing.
  if (kinds.empty()) return {};
  return launch::SetLaunchPreferences(envOf(*e_), name, kinds);
}
Status Engine::AddLaunchEntry(std::string_view name, std::string_view rel_path, std::string_view kind) {
  return launch::AddLaunchEntry(envOf(*e_), name, rel_path, kind);
}
Status Engine::RemoveLaunchEntry(std::string_view name, std::string_view rel_path) {
  return launch::RemoveLaunchEntry(envOf(*e_), name, rel_path);
}
Result<fs::path> Engine::PackageIconPath(std::string_view name) { return launch::PackageIconPath(envOf(*e_), name); }
Result<fs::path> Engine::PackageInstallDir(std::string_view name) {
  return launch::PackageInstallDir(envOf(*e_), name);
}

}  // namespace zarn::engine
