// Store benchmarks, each against a peer on the same data in the same run:
//   1. streaming a large file into the store (hash + write, synced to disk)
//      against `openssl dgst -sha256` reading and hashing the same file, and
//      hashing only against the same;
//   2. linking a 10,000-file tree out of the store against `cp -al`;
//   3. what forcing objects to disk costs: many small files and one large
//      file written and renamed into a shard folder, with each way of
//      syncing against no sync at all.
// The two sides of a pair run alternately (A B A B ...), so a busy machine
// slows both alike; each prints the medians and the median of the per-pair
// ratios.
// Usage: store_bench [WORK_DIR] [SIZE_MIB] [FILES] [RUNS]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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

double seconds(const std::function<void()>& f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Runs `a` and `b` alternately, `runs` times each, `setup` (untimed) before
// every run, and prints both medians and the median of the ratios a/b of
// the runs taken side by side.
void alternate(const char* what, int runs, const char* name_a, const std::function<void()>& a, const char* name_b,
          const std::function<void()>& b, double units = 0, const char* unit = "MiB",
          const std::function<void()>& setup = {}) {
  std::vector<double> ta, tb, ratio;
  for (int i = 0; i < runs; ++i) {
    if (setup) setup();
    ta.push_back(seconds(a));
    if (setup) setup();
    tb.push_back(seconds(b));
    ratio.push_back(ta.back() / tb.back());
  }
  auto rate = [&](double t) {
    return units > 0 ? " (" + std::to_string(static_cast<long>(units / t)) + " " + unit + "/s)" : std::string();
  };
  std::printf("%s\n", what);
  std::printf("  %-28s median %.3f s%s\n", name_a, median(ta), rate(median(ta)).c_str());
  std::printf("  %-28s median %.3f s%s\n", name_b, median(tb), rate(median(tb)).c_str());
  std::printf("  ratio %s / %s, median of %d pairs: %.2f (pairs:", name_a, name_b, runs, median(ratio));
  for (double r : ratio) std::printf(" %.2f", r);
  std::printf(")\n");
  std::fflush(stdout);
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

void benchWrite(const fs::path& work, const store::Store& st, size_t mib, int runs) {
  fs::path payload = work / "payload.bin";
  writeRandomFile(payload, mib << 20);
  std::string key;
  // Each run writes the object anew: it is deleted before every run so the
  // rename path is the same every time.
  auto storeWrite = [&] {
    auto reader = store::FileReader(payload);
    if (!reader) die(reader.error().Message());
    auto k = st.Write(*reader);
    if (!k) die(k.error().Message());
    key = *k;
  };
  auto openssl = [&] { runTool({"openssl", "dgst", "-sha256", payload.string()}); };
  auto hashOnly = [&] {
    if (!store::Store::HashForPath(payload)) die("hash failed");
  };
  auto drop = [&] {
    if (!key.empty()) (void)st.Delete(key);
  };
  double mb = static_cast<double>(mib);
  alternate(("store write of " + std::to_string(mib) + " MiB (synced) vs openssl dgst -sha256").c_str(), runs,
       "store write", storeWrite, "openssl dgst -sha256", openssl, mb, "MiB", drop);
  alternate("store hash only vs openssl dgst -sha256", runs, "store hash", hashOnly, "openssl dgst -sha256", openssl, mb);
  drop();
  fs::remove(payload);
}

void benchLink(const fs::path& work, const store::Store& st, int files, int runs) {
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
  auto link = [&] {
    fs::path dst = work / ("tree-link-" + std::to_string(round++));
    for (const auto& [key, rel] : entries) {
      if (auto s = st.Link(key, dst / rel); !s) die(s.error().Message());
    }
  };
  auto cp = [&] { runTool({"cp", "-al", src.string(), (work / ("tree-cp-" + std::to_string(round++))).string()}); };
  alternate(("link a " + std::to_string(files) + "-file tree from the store vs cp -al").c_str(), runs, "store link", link,
       "cp -al", cp, files, "files");
}

// The ways an object can be made to survive a power loss, each against
// none: the data synced before the rename, that plus the shard folder after
// it, and one folder sync after a whole batch (which keeps the names but not
// the bytes). Written with plain stdio so only the syncs differ.
void benchSync(const fs::path& work, size_t large_mib, int small_files, int runs) {
  enum class Sync { None, Data, DataAndFolder, FolderOnce };
  fs::path shard = work / "sync-shard";
  auto writeObjects = [&](int count, size_t bytes, Sync how) {
    std::string data(bytes, 'x');
    for (int i = 0; i < count; ++i) {
      fs::path tmp = work / (".tmp-" + std::to_string(i));
      std::FILE* f = std::fopen(tmp.c_str(), "wb");
      if (!f) die("create " + tmp.string());
      data[0] = static_cast<char>(i);
      if (std::fwrite(data.data(), 1, data.size(), f) != data.size()) die("write " + tmp.string());
      if (how == Sync::Data || how == Sync::DataAndFolder) {
        if (auto s = zarn::platform::SyncFile(f); !s) die(s.error().Message());
      }
      std::fclose(f);
      fs::rename(tmp, shard / ("o" + std::to_string(i)));
      if (how == Sync::DataAndFolder) {
        if (auto s = zarn::platform::SyncDir(shard); !s) die(s.error().Message());
      }
    }
    if (how == Sync::FolderOnce) {
      if (auto s = zarn::platform::SyncDir(shard); !s) die(s.error().Message());
    }
  };
  // Every run starts from an empty shard with nothing left to write back.
  auto fresh = [&] {
    (void)zarn::platform::RemoveAll(shard);
    fs::create_directories(shard);
    runTool({"sync"});
  };
  struct Policy {
    Sync how;
    const char* name;
  };
  const Policy policies[] = {{Sync::Data, "data synced per object"},
                             {Sync::DataAndFolder, "data + folder per object"},
                             {Sync::FolderOnce, "one folder sync per batch"}};
  std::string small = std::to_string(small_files) + " objects of 4 KiB";
  std::string large = "one object of " + std::to_string(large_mib) + " MiB";
  for (const Policy& p : policies) {
    alternate(("sync, " + small + ": " + p.name + " vs none").c_str(), runs, p.name,
         [&] { writeObjects(small_files, 4096, p.how); }, "no sync", [&] { writeObjects(small_files, 4096, Sync::None); },
         small_files, "objects", fresh);
  }
  const Policy& chosen = policies[1];
  alternate(("sync, " + large + ": " + chosen.name + " vs none").c_str(), runs, chosen.name,
            [&] { writeObjects(1, large_mib << 20, chosen.how); }, "no sync (left to write back)",
            [&] { writeObjects(1, large_mib << 20, Sync::None); }, static_cast<double>(large_mib), "MiB", fresh);
  (void)zarn::platform::RemoveAll(shard);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  size_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 512;
  int files = argc > 3 ? std::atoi(argv[3]) : 10000;
  int runs = argc > 4 ? std::atoi(argv[4]) : 5;
  fs::path work = base / ("zarn-store-bench-" + std::to_string(std::random_device{}()));
  fs::create_directories(work);
  auto st = store::NewStore(work / "store");
  if (!st || !st->Prereqs()) die("cannot create store");
  benchWrite(work, *st, mib, runs);
  benchLink(work, *st, files, runs);
  benchSync(work, mib, 1000, runs);
  (void)zarn::platform::RemoveAll(work);
  return 0;
}
