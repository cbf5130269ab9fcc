#include "core/safepath/safepath.hpp"

#include <array>
#include <type_traits>

#include "core/base/strings.hpp"
#include "core/platform/platform.hpp"

namespace zarn::safepath {
namespace {

Error unsafe(std::string detail) {
  return Error::WrapText(std::string(kUnsafePath) + ": " + detail,
                         Error(std::string(kUnsafePath), ErrorKind::UnsafePath));
}

// Device names Windows reserves in every folder, with or without extension.
bool isReservedDeviceName(std::string_view seg) {
  std::string stem = ToUpper(seg.substr(0, seg.find('.')));
  static constexpr std::array<std::string_view, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
  for (auto r : kPlain) {
    if (stem == r) return true;
  }
  if (stem.size() == 4 && (StartsWith(stem, "COM") || StartsWith(stem, "LPT")) && stem[3] >= '0' && stem[3] <= '9')
    return true;
  return false;
}

const char* segmentProblem(std::string_view seg) {
  if (seg.empty()) return "is empty";
  if (seg == "." || seg == "..") return "is a relative folder reference";
  for (unsigned char c : seg) {
    if (c < 0x20 || c == 0x7f) return "contains a control character";
    switch (c) {
      case '/':
      case '\\':
        return "contains a path separator";
      case ':':
        return "contains a drive or stream separator";
      case '<':
      case '>':
      case '"':
      case '|':
      case '?':
      case '*':
        return "contains a character not allowed in file names";
      default:
        break;
    }
  }
  if (seg.back() == '.' || seg.back() == ' ') return "ends with a dot or blank";
  if (seg.front() == ' ') return "starts with a blank";
  if (isReservedDeviceName(seg)) return "is a reserved device name";
  return nullptr;
}

}  // namespace

std::string SlashSeparators(std::string_view path) { return ReplaceAll(std::string(path), "\\", "/"); }

Result<std::string> ValidateManifestRelPath(std::string_view path) {
  std::string p = SlashSeparators(Trim(path));
  if (p.empty() || p == ".") return std::string();
  if (p[0] == '/' || (p.size() >= 2 && p[1] == ':')) return Fail(unsafe("absolute path " + Quote(p)));
  size_t b = 0, e = p.size();
  while (b < e && p[b] == '/') ++b;
  while (e > b && p[e - 1] == '/') --e;
  std::string trimmed = p.substr(b, e - b);
  if (trimmed.empty()) return std::string();
  for (const auto& part : Split(trimmed, '/')) {
    if (part == "..") return Fail(unsafe("path traversal in " + Quote(p)));
    if (part.empty()) return Fail(unsafe("empty segment in " + Quote(p)));
  }
  return trimmed;
}

namespace {

#ifndef _WIN32
// No ".", ".." or empty segment and no trailing separator: joining onto such
// a text needs no normalising (installs join every file of an archive, and
// the general path operations cost more than the link itself).
bool plainText(std::string_view p, char sep) {
  if (p.empty()) return false;
  size_t start = 0;
  for (size_t i = 0; i <= p.size(); ++i) {
    if (i < p.size() && p[i] != sep) continue;
    std::string_view seg = p.substr(start, i - start);
    if ((seg.empty() && start != 0) || seg == "." || seg == "..") return false;
    start = i + 1;
  }
  return true;
}
#endif

}  // namespace

Result<std::filesystem::path> JoinUnderBase(const std::filesystem::path& base, std::string_view rel) {
  auto clean = ValidateManifestRelPath(rel);
  if (!clean) return Fail(clean.error());
#ifndef _WIN32
  // Narrow native paths only: on Windows the text would have to be widened.
  if (!clean->empty() && plainText(*clean, '/') && plainText(base.native(), '/')) {
    // The validated text cannot climb: it lies under base as written.
    std::string joined = base.native();
    joined += '/';
    joined += *clean;
    return std::filesystem::path(std::move(joined));
  }
#endif
  std::filesystem::path cleanBase = base.lexically_normal();
  if (clean->empty()) return cleanBase;
  std::filesystem::path joined = (cleanBase / platform::PathFromUtf8(*clean)).lexically_normal();
  std::filesystem::path relPath = joined.lexically_relative(cleanBase);
  auto first = relPath.begin();
  if (relPath.empty() || (first != relPath.end() && *first == "..")) {
    return Fail(unsafe(Quote(*clean) + " escapes " + Quote(cleanBase.string())));
  }
  // "." segments are kept out by the validation, so relPath is never ".".
  return joined;
}

Status ValidateSegment(std::string_view what, std::string_view segment) {
  if (const char* problem = segmentProblem(segment)) {
    return Fail(unsafe(std::string(what) + " " + Quote(segment) + " " + problem));
  }
  return {};
}

bool IsSafeSegment(std::string_view segment) { return segmentProblem(segment) == nullptr; }

}  // namespace zarn::safepath
