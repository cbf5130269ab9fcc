// Inno Setup installers: unpacked with innounp on Windows and with
// innoextract elsewhere. innounp extracts one component folder straight into
// the destination; innoextract writes every folder under its constant name
// ("{app}" becomes "app"), so its output goes to a private folder first and
// the chosen component is moved into place.

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "core/base/strings.hpp"
#include "core/extractor/extractor.hpp"
#include "core/platform/platform.hpp"
#include "core/safepath/safepath.hpp"

namespace zarn::extractor {

std::string InnounpComponentArg(std::string_view extract_dir) {
  std::string dir = Trim(extract_dir);
  if (dir.empty()) return "-c{app}";
  if (dir.starts_with('{')) return "-c" + dir;
  std::replace(dir.begin(), dir.end(), '/', '\\');
  return "-c{app}\\" + dir;
}

Result<std::string> InnoComponentFolder(std::string_view extract_dir) {
  std::string arg = InnounpComponentArg(extract_dir).substr(2);
  std::replace(arg.begin(), arg.end(), '\\', '/');
  // "{name}" or "{name}/rest": the constant is innoextract's folder name.
  auto close = arg.find('}');
  if (!arg.starts_with('{') || close == std::string::npos) {
    return Fail(fmt::format("invalid Inno Setup folder {:?}", std::string(extract_dir)), ErrorKind::InvalidArgument);
  }
  std::string rel = arg.substr(1, close - 1) + arg.substr(close + 1);
  auto checked = safepath::ValidateManifestRelPath(rel);
  if (!checked) return FailWrap(fmt::format("invalid Inno Setup folder {:?}", std::string(extract_dir)), checked.error());
  return *checked;
}

std::vector<std::string> InnoExtractCommand(const fs::path& tool, const fs::path& installer, const fs::path& dest,
                                            std::string_view extract_dir) {
#ifdef _WIN32
  return {tool.string(), "-x", "-d" + dest.string(), installer.string(), "-y", InnounpComponentArg(extract_dir)};
#else
  (void)extract_dir;
  return {tool.string(), "--extract", "--silent", "--progress=0", "--color=0", "--output-dir", dest.string(), "--",
          installer.string()};
#endif
}

namespace {

Status runTool(const Context& ctx, std::vector<std::string> argv) {
  platform::ProcessSpec ps;
  ps.argv = std::move(argv);
  ps.separate_stderr = true;
  ps.hide_window = true;
  auto r = platform::RunProcess(ps, ctx);
  if (!r) return FailWrap("innounp failed", r.error());
  if (auto err = r->Err()) {
    return Fail(Error::WrapText(fmt::format("innounp failed: {}\nStderr: {}", err->Message(), Trim(r->error_output)),
                                *err));
  }
  return {};
}

// Moves every entry of from into to (both on one file system).
Status moveChildren(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    fs::path target = to / it->path().filename();
    if (fs::exists(fs::symlink_status(target, ec))) {
      if (auto st = platform::RemoveAll(target); !st) return st;
    }
    fs::rename(it->path(), target, ec);
    if (ec) return Fail(Error::FromErrno("move " + it->path().string(), ec.value()));
  }
  if (ec) return Fail(Error::FromErrno("list " + from.string(), ec.value()));
  return {};
}

}  // namespace

Status RunInnounpExtract(const Context& ctx, const fs::path& tool, const fs::path& installer, const fs::path& dest,
                         std::string_view extract_dir) {
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return FailWrap("create dest dir", Error::FromErrno(dest.string(), ec.value()));
#ifdef _WIN32
  return runTool(ctx, InnoExtractCommand(tool, installer, dest, extract_dir));
#else
  auto component = InnoComponentFolder(extract_dir);
  if (!component) return Fail(component.error());
  // A folder of our own, never one that happened to be there already.
  auto made = platform::MakeTempDir(dest, ".innoextract-");
  if (!made) return FailWrap("create dest dir", made.error());
  const fs::path work = *made;
  struct Cleanup {
    fs::path p;
    ~Cleanup() { (void)platform::RemoveAll(p); }
  } cleanup{work};
  if (auto st = runTool(ctx, InnoExtractCommand(tool, installer, work, extract_dir)); !st) return st;
  if (auto st = CheckExtractedTree(work); !st) return FailWrap("innounp failed", st.error());
  fs::path chosen = work / *component;
  if (!fs::is_directory(fs::symlink_status(chosen, ec))) {
    return Fail(fmt::format("innounp failed: the installer has no {} folder", InnounpComponentArg(extract_dir).substr(2)),
                ErrorKind::NotExist);
  }
  return moveChildren(chosen, dest);
#endif
}

}  // namespace zarn::extractor
