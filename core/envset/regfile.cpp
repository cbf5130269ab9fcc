// .reg files (what regedit exports and packages ship for shell integration):
// only the user's Environment key has a meaning here.

#include <array>
#include <cstdint>
#include <optional>

#include "core/base/strings.hpp"
#include "core/base/utf8.hpp"
#include "core/envset/envset_internal.hpp"
#include "core/platform/platform.hpp"

namespace zarn::envset {
namespace detail {
namespace {

constexpr std::string_view kEnvKey = "HKEY_CURRENT_USER\\Environment";
constexpr std::string_view kHeader5 = "Windows Registry Editor Version 5.00";
constexpr std::string_view kHeader4 = "REGEDIT4";

// ANSI here means Windows-1252, the code page of the files regedit4 wrote
// on Western systems; its 0x80..0x9F block differs from Latin-1.
std::string fromAnsi(std::string_view s) {
  static constexpr std::array<uint16_t, 32> k80 = {0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                                   0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD,
                                                   0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                                   0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};
  std::string out;
  for (char ch : s) {
    auto c = static_cast<uint8_t>(ch);
    AppendUtf8(out, c >= 0x80 && c < 0xA0 ? k80[c - 0x80] : c);
  }
  return out;
}

std::string decodeText(std::string_view bytes) {
  if (bytes.starts_with("\xFF\xFE")) return Utf16ToUtf8(bytes.substr(2));
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  return ValidUtf8(bytes) ? std::string(bytes) : fromAnsi(bytes);
}

// Lines with their numbers; a hex value continued with a trailing
// backslash is joined into one.
struct Line {
  size_t Number;
  std::string Text;
};
std::vector<Line> logicalLines(const std::string& text) {
  std::vector<Line> out;
  auto raw = Split(text, '\n');
  for (size_t i = 0; i < raw.size(); ++i) {
    std::string line = Trim(raw[i]);
    size_t number = i + 1;
    auto eq = line.find("=hex");
    while (eq != std::string::npos && !line.empty() && line.back() == '\\' && i + 1 < raw.size()) {
      line.pop_back();
      line += Trim(raw[++i]);
    }
    out.push_back({number, std::move(line)});
  }
  return out;
}

// A "..." string with \\ and \" escapes starting at s[pos]; pos ends after
// the closing quote. Nothing when unterminated.
std::optional<std::string> quoted(std::string_view s, size_t& pos) {
  if (pos >= s.size() || s[pos] != '"') return std::nullopt;
  std::string out;
  for (size_t i = pos + 1; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      out += s[++i];
    } else if (s[i] == '"') {
      pos = i + 1;
      return out;
    } else {
      out += s[i];
    }
  }
  return std::nullopt;
}

// "41,00,42,00" to bytes; nothing on a malformed list.
std::optional<std::string> hexBytes(std::string_view list) {
  std::string out;
  for (const auto& part : Split(list, ',')) {
    std::string b = Trim(part);
    if (b.empty() && list.find_first_not_of(" \t") == std::string_view::npos) break;
    if (b.size() != 2 || !IsHex(b)) return std::nullopt;
    out += static_cast<char>(std::stoi(b, nullptr, 16));
  }
  return out;
}

// REG_EXPAND_SZ bytes: UTF-16LE in version 5 files, ANSI in REGEDIT4 ones;
// the value ends at its first NUL, as Windows reads it.
std::string expandData(const std::string& bytes, bool version5) {
  std::string text = version5 ? Utf16ToUtf8(bytes) : fromAnsi(bytes);
  return text.substr(0, text.find('\0'));
}

// One value line of the Environment key.
void parseValue(const Line& line, bool version5, RegParse& out) {
  const std::string& s = line.Text;
  auto malformed = [&] { out.Skipped.push_back("line " + std::to_string(line.Number) + ": not a value line"); };
  if (s.starts_with("@")) {
    out.Skipped.push_back(std::string(kEnvKey) + " default value");
    return;
  }
  size_t pos = 0;
  auto name = quoted(s, pos);
  if (!name) return malformed();
  std::string_view rest = TrimView(std::string_view(s).substr(pos));
  if (!rest.starts_with("=")) return malformed();
  rest = TrimView(rest.substr(1));
  if (auto st = ValidateName(*name); !st) {
    out.Skipped.push_back(EscapeControls(st.error().Message()));
    return;
  }
  if (rest == "-") {
    out.Ops.push_back({RegOp::Kind::Delete, *name, {}});
    return;
  }
  if (rest.starts_with("\"")) {
    size_t p = 0;
    auto value = quoted(rest, p);
    if (!value || p != rest.size()) return malformed();
    out.Ops.push_back({RegOp::Kind::Set, *name, value->substr(0, value->find('\0'))});
    return;
  }
  size_t colon = rest.find(':');
  std::string kind = ToLower(rest.substr(0, colon));
  if (kind == "hex(2)" && colon != std::string_view::npos) {
    auto bytes = hexBytes(rest.substr(colon + 1));
    if (!bytes) return malformed();
    out.Ops.push_back({RegOp::Kind::SetExpandable, *name, expandData(*bytes, version5)});
    return;
  }
  out.Skipped.push_back(std::string(kEnvKey) + "\\" + EscapeControls(*name) + " (" + EscapeControls(kind) + ")");
}

}  // namespace

Result<RegParse> ParseRegFile(std::string_view bytes) {
  auto lines = logicalLines(decodeText(bytes));
  size_t i = 0;
  while (i < lines.size() && lines[i].Text.empty()) ++i;
  if (i == lines.size() || (lines[i].Text != kHeader5 && lines[i].Text != kHeader4)) {
    return Fail("not a registry file (no REGEDIT4 or version 5.00 header)", ErrorKind::InvalidArgument);
  }
  bool version5 = lines[i].Text == kHeader5;
  RegParse out;
  enum class In { Nothing, Env, Other } in = In::Nothing;
  for (++i; i < lines.size(); ++i) {
    const Line& line = lines[i];
    if (line.Text.empty() || line.Text[0] == ';') continue;
    if (line.Text.front() == '[' && line.Text.back() == ']') {
      std::string key = line.Text.substr(1, line.Text.size() - 2);
      if (EqualFold(key, kEnvKey)) {
        in = In::Env;
      } else {
        in = In::Other;
        out.Skipped.push_back((key.starts_with("-") ? "key deletion " + key.substr(1) : "key " + key));
        out.Skipped.back() = EscapeControls(out.Skipped.back());
      }
      continue;
    }
    if (in == In::Env) {
      parseValue(line, version5, out);
    } else if (in == In::Nothing) {
      out.Skipped.push_back("line " + std::to_string(line.Number) + ": value outside a key");
    }
  }
  return out;
}

}  // namespace detail

