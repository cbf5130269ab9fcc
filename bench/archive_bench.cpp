// Archive benchmarks, each against a system tool on the same data in the
// same run:
//   1. ingesting a zip of many small files into the store through the member
//      index against `7zz x` of the same zip;
//   2. the same for a zip holding one large file;
//   3. linking the ingested members into a version folder against `cp -al`
//      of the tree `7zz x` wrote.
// The two commands of a comparison alternate run by run (A B A B ...), so
// load that comes and goes falls on both; the table gives each side's
// median and the median of the pairwise ratios.
// Usage: archive_bench [WORK_DIR] [FILES] [SIZE_MIB] [INGEST_WORKERS] [RUNS]

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/archmember/archmember.hpp"
#include "core/engine/internal/install/layout.hpp"
#include "core/platform/platform.hpp"
#include "core/store/store.hpp"

namespace fs = std::filesystem;
namespace store = zarn::store;
using zarn::platform::ProcessSpec;
using zarn::platform::RunProcess;

namespace {

int g_workers = 4;
int g_runs = 5;

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Paired {
  double a, b, ratio;  // medians of A, of B, and of A/B run by run
};

// Runs a then b, g_runs times; each returns its own timed seconds.
template <class A, class B>
Paired alternate(A&& a, B&& b) {
  std::vector<double> as, bs, ratios;
  for (int i = 0; i < g_runs; ++i) {
    as.push_back(a());
    bs.push_back(b());
    ratios.push_back(as.back() / bs.back());
  }
  return {median(as), median(bs), median(ratios)};
}

// Removes the work folder however the program ends: a static object's
// destructor runs on return from main and on std::exit alike.
struct WorkDir {
  fs::path path;
  ~WorkDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};
WorkDir g_work;

template <class F>
double timed(F&& f) {
  auto t = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t).count();
}

void run(const std::vector<std::string>& argv, const fs::path& cwd = {}) {
  ProcessSpec ps;
  ps.argv = argv;
  ps.cwd = cwd;
  auto r = RunProcess(ps);
  if (!r || !r->Ok()) {
    std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), r ? r->output.c_str() : r.error().what());
    std::exit(1);
  }
}

// Text-like content: compresses a few times, as program files do.
std::string content(std::mt19937& rng, size_t size) {
  static const char* words[] = {"alpha ", "beta ", "gamma ", "delta\n", "0x1f ", "{ } ", "return ", "value "};
  std::string out;
  out.reserve(size + 8);
  while (out.size() < size) {
    out += words[rng() % 8];
    if (rng() % 4 == 0) out += static_cast<char>('A' + rng() % 26);
  }
  out.resize(size);
  return out;
}

void writeFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

struct Case {
  std::string name;
  fs::path zip;
};

