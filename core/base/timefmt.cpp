/*
 * Turns time points into RFC 3339 text and back. The formatters split a time into whole seconds
 * and nanoseconds, let the C runtime break the seconds into calendar fields, and share one layout;
 * they differ in zone and fraction. Parsing does without the C runtime: it checks fixed positions
 * and counts the days itself, so the machine's time zone plays no part.
 */
#include "core/base/timefmt.hpp"

#include <ctime>
#include <fmt/format.h>

#include "core/base/strings.hpp"

namespace zarn {
namespace {

struct SecNanos {
  std::time_t secs;
  int64_t nanos;
};

SecNanos split(SysTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  // Division rounds toward zero, so a time before 1970 can leave a negative rest. Half a second
  // before the epoch becomes second -1 plus 500000000 nanoseconds.
  if (rem < 0) {
    rem += 1'000'000'000;
    --secs;
  }
  return {static_cast<std::time_t>(secs), rem};
}

std::string dateTime(const std::tm& tm) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// Days from civil date, valid for the proleptic Gregorian calendar.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, which puts the leap day last; January and February belong to
  // the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days. For 1970-01-01 the era is 4 and the day in it 135080, so
  // 584388 + 135080 - 719468 gives 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  // This check lets the parser ask for digits before it knows the length of the text.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// The C runtime's reentrant conversions go by other names on Windows, and
// its struct tm has no offset field.
void toUTC(std::time_t secs, std::tm& tm) {
#ifdef _WIN32
  gmtime_s(&tm, &secs);
#else
  gmtime_r(&secs, &tm);
#endif
}

// Local time of `secs`; returns its offset from UTC in seconds.
long toLocal(std::time_t secs, std::tm& tm) {
#ifdef _WIN32
  localtime_s(&tm, &secs);
  // _mkgmtime may rewrite its argument, so it gets a copy. Reading local fields as UTC yields a
  // count that differs from `secs` by the offset.
  std::tm copy = tm;
  return static_cast<long>(_mkgmtime(&copy) - secs);
#else
  localtime_r(&secs, &tm);
  return tm.tm_gmtoff;
#endif
}

}  // namespace

std::string FormatUTC(SysTime t) {
  SecNanos s = split(t);
  std::tm tm{};
  toUTC(s.secs, tm);
  return dateTime(tm) + "Z";
}

std::string FormatUTCNano(SysTime t) {
  SecNanos s = split(t);
  std::tm tm{};
  toUTC(s.secs, tm);
  std::string out = dateTime(tm);
  if (s.nanos) {
    std::string frac = fmt::format("{:09}", s.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

std::string FormatLocal(SysTime t) {
  SecNanos s = split(t);
  std::tm tm{};
  long off = toLocal(s.secs, tm);
  char sign = off < 0 ? '-' : '+';
  // The sign is taken first, so the divisions below see a positive number: -12600 prints as
  // -03:30.
  if (off < 0) off = -off;
  if (off == 0) return dateTime(tm) + "Z";
  return dateTime(tm) + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

Result<SysTime> ParseRFC3339(std::string_view s) {
  int Y, M, D, h, m, sec;
  auto bad = [&] { return Fail("parse time " + Quote(s) + ": not RFC 3339", ErrorKind::InvalidArgument); };
  if (!digits(s, 0, 4, Y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' ||
      !digits(s, 8, 2, D) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, m) || s[16] != ':' || !digits(s, 17, 2, sec))
    return bad();
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return bad();
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int64_t scale = 100'000'000;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // The first digit is worth 100000000 ns. After nine digits the scale is 0, and further
      // digits are read but add nothing.
      if (scale) nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om))
      return bad();
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  // Local time is UTC plus the offset, so the offset is subtracted: 03:45:14+01:00 is 02:45:14Z.
  int64_t secs = daysFromCivil(Y, M, D) * 86400 + h * 3600 + m * 60 + sec - offset;
  return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(secs) +
                                                               std::chrono::nanoseconds(nanos)));
}

}  // namespace zarn