Result<RegImportReport> ImportRegFile(const layout::RootLayout& root, std::string_view owner,
                                      const fs::path& reg_file) {
  // Environment values are small; a file far larger than any export of
  // them is refused rather than read whole into memory.
  constexpr size_t kMaxRegFile = 16 << 20;
  auto bytes = platform::ReadFile(reg_file, kMaxRegFile + 1);
  if (!bytes) return FailWrap("read " + reg_file.string(), bytes.error());
  if (bytes->size() > kMaxRegFile) {
    return Fail("import " + reg_file.string() + ": larger than 16 MiB", ErrorKind::InvalidArgument);
  }
  auto parsed = detail::ParseRegFile(*bytes);
  if (!parsed) return FailWrap("import " + reg_file.string(), parsed.error());
  RegImportReport report;
  report.Skipped = std::move(parsed->Skipped);
  if (parsed->Ops.empty()) return report;
  auto st = detail::Mutate(root, true, [&](detail::Store& store) -> Result<bool> {
    bool changed = false;
    for (const auto& op : parsed->Ops) {
      std::string name = Trim(op.Name);
      Variable* v = store.Find(name);
      if (op.Op == detail::RegOp::Kind::Delete) {
        // A file a package ships may not take away what another package set.
        if (v && !v->Owner.empty() && v->Owner != owner) {
          report.Skipped.push_back(EscapeControls(name) + ": set by " + EscapeControls(v->Owner) + ", not deleted");
          continue;
        }
        if (v) {
          store.Vars.erase(store.Vars.begin() + (v - store.Vars.data()));
          changed = true;
        }
        report.Applied.push_back(name);
        continue;
      }
      store.Set(Variable{name, op.Value, std::string(owner), op.Op == detail::RegOp::Kind::SetExpandable});
      changed = true;
      report.Applied.push_back(name);
    }
    return changed;
  });
  if (!st) return Fail(st.error());
  return report;
}

}  // namespace zarn::envset
