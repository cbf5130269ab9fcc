// Search benchmarks over a generated bucket of realistic manifests (1-3 KB):
//   1. a full index build (discover, read and parse every manifest), and
//      the parse alone over texts in memory;
//   2. query latency over the built index (median and 99th percentile);
//   3. `zarn search google` as a whole cold process against
//      `rg -i -l google` over the same bucket folder, in the same run, the
//      two alternating run by run with the ratio taken pair by pair;
//   4. the same with the snapshot gone before every zarn run, so each one
//      rebuilds it (as the first search after `zarn bucket update` does);
//   5. `zarn info NAME` against `zarn search NAME`, both cold processes.
// Usage: search_bench ZARN_BIN [WORK_DIR] [MANIFESTS] [keep|parse]
// ("keep" leaves the generated HOME in WORK_DIR for a closer look; "parse"
// stops after the in-process measures.)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/internal/runtime/searchindex.hpp"
#include "core/platform/platform.hpp"

namespace fs = std::filesystem;
using zarn::platform::ProcessSpec;
using zarn::platform::RunProcess;
namespace runtime = zarn::runtime;

namespace {

using Clock = std::chrono::steady_clock;

void die(const std::string& what) {
  std::fprintf(stderr, "search_bench: %s\n", what.c_str());
  std::exit(1);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string run(std::vector<std::string> argv, const fs::path& cwd = {}, std::map<std::string, std::string> env = {}) {
  ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.cwd = cwd;
  spec.env_overlay = std::move(env);
  spec.separate_stderr = true;
  auto r = RunProcess(spec);
  if (!r) die("start " + spec.argv[0] + ": " + r.error().Message());
  // rg exits 1 when nothing matches; anything else is a failure.
  if (!r->Ok() && !(r->exit_code == 1 && !r->signaled)) die(spec.argv[0] + " failed: " + r->error_output);
  return r->output;
}

// Package names and texts drawn from fixed word lists, so every run makes
// the same bucket.
struct Generator {
  std::mt19937 rng{20261215};
  const std::vector<std::string> syll = {"ar", "be", "co", "da", "el", "fi", "go", "ha", "in", "jo", "ka", "lu",
                                         "mo", "ne", "ox", "pi", "qu", "ra", "si", "to", "ul", "vi", "wa", "xe",
                                         "yo", "ze", "str", "nt", "ck", "ph"};
  const std::vector<std::string> words = {
      "fast",    "portable", "command-line", "tool",     "editor",   "viewer", "manager", "client", "server",
      "library", "utility",  "open-source",  "terminal", "browser",  "image",  "video",   "audio",  "network",
      "file",    "archive",  "compiler",     "runtime",  "database", "shell",  "sync",    "backup", "monitor"};
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
  std::string name(int i) {
    std::string n;
    int parts = 2 + pick(3);
    for (int p = 0; p < parts; ++p) n += syll[static_cast<size_t>(pick(static_cast<int>(syll.size())))];
    return n + (i % 7 == 0 ? "-" + std::to_string(i % 97) : "") + std::to_string(i);
  }
  std::string sentence(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? " " : "") + words[static_cast<size_t>(pick(static_cast<int>(words.size())))];
    return s;
  }
  std::string hex(int n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < n; ++i) s += digits[pick(16)];
    return s;
  }
  // A manifest of about `target` bytes: architecture blocks, binaries,
  // shortcuts, checkver and autoupdate, notes to reach the size.
  std::string manifest(const std::string& name, int i, size_t target) {
    std::string desc = sentence(4 + pick(8));
    if (i % 100 == 0) desc = "Google " + desc;                  // ~1%: name-brand mentions
    if (i % 250 == 3) desc += " (works with google drive)";  // and a few lower-case ones
    std::string ver = std::to_string(1 + pick(20)) + "." + std::to_string(pick(30)) + "." + std::to_string(pick(99));
    std::string url = "https://github.com/example/" + name + "/releases/download/v" + ver + "/" + name;
    std::string doc = "{\n    \"version\": \"" + ver + "\",\n    \"description\": \"" + desc +
                      "\",\n    \"homepage\": \"https://example.org/" + name +
                      "\",\n    \"license\": \"MIT\",\n    \"architecture\": {\n        \"64bit\": {\n"
                      "            \"url\": \"" + url + "-x64.zip\",\n            \"hash\": \"" + hex(64) +
                      "\",\n            \"extract_dir\": \"" + name + "-x64\"\n        },\n        \"32bit\": {\n"
                      "            \"url\": \"" + url + "-x86.zip\",\n            \"hash\": \"" + hex(64) +
                      "\"\n        }\n    },\n    \"bin\": [\"" + name + ".exe\", [\"" + name +
                      ".exe\", \"" + name + "-cli\"]],\n    \"shortcuts\": [[\"" + name + ".exe\", \"" + name +
                      "\"]],\n    \"persist\": [\"data\", \"config.ini\"],\n    \"checkver\": {\"github\": "
                      "\"https://github.com/example/" + name + "\"},\n    \"autoupdate\": {\n        \"architecture\": {\n"
                      "            \"64bit\": {\"url\": \"https://github.com/example/" + name +
                      "/releases/download/v$version/" + name + "-x64.zip\"},\n            \"32bit\": {\"url\": "
                      "\"https://github.com/example/" + name + "/releases/download/v$version/" + name +
                      "-x86.zip\"}\n        }\n    }";
    std::string notes;
    while (doc.size() + notes.size() + 40 < target) notes += (notes.empty() ? "" : "\", \"") + sentence(8);
    if (!notes.empty()) doc += ",\n    \"notes\": [\"" + notes + "\"]";
    return doc + "\n}\n";
  }
};

