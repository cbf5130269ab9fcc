// The vetting of 7-Zip's technical listing (`7z l -slt`): the only thing
// standing between an archive's entry names and the extraction.

#include "core/extractor/extractor.hpp"
#include "fuzz/scratch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto declared = zarn::extractor::VetListing(zarn::fuzz::AsText(data, size));
  if (declared && *declared < 0) std::abort();  // the total saturates, it never wraps
  return 0;
}
