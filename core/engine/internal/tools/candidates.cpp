// The candidate lists and the resolution over them.
#include "core/layout/layout.hpp"
#include "core/apps/apps.hpp"
#include "core/base/strings.hpp"
#include "core/engine/internal/tools/tools.hpp"
#include "core/platform/platform.hpp"
#include "core/safepath/safepath.hpp"

namespace zarn::tools {
namespace {

bool isFile(const fs::path& p) {
  std::error_code ec;
  return !p.empty() && fs::is_regular_file(p, ec);
}

Candidate file(fs::path p, Requirement r = Requirement::None) { return {std::move(p), {}, r}; }
Candidate onPath(std::string name, Requirement r = Requirement::None) { return {{}, std::move(name), r}; }

// The version folder of an installed package that its apps candidate uses:
// the one `current` names, else the greatest populated one by plain byte
// order. Nothing without any.
std::optional<fs::path> packageVersionDir(const fs::path& root, std::string_view name) {
  const fs::path pkg = layout::RootLayout(root).Apps() / std::string(name);
  if (auto cur = apps::ReadCurrent(pkg); cur && !cur->empty() && safepath::IsSafeSegment(*cur)) return pkg / *cur;
  if (auto v = apps::PickDefaultVersion(pkg)) return pkg / *v;
  return std::nullopt;
}

bool meets(const fs::path& p, Requirement r, bool windows) {
  switch (r) {
    case Requirement::None: return true;
    case Requirement::FullSevenZip: return IsFullSevenZip(p, windows);
    case Requirement::DarkReady:
      return EqualFold(p.filename().string(), "wix.exe") || isFile(p.parent_path() / "wix.dll");
  }
  return false;
}

void fullSevenZip(const ToolSearch& s, std::vector<Candidate>& out) {
  std::vector<fs::path> places;
  if (!s.Root.empty()) {
    places.push_back(layout::RootLayout(s.Root).Apps() / "7zip" / "current");
    if (auto cur = apps::CurrentInstalledPath(layout::RootLayout(s.Root), "7zip");
        cur && !cur->Version.empty() && safepath::IsSafeSegment(cur->Version)) {
      places.push_back(cur->PackageDir / cur->Version);
    }
    places.push_back(layout::RootLayout(s.Root).Bin());
  }
  constexpr auto need = Requirement::FullSevenZip;
  for (const auto& dir : places) {
    out.push_back(file(dir / "7z.exe", need));
    if (!s.Windows) {
      out.push_back(file(dir / "7zz", need));
      out.push_back(file(dir / "7z", need));
    }
  }
  if (!s.Windows) out.push_back(onPath("7zz", need));
  out.push_back(onPath("7z", need));
  out.push_back(onPath("7z.exe", need));
}

void minimalSevenZip(const ToolSearch& s, std::vector<Candidate>& out) {
  if (!s.Root.empty()) {
    const fs::path bin = layout::RootLayout(s.Root).Bin();
    for (auto name : {"7z.exe", "7zr.exe", "7za.exe"}) out.push_back(file(bin / name));
    if (!s.Windows) {
      for (auto name : {"7zz", "7z", "7za", "7zr"}) out.push_back(file(bin / name));
    }
  }
  if (!s.Windows) {
    for (auto name : {"7zz", "7z", "7za"}) out.push_back(onPath(name));
  } else {
    out.push_back(onPath("7z"));
  }
  out.push_back(onPath("7z.exe"));
}

// WiX has no POSIX build: the same list everywhere.
void dark(const ToolSearch& s, std::vector<Candidate>& out) {
  constexpr auto need = Requirement::DarkReady;
  if (!s.Root.empty()) {
    const fs::path bin = layout::RootLayout(s.Root).Bin(), shims = layout::RootLayout(s.Root).Shims();
    out.push_back(file(bin / "wix" / "wix.exe", need));
    out.push_back(file(bin / "wix" / "dark.exe", need));
    out.push_back(file(shims / "wix.exe", need));
    if (auto v = packageVersionDir(s.Root, "wix")) out.push_back(file(*v / "wix.exe", need));
    out.push_back(file(shims / "dark.exe", need));
    if (auto v = packageVersionDir(s.Root, "dark")) out.push_back(file(*v / "dark.exe", need));
  }
  out.push_back(onPath("wix.exe", need));
  out.push_back(onPath("dark.exe", need));
}

void innounp(const ToolSearch& s, std::vector<Candidate>& out) {
  // The POSIX extraction runs innoextract's command line: the machine's
  // innoextract comes first there.
  if (!s.Windows) out.push_back(onPath("innoextract"));
  if (!s.Root.empty()) {
    out.push_back(file(layout::RootLayout(s.Root).Bin() / "innounp" / "innounp.exe"));
    out.push_back(file(layout::RootLayout(s.Root).Shims() / "innounp.exe"));
    if (auto v = packageVersionDir(s.Root, "innounp")) out.push_back(file(*v / "innounp.exe"));
  }
  out.push_back(onPath("innounp.exe"));
}

}  // namespace

bool IsFullSevenZip(const fs::path& program, bool windows) {
  if (!isFile(program)) return false;
  if (isFile(program.parent_path() / "7z.dll")) return true;
  const std::string name = program.filename().string();
  return !windows && (name == "7zz" || name == "7z");
}

std::vector<Candidate> ToolCandidates(ToolKind kind, const ToolSearch& search) {
  std::vector<Candidate> out;
  switch (kind) {
    case ToolKind::FullSevenZip: fullSevenZip(search, out); break;
    case ToolKind::MinimalSevenZip: minimalSevenZip(search, out); break;
    case ToolKind::Dark: dark(search, out); break;
    case ToolKind::Innounp: innounp(search, out); break;
  }
  return out;
}

fs::path ResolveTool(ToolKind kind, const ToolSearch& search) {
  for (const auto& c : ToolCandidates(kind, search)) {
    fs::path p = c.File;
    if (!c.OnSearchPath.empty()) {
      auto found = platform::FindExecutable(c.OnSearchPath, search.SearchPath);
      if (!found) continue;
      p = *found;
    }
    if (isFile(p) && meets(p, c.Needs, search.Windows)) return p;
  }
  return {};
}

fs::path ResolveFullLocalSevenZip(const fs::path& root) {
  return ResolveTool(ToolKind::FullSevenZip, {.Root = root});
}

fs::path ResolveLocalSevenZip(const fs::path& root) {
  if (auto full = ResolveFullLocalSevenZip(root); !full.empty()) return full;
  return ResolveTool(ToolKind::MinimalSevenZip, {.Root = root});
}

Result<fs::path> ResolveLocalDark(const fs::path& root) {
  if (auto p = ResolveTool(ToolKind::Dark, {.Root = root}); !p.empty()) return p;
  return Fail("dark.exe or wix.exe not found", ErrorKind::NotExist);
}

Result<fs::path> ResolveLocalInnounp(const fs::path& root) {
  if (auto p = ResolveTool(ToolKind::Innounp, {.Root = root}); !p.empty()) return p;
  return Fail("innounp.exe not found", ErrorKind::NotExist);
}

// ---- What scripts need ----------------------------------------------------------

namespace {
std::string scriptText(const std::vector<std::string>& lines) { return ToLower(Join(lines, "\n")); }
}  // namespace

bool HookNeedsSevenZip(const std::vector<std::string>& lines) {
  return scriptText(lines).find("expand-7ziparchive") != std::string::npos;
}

bool HookNeedsDark(const std::vector<std::string>& lines) {
  return scriptText(lines).find("expand-darkarchive") != std::string::npos;
}

bool InstallerNeedsInnounp(const std::vector<std::string>& lines) {
  std::string text = scriptText(lines);
  return text.find("expand-innoarchive") != std::string::npos || text.find("innounp") != std::string::npos;
}

}  // namespace zarn::tools
