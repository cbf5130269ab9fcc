// Download file names, extensions and bucket manifest paths.

#include <fmt/format.h>

#include <cctype>
#include <optional>

#include "core/base/strings.hpp"
#include "core/manifest/manifest.hpp"
#include "core/platform/platform.hpp"
#include "core/safepath/safepath.hpp"

namespace zarn::manifest {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFallbackName = "download";

// `fragment` is unset only when the URL has no "#". A bare trailing "#" gives "/", which yields no
// name, so the path is used instead.
struct UrlParts {
  std::string without_fragment;
  std::string path;                     // percent-decoded
  std::optional<std::string> fragment;  // percent-decoded, after "#/" normalisation
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX pairs, so "%41" gives 4 * 16 + 1 = 65, "A". A "+" stays as it is. `raw` serves only
// to quote the full URL in errors.
Result<std::string> percentDecode(std::string_view text, std::string_view raw) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must exist, so a text ending in "%4" is an error. The second digit is read only
    // when the first is valid, which keeps the index in range.
    int hi = i + 2 < text.size() ? hexValue(text[i + 1]) : -1;
    int lo = hi >= 0 ? hexValue(text[i + 2]) : -1;
    if (lo < 0) {
      return Fail(fmt::format("parse {}: invalid URL escape {}", Quote(raw), Quote(text.substr(i, 3))));
    }
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Length of a leading "scheme:" (without the colon), or 0.
size_t schemeLength(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return 0;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == ':') return i;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

Result<UrlParts> splitUrl(std::string_view raw_in) {
  std::string raw(raw_in);
  for (unsigned char c : raw) {
    // Only raw control characters are refused here. An encoded one such as "%0A" passes and is
    // replaced with "_" when the file name is built.
    if (c < 0x20 || c == 0x7f) return Fail(fmt::format("parse {}: invalid control character in URL", Quote(raw)));
  }
  if (!raw.empty() && raw[0] == ':') return Fail(fmt::format("parse {}: missing protocol scheme", Quote(raw)));
  // "file.zip#setup.7z" means the same as "file.zip#/setup.7z".
  size_t hash = raw.find('#');
  // The insertion happens after the "#", so `hash` stays valid. It is also within bounds when "#"
  // is the last character.
  if (hash != std::string::npos && raw.compare(hash + 1, 1, "/") != 0) raw.insert(hash + 1, "/");

  UrlParts parts;
  parts.without_fragment = raw.substr(0, hash);
  std::string_view rest = parts.without_fragment;
  if (size_t n = schemeLength(rest)) rest.remove_prefix(n + 1);
  if (StartsWith(rest, "//")) {
    // The search starts behind the two slashes to skip the host: "//host/a.zip?x" leaves
    // "/a.zip?x". With neither "/" nor "?" the path is empty, so a host name does not become a
    // file name.
    size_t end = rest.find_first_of("/?", 2);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  // The query is cut off before decoding, so an encoded "%3F" remains part of the path instead of
  // starting a query.
  auto path = percentDecode(rest.substr(0, rest.find('?')), raw);
  if (!path) return std::unexpected(path.error());
  parts.path = std::move(*path);
  if (hash != std::string::npos) {
    auto fragment = percentDecode(std::string_view(raw).substr(hash + 1), raw);
    if (!fragment) return std::unexpected(fragment.error());
    parts.fragment = std::move(*fragment);
  }
  return parts;
}

// The last non-empty segment; both slashes separate, since the name ends up
// on a Windows file system.
std::string lastSegment(std::string_view path) {
  // Trailing slashes are ignored: for "/dl/app/" the end is 6 and the start 4, which gives "app".
  size_t end = path.find_last_not_of("/\\");
  if (end == std::string_view::npos) return {};
  size_t start = path.find_last_of("/\\", end);
  start = start == std::string_view::npos ? 0 : start + 1;
  return std::string(path.substr(start, end + 1 - start));
}

bool isReservedDeviceName(std::string_view name) {
  // The stem ends at the first dot, so "nul.tar.gz" counts as reserved. "COM1" does too, but
  // "COM10" does not because its stem has five characters.
  std::string stem = ToUpper(name.substr(0, name.find('.')));
  for (std::string_view r : {"CON", "PRN", "AUX", "NUL"}) {
    if (stem == r) return true;
  }
  return stem.size() == 4 && (StartsWith(stem, "COM") || StartsWith(stem, "LPT")) && std::isdigit(stem[3]);
}

// Makes a decoded segment usable as a file name of its own: characters that
// Windows forbids or that could name a drive or stream become '_', blanks
// and dots Windows would strip go, device names get a prefix. Nothing is
// left of ".", ".." or an all-dots name.
std::optional<std::string> safeFileName(std::string_view segment) {
  std::string out;
  for (unsigned char c : segment) {
    bool forbidden =
        c < 0x20 || c == 0x7f || std::string_view("<>:\"|?*/\\").find(static_cast<char>(c)) != std::string_view::npos;
    out += forbidden ? '_' : static_cast<char>(c);
  }
  // Only blanks are stripped in front, so ".config" keeps its dot, while dots and blanks both go
  // at the end. For " a.zip. " b is 1 and e is 5, leaving "a.zip".
  size_t b = out.find_first_not_of(' ');
  size_t e = out.find_last_not_of(". ");
  if (b == std::string::npos || e == std::string::npos || e < b) return std::nullopt;
  out = out.substr(b, e + 1 - b);
  // This must follow the trimming: "NUL ." only becomes the device name "NUL" once its tail is
  // gone, and then turns into "_NUL".
  if (isReservedDeviceName(out)) out.insert(0, "_");
  if (!safepath::IsSafeSegment(out)) return std::nullopt;
  return out;
}

std::string fileNameFor(const UrlParts& parts) {
  if (parts.fragment) {
    if (auto name = safeFileName(lastSegment(*parts.fragment))) return *name;
  }
  if (auto name = safeFileName(lastSegment(parts.path))) return *name;
  return std::string(kFallbackName);
}

}  // namespace

Result<ParsedURL> ParseURL(std::string_view raw) {
  auto parts = splitUrl(raw);
  if (!parts) return std::unexpected(parts.error());
  ParsedURL out;
  out.URL = parts->without_fragment;
  out.FileName = fileNameFor(*parts);
  // The extension comes from the final name, so a fragment that renames "x.exe" to "x.7z" also
  // changes the extension to ".7z".
  out.Extension = ExtensionForName(out.FileName);
  return out;
}

std::string ExtensionForName(std::string_view name) {
  std::string lower = ToLower(name);
  if (EndsWith(lower, "dl.msi_")) return ".msi_";
  // Compound endings are tested before the search for the last dot, which would reduce "a.tar.gz"
  // to ".gz".
  for (std::string_view ext : {".7z.exe", ".tar.gz", ".tar.bz2", ".tar.xz"}) {
    if (EndsWith(lower, ext)) return std::string(ext);
  }
  if (EndsWith(lower, ".tgz")) return ".tar";
  // Limiting the search to the last segment keeps a dot in a folder from counting: "v1.2/app" has
  // no extension.
  std::string last = lastSegment(lower);
  size_t dot = last.rfind('.');
  return dot == std::string::npos ? std::string() : last.substr(dot);
}

bool IsMsiDownloadAlias(std::string_view name) { return EqualFold(lastSegment(name), "dl.msi_"); }

bool IsMsiHookInstall(std::string_view name, std::string_view extension) {
  return IsMsiDownloadAlias(name) || EqualFold(extension, ".msi_");
}

bool IsArchiveDownloadAlias(std::string_view name) {
  std::string last = ToLower(lastSegment(name));
  return last == "dl.zip" || last == "dl.7z";
}

bool ShouldNativeZipIngest(std::string_view name, std::string_view url) {
  // This must come first, since "dl.zip" would otherwise pass the zip test below.
  if (IsArchiveDownloadAlias(name)) return false;
  auto isZip = [](std::string_view n) {
    std::string lower = ToLower(n);
    return EndsWith(lower, ".zip") || EndsWith(lower, ".nupkg");
  };
  if (isZip(name)) return true;
  // The URL path is a second chance for a download whose name lost its zip ending. Query and
  // fragment are not considered, and a URL that does not parse gives false.
  auto parts = splitUrl(url);
  return parts && isZip(lastSegment(parts->path));
}

bool IsDeprecatedManifestPath(const fs::path& bucket_root, const fs::path& path) {
  auto slashed = [](const fs::path& p) {
    return platform::PathFromUtf8(ReplaceAll(platform::PathToUtf8(p), "\\", "/")).lexically_normal();
  };
  // The comparison is purely textual and does not touch the disk. A path outside the root does not
  // start with "deprecated" here, so the result is false.
  fs::path rel = slashed(path).lexically_relative(slashed(bucket_root));
  std::vector<std::string> segments;
  for (const auto& part : rel) {
    if (!part.empty() && part != ".") segments.push_back(part.string());
  }
  // Two segments are required, so the "deprecated" folder itself does not count, but
  // "Deprecated/a.json" does.
  return segments.size() >= 2 && EqualFold(segments[0], "deprecated");
}

std::vector<fs::path> BucketManifestCandidatePaths(const fs::path& bucket_root, std::string_view bucket_name,
                                                   std::string_view name) {
  std::string file = std::string(name) + ".json";
  // The order is fixed, with the deprecated folder last. Nothing checks whether the paths exist.
  return {bucket_root / file, bucket_root / "bucket" / file, bucket_root / std::string(bucket_name) / file,
          bucket_root / "deprecated" / file};
}

}  // namespace zarn::manifest
