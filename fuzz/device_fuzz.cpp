// The device identity file (<root>/device.json) as Get reads and checks it.

#include "core/device/device.hpp"
#include "fuzz/scratch.hpp"

using namespace zarn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto root = [] {
    auto r = fuzz::ScratchDir() / "root";
    std::filesystem::create_directories(r);
    return r;
  }();
  fuzz::WriteScratch(root / device::kDeviceFile, fuzz::AsText(data, size));
  if (auto info = device::Get(root)) {
    (void)device::DisplayLabel(*info);
    (void)DumpJson(device::ToJson(*info));
  }
  return 0;
}
