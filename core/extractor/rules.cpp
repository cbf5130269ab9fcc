// Archive kinds by name and content, staging names, unique names and the
// 7-Zip progress parser.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <fstream>

#include "core/base/strings.hpp"
#include "core/crypto/crypto.hpp"
#include "core/extractor/extractor.hpp"

namespace zarn::extractor {

namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The last path element of a name that may use either separator.
std::string_view baseName(std::string_view name) {
  auto cut = name.find_last_of("/\\");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

}  // namespace

// The text is put together before the moves, because format and suggestion are then handed over to
// the typed detail. A caller can read the two parts from that detail instead of parsing the
// message.
Error UnsupportedFormatError(std::string format, std::string suggestion) {
  std::string text = "unsupported format: " + format;
  if (!suggestion.empty()) text += "\n" + suggestion;
  return Error(std::move(text), ErrorKind::InvalidArgument)
      .WithDetail(std::make_shared<UnsupportedFormat>(std::move(format), std::move(suggestion)));
}

// Judges by the last extension alone, ignoring case. Of the compound names only ".tar.gz" becomes
// "tar": "a.tar.xz" gives "xz", and IsCompoundName is what tells such names apart. A name without
// a dot fails with an empty extension in the message.
Result<std::string> DetectType(const fs::path& path) {
  std::string base = ToLower(path.filename().string());
  auto dot = base.rfind('.');
  std::string ext = dot == std::string::npos ? "" : base.substr(dot);
  if (ext == ".zip" || ext == ".nupkg") return std::string("zip");
  if (ext == ".7z") return std::string("7z");
  if (ext == ".gz") return std::string(endsWith(base, ".tar.gz") ? "tar" : "gz");
  if (ext == ".bz2") return std::string("bz2");
  if (ext == ".xz") return std::string("xz");
  if (ext == ".tar") return std::string("tar");
  if (ext == ".msi" || ext == ".msi_") return std::string("msi");
  if (ext == ".exe") return std::string("exe");
  return Fail(fmt::format("unknown archive type: {}", ext), ErrorKind::InvalidArgument);
}

bool IsCompoundName(std::string_view name) {
  std::string n = ToLower(name);
  for (auto s : {".tar.gz", ".tgz", ".tar.bz2", ".tar.xz", ".tbz2", ".txz"}) {
    if (endsWith(n, s)) return true;
  }
  return false;
}

// Compound endings are tested first, since cutting at the last dot would leave ".gz" of
// "a.tar.gz". A plain extension is cut from the name as given, so "Setup.EXE" yields ".EXE".
std::string StagingExtension(std::string_view name) {
  std::string n = ToLower(name);
  if (endsWith(n, ".tar.gz") || endsWith(n, ".tgz")) return ".tar.gz";
  if (endsWith(n, ".tar.bz2")) return ".tar.bz2";
  if (endsWith(n, ".tar.xz")) return ".tar.xz";
  if (endsWith(n, ".7z.exe")) return ".7z.exe";
  // Only the last path element counts, so the dot in "v1.2/setup" is not taken for an extension.
  auto base = baseName(name);
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(base.substr(dot));
  // The extension becomes part of a file name of ours: letters and digits only.
  if (ext.size() < 2 || !std::all_of(ext.begin() + 1, ext.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '_';
      })) {
    return {};
  }
  return ext;
}

bool IsTarByContent(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::array<char, 512> h{};
  if (!in.read(h.data(), h.size())) return false;
  // These bytes hold the tar header's checksum as octal digits. Only their form is tested, the sum
  // is not computed; a block of zeros fails here.
  for (int i = 148; i < 154; ++i) {
    if (h[i] < '0' || h[i] > '7') return false;
  }
  char t = h[156];
  return t == '\0' || (t >= '0' && t <= '6') || t == 'x' || t == 'g';
}

std::string UniqueName() { return crypto::RandomHex(4); }

// Stages count from 1 and out-of-range values are clamped. With 3 stages the share is 33, so 50%
// of stage 2 gives 33 + 16 = 49, and rounding down ends the last stage at 99.
int StagePercent(int p, int stage, int stages) {
  p = std::clamp(p, 0, 100);
  if (stages <= 1) return p;
  int share = 100 / stages;
  return share * (std::min(std::max(stage, 1), stages) - 1) + p * share / 100;
}

ProgressParser::ProgressParser(int stage, int stages, std::function<void(double)> report)
    : stage_(stage), stages_(stages), report_(std::move(report)) {}

// A chunk may end in the middle of a number, so unfinished text waits in pending_ for the next
// call. The report callback runs while mu_ is held.
void ProgressParser::Feed(std::string_view chunk) {
  std::lock_guard lock(mu_);
  for (char c : chunk) {
    if (c == '\r' && after_lf_) {  // CR directly after LF
      after_lf_ = false;
      continue;
    }
    after_lf_ = c == '\n';
    // 7-Zip redraws its percentage with backspaces (and carriage returns)
    // when writing to a pipe, so those end a line as well as a line feed.
    if (c == '\n' || c == '\r' || c == '\b') {
      if (!pending_.empty()) line(pending_);
      pending_.clear();
      continue;
    }
    pending_ += c;
  }
}

void ProgressParser::line(std::string_view text) {
  auto t = TrimView(text);
  auto pct = t.find('%');
  while (pct != std::string_view::npos) {
    size_t b = pct;
    while (b > 0 && t[b - 1] >= '0' && t[b - 1] <= '9') --b;
    if (b < pct) {
      // The limit of three digits also keeps std::stoi from overflowing.
      if (pct - b > 3) return;  // does not parse as a percentage
      int p = std::stoi(std::string(t.substr(b, pct - b)));
      // last_ holds the percentage before stage scaling and suppresses only direct repeats; a
      // lower value is still reported.
      if (p > 100 || p == last_) return;
      last_ = p;
      if (report_) report_(StagePercent(p, stage_, stages_));
      return;
    }
    // No digit stood before this sign, so the next one is tried.
    pct = t.find('%', pct + 1);
  }
}

}  // namespace zarn::extractor
