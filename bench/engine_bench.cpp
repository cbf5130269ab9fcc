// Engine construction over a root of real size: 200 installed packages and
// two buckets of 2,000 manifests each (1-3 KB). Measures NewEngine until it
// returns (the engine is usable), and until its search index is ready, each
// run on a fresh process-level engine over the same root. The peer is
// `rg -l version` over the two bucket folders (reading every manifest once),
// run alternately with the index build; ratios are taken pair by pair.
// Usage: engine_bench [WORK_DIR] [ROUNDS]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/engine/engine.hpp"
#include "core/platform/platform.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void die(const std::string& what) {
  std::fprintf(stderr, "engine_bench: %s\n", what.c_str());
  std::exit(1);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  if (auto st = zarn::platform::WriteFile(p, text); !st) die(st.error().Message());
}

std::string manifest(std::mt19937& rng, int i) {
  std::string desc;
  int words = 20 + static_cast<int>(rng() % 60);
  for (int w = 0; w < words; ++w) desc += fmt::format("word{} ", rng() % 500);
  return fmt::format(
      R"({{"version": "{}.{}.{}", "description": "{}", "homepage": "https://example.invalid/p{}",)"
      R"( "license": "MIT", "architecture": {{"64bit": {{"url": "https://example.invalid/p{}-x64.zip",)"
      R"( "hash": "{}"}}, "32bit": {{"url": "https://example.invalid/p{}-x86.zip", "hash": "{}"}}}},)"
      R"( "bin": ["bin/p{}.exe"], "checkver": "github", "autoupdate": {{"url": "https://example.invalid/$version"}}}})",
      rng() % 10, rng() % 20, rng() % 100, desc, i, i, std::string(64, 'a'), i, std::string(64, 'b'), i);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  int rounds = argc > 2 ? std::atoi(argv[2]) : 15;
  auto tmp = zarn::platform::MakeTempDir(work, "engine-bench-");
  if (!tmp) die(tmp.error().Message());
  fs::path root = *tmp / ".zarn";
  std::mt19937 rng(20261215);
  for (int b = 0; b < 2; ++b) {
    for (int i = 0; i < 2000; ++i) {
      write(root / "buckets" / fmt::format("bucket{}", b) / "bucket" / fmt::format("p{}-{}.json", b, i),
            manifest(rng, i));
    }
  }
  for (int i = 0; i < 200; ++i) {
    fs::path v = root / "apps" / fmt::format("app{}", i) / "1.0";
    write(v / "install.json", R"({"bucket": "bucket0", "architecture": "64bit"})");
    for (int f = 0; f < 5; ++f) write(v / fmt::format("file{}.txt", f), "x");
  }
  zarn::engine::EngineConfig config;
  config.RootDir = root;
  {  // the first start creates the store shards and the database
    auto e = zarn::engine::NewEngine(config);
    if (!e) die(e.error().Message());
    (void)(*e)->WaitSearchIndexReady(zarn::Context());
  }

  std::vector<double> usable, ready, peer, ratios;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    auto e = zarn::engine::NewEngine(config);
    auto t1 = Clock::now();
    if (!e) die(e.error().Message());
    if (auto st = (*e)->WaitSearchIndexReady(zarn::Context()); !st) die(st.error().Message());
    auto t2 = Clock::now();
    if ((*e)->CountAvailablePackages(false) != 4000) die("index incomplete");
    usable.push_back(ms(t1 - t0));
    ready.push_back(ms(t2 - t0));

    zarn::platform::ProcessSpec spec;
    spec.argv = {"rg", "-l", "version", (root / "buckets").string()};
    spec.separate_stderr = true;
    auto p0 = Clock::now();
    auto out = zarn::platform::RunProcess(spec);
    auto p1 = Clock::now();
    if (!out || !out->Ok()) die("rg failed");
    peer.push_back(ms(p1 - p0));
    ratios.push_back(ready.back() / peer.back());
    std::printf("round %2d: NewEngine %.1f ms, index ready %.1f ms, rg -l %.1f ms: %.2fx\n", r + 1, usable.back(),
                ready.back(), peer.back(), ratios.back());
  }
  std::printf("\n200 installed packages, 2 buckets x 2,000 manifests, %d rounds\n", rounds);
  std::printf("NewEngine returns (usable):   median %.1f ms (goal < 100 ms)\n", median(usable));
  std::printf("search index ready:           median %.1f ms (goal < 300 ms)\n", median(ready));
  std::printf("rg -l over the buckets:       median %.1f ms\n", median(peer));
  std::printf("index ready / rg, median of the rounds' ratios: %.2fx\n", median(ratios));
  std::error_code ec;
  fs::remove_all(*tmp, ec);
  return 0;
}
