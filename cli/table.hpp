#pragma once
// Plain-text tables for human output: columns padded to their widest cell,
// two spaces apart, no trailing blanks.

#include <ostream>
#include <string>
#include <vector>

namespace zarn::cli {

void PrintTable(std::ostream& out, const std::vector<std::string>& headers,
                const std::vector<std::vector<std::string>>& rows);

}  // namespace zarn::cli
