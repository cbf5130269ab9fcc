// The .reg reader packages ship for their environment settings, in every
// encoding regedit writes.

#include "core/envset/envset_internal.hpp"
#include "fuzz/scratch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)zarn::envset::detail::ParseRegFile(zarn::fuzz::AsText(data, size));
  return 0;
}
