// Store benchmarks, each against a system tool on the same data in the same
// run:
//   1. streaming a large file into the store (hash + write) against
//      `openssl dgst -sha256` reading and hashing the same file;
//   2. linking a 10,000-file tree out of the store against `cp -al`.
// Usage: store_bench [WORK_DIR] [SIZE_MIB] [FILES]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/platform/platform.hpp"
#include "core/store/store.hpp"

namespace fs = std::filesystem;
using zarn::platform::ProcessSpec;
using zarn::platform::RunProcess;
namespace store = zarn::store;

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double bestOf(int runs, F&& f) {
  double best = 1e100;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

void die(const std::string& what) {
  std::fprintf(stderr, "store_bench: %s\n", what.c_str());
  std::exit(1);
}

void runTool(std::vector<std::string> argv) {
  ProcessSpec spec;
  spec.argv = std::move(argv);
  auto r = RunProcess(spec);
  if (!r || !r->Ok()) die("tool failed: " + spec.argv[0] + " " + (r ? r->output : r.error().Message()));
}

void writeRandomFile(const fs::path& p, size_t bytes) {
  std::ofstream out(p, std::ios::binary);
  std::mt19937_64 rng(42);
  std::vector<uint64_t> block(1 << 17);
  for (size_t done = 0; done < bytes;) {
    for (auto& v : block) v = rng();
    size_t n = std::min(bytes - done, block.size() * sizeof(uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
}

void benchWrite(const fs::path& work, const store::Store& st, size_t mib) {
  fs::path payload = work / "payload.bin";
  writeRandomFile(payload, mib << 20);
  std::string key;
  // Each run writes the object anew: delete it between runs so the rename
  // path is the same every time.
  double tStore = bestOf(3, [&] {
    if (!key.empty()) (void)st.Delete(key);
    auto reader = store::FileReader(payload);
    if (!reader) die(reader.error().Message());
    auto k = st.Write(*reader);
    if (!k) die(k.error().Message());
    key = *k;
  });
  double tHash = bestOf(3, [&] {
    if (!store::Store::HashForPath(payload)) die("hash failed");
  });
  double tOpenssl = bestOf(3, [&] { runTool({"openssl", "dgst", "-sha256", payload.string()}); });
  double mb = static_cast<double>(mib);
  std::printf("store write %zu MiB: %.3f s (%.0f MiB/s)\n", mib, tStore, mb / tStore);
  std::printf("store hash only:     %.3f s (%.0f MiB/s)\n", tHash, mb / tHash);
  std::printf("openssl dgst -sha256: %.3f s (%.0f MiB/s)\n", tOpenssl, mb / tOpenssl);
  std::printf("ratio store write / openssl: %.2f\n", tStore / tOpenssl);
  std::printf("ratio store hash / openssl:  %.2f\n", tHash / tOpenssl);
  (void)st.Delete(key);
  fs::remove(payload);
}

void benchLink(const fs::path& work, const store::Store& st, int files) {
  fs::path src = work / "tree-src";
  std::vector<std::pair<std::string, std::string>> entries;  // key, relative path
  std::mt19937 rng(7);
  for (int i = 0; i < files; ++i) {
    std::string rel = "d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".dat";
    std::string content(512 + rng() % 3584, static_cast<char>('a' + i % 26));
    content += std::to_string(i);
    auto key = st.Write(store::BytesReader(content));
    if (!key) die(key.error().Message());
    entries.emplace_back(*key, rel);
  }
  // The tree cp -al copies is the store-linked tree itself, so both sides
  // make the same folders and the same number of links.
  for (const auto& [key, rel] : entries) {
    if (auto s = st.Link(key, src / rel); !s) die(s.error().Message());
  }
  int round = 0;
  double tLink = bestOf(3, [&] {
    fs::path dst = work / ("tree-link-" + std::to_string(round++));
    for (const auto& [key, rel] : entries) {
      if (auto s = st.Link(key, dst / rel); !s) die(s.error().Message());
    }
  });
  double tCp = bestOf(3, [&] { runTool({"cp", "-al", src.string(), (work / ("tree-cp-" + std::to_string(round++))).string()}); });
  std::printf("store link %d files: %.3f s (%.0f files/s)\n", files, tLink, files / tLink);
  std::printf("cp -al %d files:     %.3f s (%.0f files/s)\n", files, tCp, files / tCp);
  std::printf("ratio store link / cp -al: %.2f\n", tLink / tCp);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  size_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 512;
  int files = argc > 3 ? std::atoi(argv[3]) : 10000;
  fs::path work = base / ("zarn-store-bench-" + std::to_string(std::random_device{}()));
  fs::create_directories(work);
  auto st = store::NewStore(work / "store");
  if (!st || !st->Prereqs()) die("cannot create store");
  benchWrite(work, *st, mib);
  benchLink(work, *st, files);
  (void)zarn::platform::RemoveAll(work);
  return 0;
}