// False when INGEST_ONLY asked for the ingest alone and it has run.
bool compare(const fs::path& work, const Case& c, bool link_too) {
  auto key = *store::Store::HashForPath(c.zip);
  zarn::archmember::MemberMap members;
  fs::path st_dir = work / "store";
  // INGEST_ONLY=N: only the ingest, N times, with its processor time (for
  // profiling).
  if (const char* only = std::getenv("INGEST_ONLY")) {
    for (int i = 0; i < std::atoi(only); ++i) {
      fs::remove_all(st_dir);
      store::Store st(st_dir);
      (void)st.Prereqs();
      fs::copy_file(c.zip, work / "in.zip", fs::copy_options::overwrite_existing);
      rusage r0{}, r1{};
      getrusage(RUSAGE_SELF, &r0);
      double t = timed([&] {
        auto got = zarn::archmember::IngestZipFile(zarn::Context::Background(), st, work / "in.zip", key, "", "",
                                                        {.workers = g_workers});
      });
      getrusage(RUSAGE_SELF, &r1);
      auto sec = [](timeval a, timeval b) { return (b.tv_sec - a.tv_sec) + (b.tv_usec - a.tv_usec) / 1e6; };
      std::printf("ingest %.3f s (user %.3f, sys %.3f)\n", t, sec(r0.ru_utime, r1.ru_utime), sec(r0.ru_stime, r1.ru_stime));
    }
    return false;
  }
  fs::path out = work / "7z-out";
  auto ingest = [&] {
    fs::remove_all(st_dir);
    store::Store st(st_dir);
    (void)st.Prereqs();
    fs::copy_file(c.zip, work / "in.zip", fs::copy_options::overwrite_existing);
    return timed([&] {
      auto got = zarn::archmember::IngestZipFile(zarn::Context::Background(), st, work / "in.zip", key, "", "",
                                                      {.workers = g_workers});
      if (!got) {
        std::fprintf(stderr, "ingest: %s\n", got.error().what());
        std::exit(1);
      }
      members = std::move(*got);
    });
  };
  auto sevenzip = [&] {
    fs::remove_all(out);
    return timed([&] { run({"7zz", "x", "-y", "-bso0", "-bsp0", "-o" + out.string(), "--", c.zip.string()}); });
  };
  auto p = alternate(ingest, sevenzip);
  std::printf("| %s: ingest into the store | %.3f s | `7zz x`: %.3f s | %.2f |\n", c.name.c_str(), p.a, p.b, p.ratio);
  if (!link_too) return true;
  store::Store st(st_dir);
  auto link = [&] {
    fs::remove_all(work / "v");
    return timed([&] {
      auto n = zarn::install::LinkExtractedFiles(st, work / "v", "", "", members);
      if (!n) std::exit(1);
    });
  };
  auto cpal = [&] {
    fs::remove_all(work / "cp");
    return timed([&] { run({"cp", "-al", out.string(), (work / "cp").string()}); });
  };
  p = alternate(link, cpal);
  std::printf("| %s: link members into a version folder | %.3f s | `cp -al`: %.3f s | %.2f |\n", c.name.c_str(), p.a,
              p.b, p.ratio);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path base = argc > 1 ? argv[1] : fs::temp_directory_path();
  int files = argc > 2 ? std::atoi(argv[2]) : 10000;
  int mib = argc > 3 ? std::atoi(argv[3]) : 500;
  if (argc > 4) g_workers = std::atoi(argv[4]);
  if (argc > 5) g_runs = std::max(1, std::atoi(argv[5]));
  g_work.path = base / ("zarn-archive-bench-" + std::to_string(::getpid()));
  const fs::path work = g_work.path;
  fs::create_directories(work);
  std::mt19937 rng(42);

  std::printf("| measure | zarn | peer | zarn/peer time |\n|---|---|---|---|\n");
  {
    fs::path src = work / "small-src";
    for (int i = 0; i < files; ++i) {
      writeFile(src / ("d" + std::to_string(i % 100)) / ("f" + std::to_string(i) + ".txt"),
                content(rng, 200 + rng() % 8000));
    }
    run({"7zz", "a", "-tzip", "-bso0", "-bsp0", (work / "small.zip").string(), "."}, src);
    fs::remove_all(src);
    if (!compare(work, {std::to_string(files) + " small files", work / "small.zip"}, true)) return 0;
  }
  {
    fs::path src = work / "big-src";
    std::string chunk = content(rng, 16 << 20);
    fs::create_directories(src);
    {
      std::ofstream out(src / "big.bin", std::ios::binary);
      for (int i = 0; i < mib / 16; ++i) {
        chunk[rng() % chunk.size()] ^= 1;
        out << chunk;
      }
    }
    run({"7zz", "a", "-tzip", "-bso0", "-bsp0", (work / "big.zip").string(), "big.bin"}, src);
    fs::remove_all(src);
    compare(work, {"one " + std::to_string(mib) + " MiB file", work / "big.zip"}, false);
  }
  return 0;
}
