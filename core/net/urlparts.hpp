#pragma once
// Private: the pieces of an absolute URL, for the transfer backends and the
// loopback check of the test-only TLS relaxation. Not a general URL parser:
// it splits what a transfer needs and leaves validation of the rest to the
// server.

#include <optional>
#include <string>
#include <string_view>

namespace zarn::net::detail {

// A header line's name or value without the blanks around it (and the line
// end after it).
inline std::string_view TrimHeaderText(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

struct UrlParts {
  std::string scheme;  // lower case
  std::string user;    // as written (percent-encoded)
  std::string password;
  std::string host;  // without the brackets of an IPv6 literal
  int port = 0;      // 0 when the URL names none
  std::string path;  // path and query, "/" when empty; never the fragment
};

// "scheme://[user[:password]@]host[:port][/path][?query][#fragment]"; empty
// when the text has no scheme, no "://", or a port that is not a number.
std::optional<UrlParts> SplitURL(std::string_view url);

// Whether `host` names this machine's loopback interface (127.0.0.0/8,
// ::1, localhost).
bool IsLoopbackHost(std::string_view host);

// Percent-decoding of a path or user-info part; malformed escapes are kept
// as written.
std::string PercentDecode(std::string_view s);

}  // namespace zarn::net::detail
