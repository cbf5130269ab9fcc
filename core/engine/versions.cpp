// Version texts: their order, which two can be the same program drifted
// forward, and how an installed copy is asked for its real version.

#include "core/engine/versions.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <system_error>
#include <variant>

#include "core/apps/apps.hpp"
#include "core/base/json.hpp"
#include "core/base/log.hpp"
#include "core/base/strings.hpp"
#include "core/manifest/manifest.hpp"
#include "core/platform/platform.hpp"

namespace zarn::engine {

// Declared for callers in the facade header as well.
int VersionCompare(std::string_view a, std::string_view b);
bool UpdateAvailable(std::string_view installed, std::string_view latest);

std::string normalizeVersion(std::string_view v) {
  std::string s = ToLower(Trim(v));
  if (!s.empty() && s.front() == 'v') s.erase(0, 1);
  return s;
}

namespace {

// A run of digits is one numeric part; every other non-space character is
// a text part of its own; white space only ends the current part.
using Part = std::variant<uint64_t, std::string>;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::vector<Part> versionParts(std::string_view normalized) {
  std::vector<Part> parts;
  size_t i = 0;
  while (i < normalized.size()) {
    char c = normalized[i];
    if (c >= '0' && c <= '9') {
      size_t j = i;
      while (j < normalized.size() && normalized[j] >= '0' && normalized[j] <= '9') ++j;
      std::string_view digits = normalized.substr(i, j - i);
      uint64_t n = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (ec == std::errc() && n <= static_cast<uint64_t>(INT64_MAX)) {
        parts.emplace_back(n);
      } else {
        parts.emplace_back(std::string(digits));  // too long for a number
      }
      i = j;
    } else {
      if (!isSpace(c)) parts.emplace_back(std::string(1, c));
      ++i;
    }
  }
  return parts;
}

std::string partText(const Part& p) {
  if (const auto* n = std::get_if<uint64_t>(&p)) return std::to_string(*n);
  return std::get<std::string>(p);
}

const uint64_t* partNumber(const Part& p) { return std::get_if<uint64_t>(&p); }

}  // namespace

int VersionCompare(std::string_view a, std::string_view b) {
  std::string na = normalizeVersion(a), nb = normalizeVersion(b);
  if (na == nb) return 0;
  auto pa = versionParts(na), pb = versionParts(nb);
  size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    const Part* x = i < pa.size() ? &pa[i] : nullptr;
    const Part* y = i < pb.size() ? &pb[i] : nullptr;
    const auto* xn = x ? partNumber(*x) : nullptr;
    const auto* yn = y ? partNumber(*y) : nullptr;
    if ((xn || !x) && (yn || !y)) {
      uint64_t u = xn ? *xn : 0, v = yn ? *yn : 0;
      if (u != v) return u < v ? -1 : 1;
      continue;
    }
    if (x && y) {
      std::string tx = partText(*x), ty = partText(*y);
      if (tx != ty) return tx < ty ? -1 : 1;
      continue;
    }
    // Text facing a missing part: a pre-release suffix ("2.0-beta" against
    // "2.0") sorts before the release, anything else (a further ".1", a
    // build "+7") after it, so a release is always newer than its betas.
    const Part& present = x ? *x : *y;
    bool prerelease = partText(present) == "-";
    int presentSide = prerelease ? -1 : 1;
    return x ? presentSide : -presentSide;
  }
  return na < nb ? -1 : 1;
}

bool UpdateAvailable(std::string_view installed, std::string_view latest) {
  std::string i = normalizeVersion(installed), l = normalizeVersion(latest);
  return !i.empty() && !l.empty() && i != l && VersionCompare(l, i) > 0;
}