void makeBucket(const fs::path& dir, int count) {
  fs::create_directories(dir / "bucket");
  Generator gen;
  size_t total = 0;
  for (int i = 0; i < count; ++i) {
    std::string n = gen.name(i);
    std::string text = gen.manifest(n, i, 1024 + static_cast<size_t>(gen.pick(2048)));
    total += text.size();
    if (auto st = zarn::platform::WriteFile(dir / "bucket" / (n + ".json"), text); !st) die(st.error().Message());
  }
  std::map<std::string, std::string> env = {{"GIT_CONFIG_GLOBAL", "/dev/null"},  {"GIT_CONFIG_NOSYSTEM", "1"},
                                            {"GIT_AUTHOR_NAME", "bench"},         {"GIT_AUTHOR_EMAIL", "b@x"},
                                            {"GIT_COMMITTER_NAME", "bench"},      {"GIT_COMMITTER_EMAIL", "b@x"}};
  run({"git", "init", "-q", "-b", "main"}, dir, env);
  run({"git", "add", "-A"}, dir, env);
  run({"git", "commit", "-q", "-m", "bucket"}, dir, env);
  run({"git", "remote", "add", "origin", "https://example.invalid/bucket"}, dir, env);
  std::printf("bucket: %d manifests, %.1f MiB, average %.0f bytes\n", count, total / 1048576.0,
              static_cast<double>(total) / count);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t idx = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[idx];
}

// Wall time of one whole process in ms.
double timeProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  auto t0 = Clock::now();
  run(argv, {}, env);
  return ms(Clock::now() - t0);
}

struct Paired {
  std::vector<double> a, b, ratios;  // ratio = a / b, pair by pair
};

