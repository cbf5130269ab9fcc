#pragma once
// What the tests' private registry key holds (Windows only; the key is set
// up by registry_windows_test.cpp for the whole test program).
#ifdef _WIN32

#include <optional>
#include <ostream>
#include <string>

namespace zarn::envset {

struct RegistryValue {
  std::string Data;
  bool Expandable = false;  // REG_EXPAND_SZ rather than REG_SZ
  friend bool operator==(const RegistryValue&, const RegistryValue&) = default;
  friend std::ostream& operator<<(std::ostream& os, const RegistryValue& v) {
    return os << (v.Expandable ? "REG_EXPAND_SZ " : "REG_SZ ") << v.Data;
  }
};

// The value as stored (references unexpanded); nullopt when missing.
std::optional<RegistryValue> ReadRegistryValue(const std::string& name);

}  // namespace zarn::envset

#endif
