// Progress lines of `git clone --progress`, the repository lock map, and the
// small parsers the runner shares.
#include <cctype>
#include <map>
#include <memory>

#include "core/base/strings.hpp"
#include "core/git/git.hpp"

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

std::mutex& RepoLock(const fs::path& repo) {
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::error_code ec;
  fs::path abs = fs::absolute(repo, ec);
  if (ec) abs = repo;
  std::string key = abs.lexically_normal().string();
  while (key.size() > 1 && (key.back() == '/' || key.back() == '\\')) key.pop_back();
  std::lock_guard lock(guard);
  auto& m = locks[key];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

Status ValidateRepoURL(std::string_view url) {
  if (TrimView(url).empty()) return Fail("invalid repository URL: empty", ErrorKind::InvalidArgument);
  if (url.front() == '-') return Fail("invalid repository URL: " + std::string(url), ErrorKind::InvalidArgument);
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) {
      return Fail("invalid repository URL: control character in " + Quote(url), ErrorKind::InvalidArgument);
    }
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
