// Test helper: writes objects into a store until it is killed. The fault
// test SIGKILLs it at random points and then checks every object.

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "core/store/store.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: store_fault_writer STORE SEED STARTED\n");
    return 2;
  }
  zarn::store::Store store(argv[1]);
  std::mt19937_64 rng(std::strtoull(argv[2], nullptr, 10));
  for (unsigned long i = 0;; ++i) {
    // Mostly small members (buffered path), some streamed payloads above
    // the member limit.
    size_t size = (i % 5 == 4) ? zarn::store::kMemberBufferLimit + rng() % (1 << 20) : rng() % (256 << 10);
    std::string data(size, '\0');
    for (size_t j = 0; j < size; j += 8) {
      uint64_t v = rng();
      for (size_t k = 0; k < 8 && j + k < size; ++k) data[j + k] = static_cast<char>(v >> (8 * k));
    }
    auto reader = zarn::store::BytesReader(data);
    auto key = (i % 2) ? store.Write(reader) : store.WriteMember(reader, static_cast<int64_t>(size), false);
    if (!key) {
      std::fprintf(stderr, "write: %s\n", key.error().Message().c_str());
      return 1;
    }
    // The file STARTED once writing is under way: the parent starts its
    // random countdown from there, however slow start-up was.
    if (i == 0) {
      if (std::FILE* f = std::fopen(argv[3], "w")) std::fclose(f);
    }
  }
}
