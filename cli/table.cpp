/*
 * Measures every column over headers and rows first, then writes each line padded to those widths;
 * cells beyond the last header are dropped.
 */
#include "cli/table.hpp"

#include <algorithm>

namespace zarn::cli {

namespace {
// Display width in code points, so names with non-ASCII letters still line up.
size_t width(const std::string& s) {
  // Skips UTF-8 continuation bytes (10xxxxxx): "é" is C3 A9 and counts as 1.
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}
}  // namespace

void PrintTable(std::ostream& out, const std::vector<std::string>& headers,
                const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths(headers.size());
  for (size_t i = 0; i < headers.size(); ++i) widths[i] = width(headers[i]);
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size() && i < widths.size(); ++i) widths[i] = std::max(widths[i], width(row[i]));
  }
  auto line = [&](const std::vector<std::string>& cells) {
    std::string text;
    for (size_t i = 0; i < cells.size() && i < widths.size(); ++i) {
      text += cells[i];
      // The measuring pass made widths[i] at least this cell's width, so the unsigned subtraction
      // cannot wrap.
      if (i + 1 < cells.size()) text.append(widths[i] - width(cells[i]) + 2, ' ');
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out << text << '\n';
  };
  line(headers);
  for (const auto& row : rows) line(row);
}

}  // namespace zarn::cli
