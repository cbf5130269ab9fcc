#pragma once
// The interface's files, built into the program: the window serves them
// from its custom scheme and `--serve` over HTTP, so both show the same
// interface. Without a built interface the placeholder page stands in.

#include <span>
#include <string_view>

namespace zarn::desktop {

struct Asset {
  std::string_view Path;  // "/index.html", "/app.js", ...
  std::string_view Type;  // the Content-Type it is served with
  std::string_view Data;
};

// Every embedded file (generated at build time).
std::span<const Asset> InterfaceAssets();
// Whether they are the built interface (false: the placeholder page).
bool InterfaceBuilt();

// The file at a request path; "/" is the page itself.
inline const Asset* FindAsset(std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  for (const auto& a : InterfaceAssets()) {
    if (a.Path == path) return &a;
  }
  return nullptr;
}

}  // namespace zarn::desktop
