// The archive member index reader: the input is the sidecar file of an
// archive object, read back as an install does (every member present in the
// store) and as the cache report does (total bytes). One member object
// exists in the store, so an index naming it can resolve; its key is in the
// dictionary. Member names from a resolved index go through the name rules.

#include <cstdlib>

#include "core/archmember/archmember.hpp"
#include "core/store/store.hpp"
#include "fuzz/scratch.hpp"

using namespace zarn;

namespace {

constexpr std::string_view kArchiveKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

const store::Store& fuzzStore() {
  static const store::Store s = [] {
    store::Store st(fuzz::ScratchDir() / "store");
    if (!st.Prereqs()) std::abort();
    std::string_view member = "zarn fuzz member\n";
    if (!st.WriteBytes(std::as_bytes(std::span(member.data(), member.size())))) std::abort();
    std::filesystem::create_directories(archmember::ZipIndexDir(st.Path()));
    return st;
  }();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& st = fuzzStore();
  auto path = archmember::ZipIndexDir(st.Path()) / (std::string(kArchiveKey) + ".json");
  fuzz::WriteScratch(path, fuzz::AsText(data, size));
  (void)archmember::ZipIndexTotalBytes(st.Path(), kArchiveKey);
  fuzz::WriteScratch(path, fuzz::AsText(data, size));  // a failed resolve removes the file
  if (auto idx = archmember::ResolveZipMemberIndex(st, kArchiveKey)) {
    for (const auto& [member, key] : idx->Files) {
      auto norm = archmember::NormalizeMember(member);
      (void)archmember::IsDirectoryPlaceholder(norm, idx->TotalBytes);
      (void)archmember::Depth(norm);
    }
  }
  return 0;
}
