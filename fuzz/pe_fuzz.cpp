// The PE readers: the file version from the version resource (shown for
// installed programs) and the subsystem (console or window) the launcher
// decides by.

#include "core/apps/apps.hpp"
#include "core/engine/internal/launch/launch.hpp"
#include "fuzz/scratch.hpp"

using namespace zarn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto file = fuzz::ScratchDir() / "program.exe";
  fuzz::WriteScratch(file, fuzz::AsText(data, size));
  (void)apps::ReadFileVersion(file);
  (void)launch::ReadPESubsystem(file);
  return 0;
}
