// Progress lines of `git clone --progress`, the repository lock map, and the
// small parsers the runner shares.
#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <optional>

#include "core/base/strings.hpp"
#include "core/git/git.hpp"
#include "core/layout/layout.hpp"

namespace zarn::git {

void LineSplitter::Write(std::string_view chunk) {
  buf_.append(chunk);
  size_t start = 0;
  for (;;) {
    size_t sep = buf_.find_first_of("\r\n", start);
    if (sep == std::string::npos) break;
    std::string_view line = TrimView(std::string_view(buf_).substr(start, sep - start));
    if (!line.empty() && on_line_) on_line_(line);
    start = sep + 1;
  }
  buf_.erase(0, start);
}

double ParsePercent(std::string_view line) {
  for (size_t i = 0; i < line.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(line[i]))) continue;
    size_t j = i;
    while (j < line.size() && std::isdigit(static_cast<unsigned char>(line[j]))) ++j;
    if (j < line.size() && line[j] == '%') {
      double v = 0;
      for (size_t k = i; k < j; ++k) v = v * 10 + (line[k] - '0');
      return v;
    }
    i = j;  // the digits run ended without a '%': look further on
  }
  return 0;
}

std::mutex& RepoLock(const fs::path& repo) { return layout::PathMutex("git repository", repo); }

namespace {

// Transports a bucket needs; anything else (ext::, fd::, ftp, a helper's
// "name::address") could run commands or reach places a bucket never lives.
constexpr std::string_view kSchemes[] = {"https", "http", "ssh", "git", "file", "git+ssh", "ssh+git"};

bool asciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A host as ssh or a socket receives it. The leading '-' is what matters
// (ssh would read "-oProxyCommand=..." as an option); the rest keeps out
// blanks and shell characters.
bool plainHost(std::string_view host) {
  if (host.empty() || host.front() == '-') return false;
  if (host.front() == '[') {  // an IPv6 address, zone included
    if (host.size() < 3 || host.back() != ']' || host[1] == '-') return false;
    host = host.substr(1, host.size() - 2);
    return std::all_of(host.begin(), host.end(),
                       [](char c) { return asciiAlnum(c) || c == ':' || c == '.' || c == '%' || c == '-'; });
  }
  return std::all_of(host.begin(), host.end(), [](char c) { return asciiAlnum(c) || c == '.' || c == '-' || c == '_'; });
}

bool plainUser(std::string_view user) {
  return !user.empty() && user.front() != '-' &&
         std::none_of(user.begin(), user.end(), [](char c) { return c == ' ' || c == '\t' || c == '/'; });
}

// "[user@]host[:port]" of a URL, or the "[user@]host" before an scp-like ':'.
// Returns the reason it is refused, or nothing.
std::optional<std::string> checkAuthority(std::string_view auth, bool with_port) {
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) {
    if (!plainUser(auth.substr(0, at))) return "user name " + Quote(auth.substr(0, at));
    auth.remove_prefix(at + 1);
  }
  std::string_view host = auth, port;
  if (with_port) {
    size_t colon = auth.front() == '[' ? auth.find(':', auth.find(']')) : auth.find(':');
    if (!auth.empty() && colon != std::string_view::npos) {
      host = auth.substr(0, colon);
      port = auth.substr(colon + 1);
    }
  }
  if (!plainHost(host)) return "host " + Quote(host);
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return "port " + Quote(port);
  return std::nullopt;
}

// The reason a URL (already free of a leading '-' and control characters) is
// refused, or nothing for https, http, ssh, git, file URLs, scp-like
// "[user@]host:path" and local paths.
std::optional<std::string> refusal(std::string_view url) {
  const size_t slash = url.find('/');
  if (size_t sep = url.find("://"); sep != std::string_view::npos && sep < slash) {
    std::string scheme = ToLower(url.substr(0, sep));
    if (std::find(std::begin(kSchemes), std::end(kSchemes), scheme) == std::end(kSchemes)) {
      return "transport " + Quote(scheme) + " is not allowed";
    }
    std::string_view rest = url.substr(sep + 3);
    if (scheme == "file") {
      if (rest.empty() || rest.front() != '/') return "a file URL needs an absolute path";
      return std::nullopt;
    }
    std::string_view auth = rest.substr(0, rest.find_first_of("/?#"));
    if (auth.empty()) return "no host";
    return checkAuthority(auth, true);
  }
  // "name::address" hands the address to a remote helper program; git takes
  // a leading run of unreserved characters before "::" as the helper's name.
  size_t name = 0;
  while (name < url.size() && (asciiAlnum(url[name]) || std::string_view("-._~").find(url[name]) != std::string_view::npos)) {
    ++name;
  }
  if (url.substr(name).starts_with("::")) return "transport " + Quote(url.substr(0, name)) + " is not allowed";
  // scp-like when a ':' comes before the first '/', as git reads it.
  size_t from = 0;
  if (size_t at = url.find('@'); at != std::string_view::npos && at < slash && at + 1 < url.size() && url[at + 1] == '[') {
    from = at + 1;
  }
  if (url[from] == '[') {
    size_t close = url.find(']', from);
    if (close == std::string_view::npos || close + 1 >= url.size() || url[close + 1] != ':') return "unclosed host";
    return checkAuthority(url.substr(0, close + 1), false);
  }
  if (size_t colon = url.find(':'); colon != std::string_view::npos && colon < slash) {
    return checkAuthority(url.substr(0, colon), false);
  }
  return std::nullopt;  // a local path
}

}  // namespace

Status ValidateRepoURL(std::string_view url) {
  if (TrimView(url).empty()) return Fail("invalid repository URL: empty", ErrorKind::InvalidArgument);
  if (url.front() == '-') return Fail("invalid repository URL: " + std::string(url), ErrorKind::InvalidArgument);
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) {
      return Fail("invalid repository URL: control character in " + Quote(url), ErrorKind::InvalidArgument);
    }
  }
  if (auto why = refusal(url)) {
    return Fail("invalid repository URL: " + std::string(url) + " (" + *why + ")", ErrorKind::InvalidArgument);
  }
  return {};
}

Result<SysTime> ParseCommitDate(std::string_view text) {
  // YYYY-MM-DD HH:MM:SS +HHMM
  auto bad = [&] { return Fail("parse commit date " + Quote(text) + ": unexpected form"); };
  if (text.size() != 25 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' ||
      text[16] != ':' || text[19] != ' ' || (text[20] != '+' && text[20] != '-')) {
    return bad();
  }
  auto num = [&](size_t pos, size_t len, int& out) {
    out = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, s, zh, zm;
  if (!num(0, 4, y) || !num(5, 2, mo) || !num(8, 2, d) || !num(11, 2, h) || !num(14, 2, mi) || !num(17, 2, s) ||
      !num(21, 2, zh) || !num(23, 2, zm)) {
    return bad();
  }
  using namespace std::chrono;
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60 || zm > 59) return bad();
  auto offset = hours(zh) + minutes(zm);
  SysTime local = sys_days(ymd) + hours(h) + minutes(mi) + seconds(s);
  return text[20] == '+' ? local - offset : local + offset;
}

}  // namespace zarn::git
