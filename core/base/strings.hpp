#pragma once
// Small text helpers shared by every module.

#include <string>
#include <string_view>
#include <vector>

namespace zarn {

std::string_view TrimView(std::string_view s);  // ASCII and Unicode-free white space
std::string Trim(std::string_view s);
std::string ToLower(std::string_view s);  // ASCII only
std::string ToUpper(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);  // ASCII case-insensitive
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
std::vector<std::string> Split(std::string_view s, char sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to);
// Double-quoted with C-style escapes, for error texts that quote outside input.
std::string Quote(std::string_view s);
// The text as one POSIX shell word: single quotes, each ' written '\''.
std::string ShellQuote(std::string_view s);
bool IsHex(std::string_view s);
// Outside text (a bucket's manifest) made safe for a terminal: control
// characters other than tab (C0, DEL, the C1 range, so ESC and CSI too)
// become visible escapes, \x1b for a byte and \u009b for an encoded C1
// character; bytes that are not UTF-8 become \xNN as well. Everything else,
// backslashes included, stays as it is.
std::string EscapeControls(std::string_view s);

}  // namespace zarn
