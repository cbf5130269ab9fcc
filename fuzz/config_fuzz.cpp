// The settings file (<root>/config.json) as every command reads it: the
// whole document, and the snapshot with its normalised values.

#include "core/config/config.hpp"
#include "fuzz/scratch.hpp"

using namespace zarn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto root = [] {
    auto r = fuzz::ScratchDir() / "root";
    std::filesystem::create_directories(r);
    return r;
  }();
  fuzz::WriteScratch(config::ConfigPath(root), fuzz::AsText(data, size));
  if (auto cfg = config::ReadConfig(root)) (void)DumpJson(config::ConfigToJson(*cfg));
  (void)config::LoadSettings(root);
  (void)config::LoadProxies(root);
  return 0;
}