// Runs A and B alternately (A B A B ...), so a change in the machine's load
// falls on both sides of each pair.
template <class A, class B>
Paired alternate(int pairs, A&& runA, B&& runB) {
  Paired p;
  for (int i = 0; i < pairs; ++i) {
    p.a.push_back(runA());
    p.b.push_back(runB());
    p.ratios.push_back(p.a.back() / p.b.back());
  }
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: search_bench ZARN_BIN [WORK_DIR] [MANIFESTS] [keep]");
  std::string zarnBin = argv[1];
  fs::path work = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
  int count = argc > 3 ? std::atoi(argv[3]) : 5000;
  fs::path home = work / ("zarn-search-bench-" + std::to_string(::getpid()));
  fs::path bucket = home / ".zarn/buckets/main";
  makeBucket(bucket, count);
  std::printf("cores: %u\n\n", std::thread::hardware_concurrency());

  // 1. Full index build: discover + read + parse, then the swap into an
  // index; all cores and one core alternate.
  size_t entries = 0;
  auto builds = alternate(
      7,
      [&] {
        auto t0 = Clock::now();
        runtime::Index idx;
        idx.Replace(runtime::ScanBucket(bucket, "main"), {{"main", bucket}});
        entries = idx.Size();
        return ms(Clock::now() - t0);
      },
      [&] {
        auto t0 = Clock::now();
        auto single = runtime::ScanBucket(bucket, "main", 1);
        return ms(Clock::now() - t0);
      });
  std::printf("index build (%zu entries): median %.1f ms on all cores, %.1f ms on one core (7 alternating pairs)\n",
              entries, median(builds.a), median(builds.b));

  // 1b. The parse alone, over texts already in memory, one core: the
  // index's scanner against the JSON library's streaming parse it falls
  // back to.
  std::vector<std::string> texts;
  size_t bytes = 0;
  for (const auto& p : runtime::DiscoverBucketManifests(bucket, "main")) {
    texts.push_back(*zarn::platform::ReadFile(p));
    bytes += texts.back().size();
  }
  size_t scanned = 0;
  auto parses = alternate(
      7,
      [&] {
        auto t0 = Clock::now();
        scanned = 0;
        for (const auto& t : texts) scanned += runtime::ScanIndexFields(t).has_value();
        return ms(Clock::now() - t0);
      },
      [&] {
        auto t0 = Clock::now();
        for (const auto& t : texts) (void)runtime::ParseForIndex(t);
        return ms(Clock::now() - t0);
      });
  std::printf("parse only (%zu texts, %.1f MiB, %zu answered by the scanner): scanner %.1f ms (%.0f MiB/s), "
              "streaming parse %.1f ms (%.0f MiB/s)\n",
              texts.size(), bytes / 1048576.0, scanned, median(parses.a), bytes / 1048576.0 / median(parses.a) * 1000,
              median(parses.b), bytes / 1048576.0 / median(parses.b) * 1000);
  if (argc > 4 && std::string(argv[4]) == "parse") {  // sections 1 and 1b only
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
  }

  // 2. Query latency over 1,000 queries: name fragments, words, misses.
  runtime::Index idx;
  idx.Replace(runtime::ScanBucket(bucket, "main"), {{"main", bucket}});
  Generator gen;
  std::vector<std::string> queries;
  const char* fixed[] = {"google", "GIT", "editor", "a", "zzzz-none", "command-line tool", "ko", "sync"};
  for (int i = 0; i < 1000; ++i) {
    if (i % 4 == 0) {
      queries.push_back(fixed[(i / 4) % 8]);
    } else {
      std::string n = gen.name(gen.pick(count));
      queries.push_back(n.substr(0, 2 + static_cast<size_t>(gen.pick(4))));
    }
  }
  zarn::runtime::HiddenSet hidden;
  std::vector<double> lat;
  size_t hits = 0;
  for (const auto& q : queries) {
    auto t0 = Clock::now();
    hits += idx.Search(q, {}, hidden).size();
    lat.push_back(ms(Clock::now() - t0));
  }
  std::printf("query latency over %zu queries: median %.3f ms, p99 %.3f ms (%zu hits in all)\n", queries.size(),
              median(lat), percentile(lat, 0.99), hits);

  // 3. Whole processes: zarn search (snapshot beside the buckets) and rg.
  std::map<std::string, std::string> env = {{"HOME", home.string()}};
  double first = timeProcess({zarnBin, "search", "google"}, env);  // writes the snapshot
  std::string out = run({zarnBin, "search", "google"}, {}, env);
  size_t zarnHits = static_cast<size_t>(std::count(out.begin(), out.end(), '\n')) - 1;
  std::string rgOut = run({"rg", "-i", "-l", "google", bucket.string()});
  size_t rgHits = static_cast<size_t>(std::count(rgOut.begin(), rgOut.end(), '\n'));
  const int pairs = 30;
  const std::vector<std::string> zarnArgv = {zarnBin, "search", "google"};
  const std::vector<std::string> rgArgv = {"rg", "-i", "-l", "google", bucket.string()};
  auto procs = alternate(pairs, [&] { return timeProcess(zarnArgv, env); }, [&] { return timeProcess(rgArgv, {}); });
  std::printf("zarn search google, first run (no snapshot yet): %.1f ms\n", first);
  std::printf("zarn search google, cold process: median %.1f ms, best %.1f ms (%zu packages)\n", median(procs.a),
              *std::min_element(procs.a.begin(), procs.a.end()), zarnHits);
  std::printf("rg -i -l google:                  median %.1f ms, best %.1f ms (%zu files)\n", median(procs.b),
              *std::min_element(procs.b.begin(), procs.b.end()), rgHits);
  std::printf("zarn / rg, pair by pair over %d alternating pairs: median %.2f, range %.2f-%.2f\n", pairs,
              median(procs.ratios), *std::min_element(procs.ratios.begin(), procs.ratios.end()),
              *std::max_element(procs.ratios.begin(), procs.ratios.end()));

  // 4. Rebuilding the snapshot: removed (outside the timing) before each
  // zarn run, so every run scans and parses the whole bucket.
  const fs::path snapshot = home / ".zarn/buckets" / std::string(runtime::kSnapshotFile);
  auto rebuilds = alternate(
      pairs,
      [&] {
        fs::remove(snapshot);
        return timeProcess(zarnArgv, env);
      },
      [&] { return timeProcess(rgArgv, {}); });
  std::printf("\nzarn search google, rebuilding the snapshot: median %.1f ms, best %.1f ms\n", median(rebuilds.a),
              *std::min_element(rebuilds.a.begin(), rebuilds.a.end()));
  std::printf("rg -i -l google:                           median %.1f ms, best %.1f ms\n", median(rebuilds.b),
              *std::min_element(rebuilds.b.begin(), rebuilds.b.end()));
  std::printf("zarn (rebuild) / rg, pair by pair over %d alternating pairs: median %.2f, range %.2f-%.2f\n", pairs,
              median(rebuilds.ratios), *std::min_element(rebuilds.ratios.begin(), rebuilds.ratios.end()),
              *std::max_element(rebuilds.ratios.begin(), rebuilds.ratios.end()));

  // 5. info against search for one package, the snapshot current.
  std::vector<std::string> pkgs;
  for (const auto& e : fs::directory_iterator(bucket / "bucket")) pkgs.push_back(e.path().stem().string());
  std::sort(pkgs.begin(), pkgs.end());
  const std::string pkg = pkgs[pkgs.size() / 2];
  (void)run({zarnBin, "search", pkg}, {}, env);  // snapshot current again
  const std::vector<std::string> infoArgv = {zarnBin, "info", pkg};
  const std::vector<std::string> searchArgv = {zarnBin, "search", pkg};
  auto infos = alternate(pairs, [&] { return timeProcess(infoArgv, env); }, [&] { return timeProcess(searchArgv, env); });
  auto infoRg = alternate(pairs, [&] { return timeProcess(infoArgv, env); }, [&] { return timeProcess(rgArgv, {}); });
  std::printf("\nzarn info %s:   median %.1f ms, best %.1f ms\n", pkg.c_str(), median(infos.a),
              *std::min_element(infos.a.begin(), infos.a.end()));
  std::printf("zarn search %s: median %.1f ms, best %.1f ms\n", pkg.c_str(), median(infos.b),
              *std::min_element(infos.b.begin(), infos.b.end()));
  std::printf("info / search, pair by pair over %d alternating pairs: median %.2f, range %.2f-%.2f\n", pairs,
              median(infos.ratios), *std::min_element(infos.ratios.begin(), infos.ratios.end()),
              *std::max_element(infos.ratios.begin(), infos.ratios.end()));
  std::printf("info / rg, pair by pair over %d alternating pairs: median %.2f, range %.2f-%.2f\n", pairs,
              median(infoRg.ratios), *std::min_element(infoRg.ratios.begin(), infoRg.ratios.end()),
              *std::max_element(infoRg.ratios.begin(), infoRg.ratios.end()));

  if (argc > 4 && std::string(argv[4]) == "keep") {
    std::printf("kept %s\n", home.string().c_str());
  } else {
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  return 0;
}
