// An environment snapshot file, as `zarn diff` and `zarn import` read one
// from another machine: parsed and checked, then written back, and the
// written form must read again.

#include <cstdlib>

#include "core/engine/internal/snapshot/snapshot.hpp"
#include "fuzz/scratch.hpp"

using namespace zarn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto s = snapshot::ParseSnapshot(fuzz::AsText(data, size));
  if (!s) return 0;
  // What was accepted is written back in full and reads back as accepted.
  if (!snapshot::ParseSnapshot(DumpJson(snapshot::ToJson(*s)))) std::abort();
  return 0;
}
