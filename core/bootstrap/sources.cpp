// Tool sources (built-in and from the settings), and downloads with mirror
// fallback and digest checks.

#include "core/base/strings.hpp"
#include "core/bootstrap/internal.hpp"
#include "core/crypto/crypto.hpp"
#include "core/net/net.hpp"
#include "core/progress/event.hpp"

namespace zarn::bootstrap {
namespace {

constexpr std::string_view kSevenZipSite = "https://www.7-zip.org";
constexpr std::string_view kSevenZipMirror = "https://7-zip.org";
constexpr std::string_view kGitForWindowsRegistry = "https://registry.npmmirror.com";
constexpr std::string_view kMinGitTag = "v2.54.0.windows.1";
constexpr std::string_view kMinGitFile = "MinGit-2.54.0-64-bit.zip";

// Index 0 gives the main site and any other value the mirror. Both serve a file under the same /a/
// path, so one file name is enough to build either address.
std::string sevenZipPair(std::string_view file, int which) {
  return std::string(which == 0 ? kSevenZipSite : kSevenZipMirror) + "/a/" + std::string(file);
}

// "https://host/very/long/path" shortened for one console line.
std::string shortURL(std::string_view url) {
  // Redaction runs on the whole URL, before the cut, so it never has to work on a truncated
  // address.
  std::string shown = net::RedactURL(url);
  // The result never exceeds 60 characters: an 80-character URL keeps its first 57 and gains three
  // dots, while one of exactly 60 is shown whole.
  if (shown.size() > 60) shown = shown.substr(0, 57) + "...";
  return shown;
}

// One candidate: the body, or why this candidate is no good.
Result<std::string> fetchOne(const Context& ctx, const std::string& url, const std::string& sha256, int64_t max_bytes) {
  net::FetchOptions opt;
  opt.timeout = kDownloadTimeout;
  opt.accept_compressed = false;  // the bytes as served: they are hashed
  // One byte over the limit tells a body at the limit from a larger one.
  opt.max_bytes = max_bytes > 0 ? max_bytes + 1 : 0;
  auto body = net::FetchText(url, opt, ctx);
  if (!body) {
    // A non-zero status means the server did answer, so the code is put in front of the message,
    // as in "HTTP 404". Failures without a status are passed on as they are.
    if (long status = net::HttpStatusOf(body.error())) {
      return Fail(Error::WrapText("HTTP " + std::to_string(status), body.error()));
    }
    return Fail(body.error());
  }
  // With a limit of 100 the fetch is allowed 101 bytes, so a body of 100 passes here and one of
  // 101 is refused. A limit of zero or less turns the check off.
  if (max_bytes > 0 && int64_t(body->size()) > max_bytes) {
    return Fail("response body of " + net::RedactURL(url) + " is larger than " + std::to_string(max_bytes) + " bytes");
  }
  std::string got = Sha256Hex(*body);
  // This is an exact string comparison, so the expected digest must arrive as bare lower-case hex,
  // the form ResolveToolSource returns.
  if (got != sha256) {
    return Fail("sha256 mismatch for " + net::RedactURL(url) + ": expected " + sha256 + ", got " + got);
  }
  return body;
}

}  // namespace

// The built-in digests are left empty on purpose: they are only known once
// the exact files have been fetched and checked by hand, and a wrong one
// would be worse than none. Until then each tool needs
// tool_sources.<name>.sha256.
config::ToolSource DefaultToolSource(std::string_view name, const config::GitHubHosts& hosts) {
  // Sha256 is never set in this function, so a caller gets a usable source only after merging in a
  // digest from the settings.
  config::ToolSource src;
  auto both = [&](std::string_view file) { src.URLs = {sevenZipPair(file, 0), sevenZipPair(file, 1)}; };
  if (name == kSource7zr) {
    both("7zr.exe");
  } else if (name == kSource7zExtra) {
    both("7z2601-extra.7z");
  } else if (name == kSource7zInstaller) {
    both("7z2601-x64.exe");
  } else if (name == kSourceMinGit) {
    // The order of the list is the order in which Download tries it. hosts.Web and hosts.Raw are
    // joined to the path without a separator, so both have to end in a slash.
    src.URLs = {std::string(kGitForWindowsRegistry) + "/-/binary/git-for-windows/" + std::string(kMinGitTag) + "/" +
                    std::string(kMinGitFile),
                hosts.Web + "git-for-windows/git/releases/download/" + std::string(kMinGitTag) + "/" +
                    std::string(kMinGitFile)};
  } else if (name == kSourceDark) {
    src.URLs = {hosts.Raw + "zarn-project/zarn-tools/main/wix/dark-3.14.1.zip"};
  } else if (name == kSourceInnounp) {
    src.URLs = {hosts.Raw + "jrathlev/InnoUnpacker-Windows-GUI/master/innounp-2/innounp-2.zip"};
  }
  // A name that matches no branch comes back with no URLs at all. ResolveToolSource rejects such
  // names before it calls this.
  return src;
}

// Only the settings-driven fields are copied. The others, such as prefer_local_tools and
// max_download_bytes, keep the defaults of BootstrapOptions.
BootstrapOptions OptionsFrom(const config::Settings& settings) {
  BootstrapOptions o;
  o.github_proxies = settings.GitHubProxies;
  o.github_hosts = settings.Hosts;
  o.tool_sources = settings.File.ToolSources;
  return o;
}

Result<ResolvedSource> ResolveToolSource(const BootstrapOptions& options, std::string_view name,
                                         const std::vector<std::string>& proxies) {
  const std::string key(name);
  // Checked first because an unknown name would otherwise surface later as a missing digest, and
  // the message would tell the user to set a key that has no effect.
  if (std::find(std::begin(kSourceNames), std::end(kSourceNames), name) == std::end(kSourceNames)) {
    return Fail("unknown tool source: " + key, ErrorKind::InvalidArgument);
  }
  const config::GitHubHosts& hosts = options.github_hosts;
  config::ToolSource src = DefaultToolSource(name, hosts);
  // Each field is overridden on its own: an entry holding only a digest keeps the built-in URLs. A
  // non-empty URL list replaces the built-in one entirely and is not appended to it.
  if (auto it = options.tool_sources.find(key); it != options.tool_sources.end()) {
    if (!it->second.URLs.empty()) src.URLs = it->second.URLs;
    if (!it->second.Sha256.empty()) src.Sha256 = it->second.Sha256;
  }

  // Lower-casing comes before the prefix test, so " SHA256:AB12..." loses its spaces, then its
  // seven-character prefix, and ends as "ab12...".
  std::string sha = ToLower(Trim(src.Sha256));
  if (sha.starts_with("sha256:")) sha.erase(0, 7);
  if (sha.empty()) return Fail("no expected SHA-256 for " + key + ": set tool_sources." + key + ".sha256");
  if (sha.size() != 64 || !IsHex(sha)) {
    return Fail("expected SHA-256 for " + key + " is not 64 hexadecimal digits: check tool_sources." + key + ".sha256");
  }
  ResolvedSource out{{}, sha};
  for (const auto& url : src.URLs) {
    for (auto& candidate : config::MirrorURLs(url, proxies, hosts)) {
      // The same address can come out of more than one URL. Only its first occurrence is kept,
      // which preserves the order of preference and avoids trying a failed address twice.
      if (std::find(out.Candidates.begin(), out.Candidates.end(), candidate) == out.Candidates.end()) {
        out.Candidates.push_back(std::move(candidate));
      }
    }
  }
  if (out.Candidates.empty()) return Fail("no download URL for " + key + ": set tool_sources." + key + ".urls");
  return out;
}

void Bootstrap::State::Say(const Context& ctx, std::string_view line) {
  while (line.ends_with('\n')) line.remove_suffix(1);
  // Callers may end their text with newlines. These are stripped because the reporter receives
  // whole lines.
  ctx.ReportLine(progress::kPhaseTool, line);
}

Result<std::string> Bootstrap::State::Download(const Context& ctx, std::string_view source) {
  // The proxies come from the shared state and not from the options, since SetGitHubProxies can
  // replace them after construction.
  auto src = ResolveToolSource(options, source, Proxies());
  if (!src) return Fail(src.error());
  const int n = int(src->Candidates.size());
  std::optional<Error> last;
  for (int i = 0; i < n; ++i) {
    // Checked before each candidate, so a cancelled call neither announces nor contacts another
    // mirror.
    if (auto done = ctx.Err()) return Fail(std::move(*done));
    const std::string& url = src->Candidates[i];
    if (i > 0) Say(ctx, "  Trying mirror " + std::to_string(i) + "/" + std::to_string(n) + ": " + shortURL(url) + "\n");
    auto body = fetchOne(ctx, url, src->Sha256, options.max_download_bytes);
    if (body) return body;
    // A cancelled transfer is the caller's doing, not a bad mirror.
    if (auto done = ctx.Err()) return Fail(std::move(*done));
    last = body.error();
  }
  // Dereferencing last is valid here: ResolveToolSource fails when there are no candidates, so the
  // loop ran at least once, and each pass either returned or stored an error.
  return Fail(Error::WrapText("all mirrors failed, last error: " + last->Message(), *last));
}

// Tells whether a file kept from an earlier run can be used in place of a download. If the source
// itself cannot be resolved, for example for want of a digest, the error is returned and the file
// stays untouched.
Result<bool> Bootstrap::State::KeptSeedMatches(const Context& ctx, const fs::path& file, std::string_view source) {
  auto src = ResolveToolSource(options, source, Proxies());
  if (!src) return Fail(src.error());
  auto data = platform::ReadFile(file);
  // An unreadable file is treated like one with the wrong digest: it is removed and the answer is
  // false, which is not an error.
  if (data && Sha256Hex(*data) == src->Sha256) return true;
  Say(ctx, "  Discarding " + file.filename().string() + ": it does not match its expected SHA-256\n");
  RemoveSeed(file);
  return false;
}

}  // namespace zarn::bootstrap
