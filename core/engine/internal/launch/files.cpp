// What a file is to the launcher: runnable or not, its display name, and for
// a Windows program whether it wants a console (from its PE header).
#include <array>
#include <fstream>

#include "core/base/strings.hpp"
#include "core/engine/internal/launch/launch.hpp"

namespace zarn::launch {
namespace {

constexpr std::array<std::string_view, 4> kRunnableExts = {".exe", ".bat", ".cmd", ".jar"};
constexpr uint16_t kConsoleSubsystem = 3;
constexpr uint32_t kMaxPEOffset = 0x800000;

std::string_view extOf(std::string_view name) {
  for (auto ext : kRunnableExts) {
    if (name.size() > ext.size() && EqualFold(name.substr(name.size() - ext.size()), ext)) {
      return name.substr(name.size() - ext.size());
    }
  }
  return {};
}

uint32_t le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

}  // namespace

bool IsRunnableName(std::string_view file_name) { return !extOf(file_name).empty(); }

std::string DisplayName(std::string_view file_name) {
  std::string_view ext = extOf(file_name);
  return std::string(file_name.substr(0, file_name.size() - ext.size()));
}

std::optional<uint16_t> ReadPESubsystem(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  unsigned char dos[64];
  if (!in.read(reinterpret_cast<char*>(dos), sizeof dos) || dos[0] != 'M' || dos[1] != 'Z') return std::nullopt;
  const uint32_t pe = le32(dos + 60);
  if (pe == 0 || pe > kMaxPEOffset) return std::nullopt;
  // Signature at pe, subsystem 92 bytes further on (24 bytes of headers
  // before the optional header, whose subsystem field is at 68).
  unsigned char sig[4];
  if (!in.seekg(pe) || !in.read(reinterpret_cast<char*>(sig), 4)) return std::nullopt;
  if (sig[0] != 'P' || sig[1] != 'E' || sig[2] != 0 || sig[3] != 0) return std::nullopt;
  unsigned char sub[2];
  if (!in.seekg(pe + 92) || !in.read(reinterpret_cast<char*>(sub), 2)) return std::nullopt;
  return uint16_t(sub[0] | sub[1] << 8);
}

std::string AutoKind(const fs::path& file) {
  const std::string name = file.filename().string();
  const std::string ext = ToLower(extOf(name));
  if (ext == ".bat" || ext == ".cmd" || ext == ".jar") return std::string(kConsole);
  if (ext != ".exe") return std::string(kSkip);
  auto sub = ReadPESubsystem(file);
  if (!sub || *sub == kConsoleSubsystem) return std::string(kConsole);
  return std::string(kGui);
}

platform::ProcessSpec LaunchCommand(const fs::path& file, std::string_view kind) {
  platform::ProcessSpec spec;
  spec.cwd = file.parent_path();
  spec.capture_output = false;
  const std::string ext = ToLower(extOf(file.filename().string()));
  // Started detached, a console program would have no console at all: its
  // window would never show and its output go nowhere.
  spec.new_console = kind == kConsole && ext == ".exe";
#ifdef _WIN32
  // Programs start by CreateProcess; scripts and archives go to the program
  // their type is registered with.
  if (ext == ".jar") {
    spec.argv = {"javaw", "-jar", file.string()};
  } else if (ext == ".exe") {
    spec.argv = {file.string()};
  } else {
    spec.argv = {"explorer", file.string()};
  }
#else
  std::error_code ec;
  const auto perms = fs::status(file, ec).permissions();
  const bool executable =
      !ec && (perms & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) != fs::perms::none;
  if (ext == ".jar") {
    spec.argv = {"java", "-jar", file.string()};
  } else if (executable) {
    spec.argv = {file.string()};
  } else {
    spec.argv = {"xdg-open", file.string()};
  }
#endif
  return spec;
}

Json ToJson(const LaunchCandidate& c) {
  return Json{{"label", c.Label}, {"path", c.Path.string()}, {"relPath", c.RelPath},  {"autoKind", c.AutoKind},
              {"kind", c.Kind},   {"userSet", c.UserSet},    {"openable", c.Openable}};
}

Json ToJson(const LaunchTarget& t) {
  Json j{{"label", t.Label}, {"path", t.Path.string()}};
  if (!t.Kind.empty()) j["kind"] = t.Kind;
  return j;
}

}  // namespace zarn::launch
