// The whole zip ingest an install runs on a downloaded zip: libzip's listing,
// the member-name and entry-type checks, the expansion limit, the raw
// reader and the writes into the store. Members land in a per-process
// store; the archive object's key is fixed, since only the members matter.

#include <cstdlib>

#include "core/archmember/archmember.hpp"
#include "core/store/store.hpp"
#include "fuzz/scratch.hpp"

using namespace zarn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const store::Store st = [] {
    store::Store s(fuzz::ScratchDir() / "store");
    if (!s.Prereqs()) std::abort();
    return s;
  }();
  static const auto zip = fuzz::ScratchDir() / "download.zip";
  fuzz::WriteScratch(zip, fuzz::AsText(data, size));
  archmember::IngestOptions opt;
  opt.workers = 1;
  auto members = archmember::IngestZipFile(
      Context::Background(), st, zip, "00000000000000000000000000000000000000000000000000000000000000ff", "", "", opt);
  if (members) {
    for (const auto& [name, key] : *members) {
      if (!st.Has(key)) std::abort();  // every member named is stored
    }
  }
  return 0;
}