bool versionsCompatibleForDrift(std::string_view a, std::string_view b) {
  std::string na = normalizeVersion(a), nb = normalizeVersion(b);
  if (na.empty() || nb.empty()) return false;
  if (na == nb) return true;
  auto pa = versionParts(na), pb = versionParts(nb);
  if (pa.empty() || pb.empty()) return false;
  const uint64_t* x = partNumber(pa[0]);
  const uint64_t* y = partNumber(pb[0]);
  if (!x || !y) return StartsWith(na, nb + ".") || StartsWith(nb, na + ".");
  return (*x > *y ? *x - *y : *y - *x) <= 2;
}

namespace {

constexpr std::string_view kGuiPrograms[] = {
    "vivaldi.exe", "chrome.exe", "msedge.exe",  "brave.exe",   "opera.exe",    "code.exe",   "code - insiders.exe",
    "firefox.exe", "slack.exe",  "discord.exe", "spotify.exe", "telegram.exe", "wechat.exe", "qq.exe",
};

constexpr std::string_view kDefaultVersionPattern = R"((?i)v?(\d+(?:\.\d+){1,3}(?:[-_][0-9A-Za-z.]+)?))";
constexpr std::string_view kApplicationDir = "Application";

// "1.2", "24.0a": two parts or more, the first a number.
bool looksLikeVersion(std::string_view name) {
  auto parts = versionParts(normalizeVersion(name));
  return parts.size() >= 2 && partNumber(parts[0]);
}

// A manifest path made relative to `dir`: trimmed, unquoted, with this
// platform's separators; nullopt when it is absolute or leaves `dir`.
std::optional<fs::path> insideDir(const fs::path& dir, std::string_view raw) {
  std::string s = Trim(raw);
  if (s.size() >= 2 && ((s.front() == '"' && s.back() == '"') || (s.front() == '\'' && s.back() == '\''))) {
    s = Trim(s.substr(1, s.size() - 2));
  }
  if (s.empty()) return std::nullopt;
#ifndef _WIN32
  std::replace(s.begin(), s.end(), '\\', '/');
#endif
  fs::path rel(s);
  if (rel.is_absolute() || rel.has_root_name() || rel.has_root_directory()) return std::nullopt;
  fs::path base = dir.lexically_normal();
  fs::path joined = (base / rel).lexically_normal();
  fs::path back = joined.lexically_relative(base);
  if (back.empty() || back == "." || *back.begin() == "..") return std::nullopt;
  return joined;
}

// The first part of "[path,alias,...]"; plain entries as they are.
std::string binPath(const std::string& entry) {
  if (entry.size() < 2 || entry.front() != '[') return entry;
  size_t end = entry.find_first_of(",]", 1);
  return entry.substr(1, (end == std::string::npos ? entry.size() : end) - 1);
}

bool hasExeSuffix(const fs::path& p) { return EndsWith(ToLower(p.filename().string()), ".exe"); }

std::vector<fs::path> exeFilesIn(const fs::path& dir) {
  std::vector<fs::path> out;
  auto entries = platform::ListDirWithIds(dir);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (e.Type == fs::file_type::regular && hasExeSuffix(e.Name)) out.push_back(dir / e.Name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> versionFolders(const fs::path& app_dir) {
  std::vector<std::string> out;
  auto entries = platform::ListDirWithIds(app_dir);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (e.Type == fs::file_type::directory && looksLikeVersion(e.Name)) out.push_back(e.Name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool isFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The probe's strategies as the manifest names them (json, command and
// fileversion only), and whether it named command itself.
struct Strategies {
  std::vector<std::string> Order;
  bool ExplicitCommand = false;
};

Strategies strategiesFor(const manifest::Manifest* m) {
  Strategies s;
  if (!m) {
    s.Order = {std::string(kDetectFileVersion)};
    return s;
  }
  const auto& p = m->VersionProbe;
  for (const auto& raw : p.Strategies) {
    std::string name = ToLower(Trim(raw));
    if (name != kDetectJson && name != kDetectCommand && name != kDetectFileVersion) continue;
    if (std::find(s.Order.begin(), s.Order.end(), name) != s.Order.end()) continue;
    if (name == kDetectCommand) s.ExplicitCommand = true;
    s.Order.push_back(name);
  }
  if (!s.Order.empty()) return s;
  if (!Trim(p.File).empty() || !p.Args.empty() || !Trim(p.Pattern).empty()) {
    if (EndsWith(ToLower(Trim(p.File)), ".json")) {
      s.Order = {std::string(kDetectJson), std::string(kDetectFileVersion), std::string(kDetectCommand)};
    } else {
      s.Order = {std::string(kDetectFileVersion), std::string(kDetectCommand)};
    }
  } else {
    s.Order = {std::string(kDetectFileVersion)};
  }
  return s;
}

// Step one: a JSON file next to the program naming its version.
std::string fromSidecar(const fs::path& dir, const manifest::Manifest* m) {
  struct Spec {
    std::string File, Key;
  };
  std::vector<Spec> specs;
  if (m) {
    std::string file = Trim(m->VersionProbe.File);
    if (EndsWith(ToLower(file), ".json")) {
      std::string key = Trim(m->VersionProbe.JsonKey);
      specs.push_back({file, key.empty() ? "version" : key});
    }
  }
  specs.push_back({"tbb_version.json", "version"});
  for (const auto& spec : specs) {
    auto path = insideDir(dir, spec.File);
    if (!path || !isFile(*path)) continue;
    auto text = platform::ReadFile(*path, 1 << 20);
    if (!text) continue;
    auto doc = ParseJson(*text);
    if (!doc || !doc->is_object()) continue;
    auto it = doc->find(spec.Key);
    if (it == doc->end() || !it->is_string()) continue;
    std::string v = normalizeVersion(it->get<std::string>());
    if (!v.empty()) return v;
  }
  return {};
}

std::string fromFileVersions(const std::vector<fs::path>& candidates) {
  std::string best;
  for (const auto& c : candidates) {
    if (!hasExeSuffix(c) || !isFile(c)) continue;
    auto v = apps::ReadFileVersion(c);
    if (!v) continue;
    std::string n = normalizeVersion(*v);
    if (!n.empty() && (best.empty() || VersionCompare(n, best) > 0)) best = std::move(n);
  }
  return best;
}

// The real file stays inside the install folder even through links, so a
// probe never starts a program somewhere else.
bool resolvesInside(const fs::path& dir, const fs::path& file) {
  std::error_code ec;
  fs::path real_dir = fs::canonical(dir, ec);
  if (ec) return false;
  fs::path real = fs::canonical(file, ec);
  if (ec) return false;
  fs::path rel = real.lexically_relative(real_dir);
  return !rel.empty() && *rel.begin() != "..";
}

std::string fromCommand(const fs::path& dir, const std::vector<fs::path>& candidates, const manifest::Manifest* m,
                        bool explicit_command, const Context& ctx, const DetectOptions& opts) {
  std::vector<std::string> args = {"--version"};
  std::string pattern_text(kDefaultVersionPattern);
  if (m) {
    if (!m->VersionProbe.Args.empty()) args = m->VersionProbe.Args;
    if (std::string p = Trim(m->VersionProbe.Pattern); !p.empty()) pattern_text = p;
  }
  // Patterns come from manifests, so they run in a linear-time engine. A
  // pattern without a group gives its whole match.
  RE2::Options re_opts;
  re_opts.set_log_errors(false);
  auto pattern = std::make_unique<RE2>(pattern_text, re_opts);
  if (!pattern->ok()) return {};
  if (pattern->NumberOfCapturingGroups() < 1) pattern = std::make_unique<RE2>("(" + pattern_text + ")", re_opts);
  if (!pattern->ok()) return {};
  for (const auto& c : candidates) {
    if (ctx.Done()) return {};
    if (!isFile(c) || !resolvesInside(dir, c)) continue;
    if (!explicit_command && isKnownGuiProgram(c)) continue;
    platform::ProcessSpec spec;
    spec.argv = {c.string()};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.cwd = c.parent_path();
    spec.timeout = opts.ProbeTimeout;
    spec.hide_window = true;
    auto run = platform::RunProcess(spec, ctx);
    if (!run || !run->Ok()) {
      log::Debug("version probe " + c.string() + ": " +
                 (!run         ? run.error().Message()
                  : run->Err() ? run->Err()->Message()
                               : "failed"));
      continue;
    }
    std::string out = Trim(run->output);
    std::string found;
    RE2::PartialMatch(out, *pattern, &found);
    std::string v = normalizeVersion(found);
    if (!v.empty()) return v;
  }
  return {};
}

std::string fromVersionFolder(const fs::path& dir) {
  std::string best;
  for (const auto& name : versionFolders(dir / kApplicationDir)) {
    std::string n = normalizeVersion(name);
    if (best.empty() || VersionCompare(n, best) > 0) best = std::move(n);
  }
  return best;
}

}  // namespace

bool isKnownGuiProgram(const fs::path& file) {
  std::string base = ToLower(file.filename().string());
  return std::find(std::begin(kGuiPrograms), std::end(kGuiPrograms), base) != std::end(kGuiPrograms);
}

std::vector<fs::path> versionProbeCandidates(const fs::path& dir, const manifest::Manifest* m) {
  std::vector<fs::path> out;
  auto add = [&](const fs::path& p) {
    std::string key = ToLower(p.string());
    for (const auto& have : out) {
      if (ToLower(have.string()) == key) return;
    }
    out.push_back(p);
  };
  auto addRel = [&](std::string_view raw) {
    if (auto p = insideDir(dir, raw)) add(*p);
  };
  if (m) {
    addRel(m->VersionProbe.File);
    for (const auto& b : m->LaunchBinaries()) addRel(binPath(b));
    for (const auto& b : m->Binaries()) addRel(binPath(b));
    for (const auto& s : m->LaunchShortcuts()) addRel(s.Target);
  } else {
    for (const auto& p : exeFilesIn(dir)) add(p.lexically_normal());
  }
  fs::path app = dir / kApplicationDir;
  for (const auto& p : exeFilesIn(app)) add(p.lexically_normal());
  for (const auto& v : versionFolders(app)) {
    for (const auto& p : exeFilesIn(app / v)) add(p.lexically_normal());
  }
  return out;
}

DetectedVersion DetectInstalledVersion(const fs::path& dir, std::string_view recorded, const manifest::Manifest* m,
                                       const Context& ctx, const DetectOptions& opts) {
  DetectedVersion d;
  d.Recorded = Trim(recorded);
  auto finish = [&](std::string v, std::string_view src) {
    d.Detected = std::move(v);
    d.Source = src;
    d.ExternallyUpdated = !d.Recorded.empty() && !d.Detected.empty() &&
                          versionsCompatibleForDrift(d.Recorded, d.Detected) &&
                          VersionCompare(d.Detected, d.Recorded) > 0;
    return d;
  };
  if (auto v = fromSidecar(dir, m); !v.empty()) return finish(std::move(v), kDetectJson);

  Strategies strategies = strategiesFor(m);
  std::optional<std::vector<fs::path>> candidates;
  auto candidateList = [&]() -> const std::vector<fs::path>& {
    if (!candidates) candidates = versionProbeCandidates(dir, m);
    return *candidates;
  };
  for (const auto& s : strategies.Order) {
    std::string v;
    if (s == kDetectFileVersion) {
      v = fromFileVersions(candidateList());
    } else if (s == kDetectCommand) {
      v = fromCommand(dir, candidateList(), m, strategies.ExplicitCommand, ctx, opts);
    } else {
      continue;  // json: the sidecar step above
    }
    if (!v.empty() && versionsCompatibleForDrift(d.Recorded, v)) return finish(std::move(v), s);
  }
  if (auto v = fromVersionFolder(dir); !v.empty() && versionsCompatibleForDrift(d.Recorded, v)) {
    return finish(std::move(v), kDetectVersionDir);
  }
  return d;
}

}  // namespace zarn::engine
