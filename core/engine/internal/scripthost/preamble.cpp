// The helper functions every generated script starts with.
#include "core/engine/internal/scripthost/scripthost.hpp"

namespace zarn::scripthost {

std::string hookHelpersPreamble(const fs::path&, const fs::path&, const fs::path&) { return {}; }
std::string installerHelpersPreamble(const fs::path&, const fs::path&, const fs::path&) { return {}; }

}  // namespace zarn::scripthost
