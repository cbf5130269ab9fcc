// Parse throughput of manifests read from files, against the floor of
// parsing the same files as plain JSON. Writes 5,000 manifests of 1-3 KB with
// varied shapes into a temporary folder first. Only DoNotOptimize is taken
// from Google Benchmark: the timing alternates the two passes itself.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/json.hpp"
#include "core/manifest/manifest.hpp"

namespace {

namespace fs = std::filesystem;
using zarn::Json;

// The corpus writes exactly this many files and the throughput and average-size figures divide by
// it, so one change here keeps them in step.
constexpr int kManifests = 5000;

const char* const kWords[] = {"portable", "fast",    "tool",   "editor", "viewer", "archive", "network", "image",
                              "command",  "line",    "utility", "small",  "cross",  "platform", "open",   "source",
                              "terminal", "library", "data",   "sync",   "backup", "media",   "player", "shell"};

// Joins the words with single spaces and ends with a full stop, so zero words would give just ".".
// Each word costs one draw from the shared generator, which shifts everything drawn after it.
std::string sentence(std::mt19937& rng, int words) {
  std::string out;
  for (int i = 0; i < words; ++i) {
    if (i) out += ' ';
    out += kWords[rng() % std::size(kWords)];
  }
  return out + ".";
}

// 64 hex digits, the length of a SHA-256 digest. They are random and match no real file, which is
// enough for a parser that is only timed.
std::string hexDigest(std::mt19937& rng) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 64; ++i) out += kHex[rng() % 16];
  return out;
}

Json archBlock(std::mt19937& rng, const std::string& name, const std::string& version, const char* tag) {
  return {{"url", "https://example.invalid/" + name + "/" + version + "/" + name + "-" + tag + ".zip"},
          {"hash", hexDigest(rng)},
          {"extract_dir", name + "-" + tag}};
}

// One manifest of shape `i % 4`, padded with notes to land between 1 and 3 KB.
Json makeManifest(int i, std::mt19937& rng) {
  std::string name = "pkg" + std::to_string(i);
  std::string version = std::to_string(1 + rng() % 20) + "." + std::to_string(rng() % 30) + "." + std::to_string(rng() % 9);
  // The license form follows i % 3 while the shape follows i % 4, so each shape occurs with both
  // license forms and the combinations repeat every 12 manifests.
  Json m = {{"version", version},
            {"description", sentence(rng, 6 + rng() % 10)},
            {"homepage", "https://example.invalid/" + name},
            {"license", (i % 3 == 0) ? Json{{"identifier", "MIT"}, {"url", "https://example.invalid/license"}} : Json("MIT")}};
  // Consecutive numbers cycle through the shapes, so 5,000 manifests give 1,250 of each.
  switch (i % 4) {
    case 0:
      m["url"] = "https://example.invalid/" + name + "/" + name + "-" + version + ".zip";
      m["hash"] = hexDigest(rng);
      m["bin"] = name + ".exe";
      break;
    case 1:
      m["architecture"] = {{"64bit", archBlock(rng, name, version, "x64")},
                           {"32bit", archBlock(rng, name, version, "x86")},
                           {"arm64", archBlock(rng, name, version, "arm64")}};
      m["bin"] = Json::array({Json::array({name + ".exe", name}), Json::array({name + ".exe", name + "-safe", "--safe-mode"})});
      // Plain braces around a single pair of strings would make the JSON library build an object
      // keyed by the first string; Json::array keeps this a list of lists.
      m["shortcuts"] = Json::array({Json::array({name + ".exe", "Package " + std::to_string(i)})});
      m["autoupdate"] = {{"architecture",
                          {{"64bit", {{"url", "https://example.invalid/" + name + "/$version/" + name + "-x64.zip"}}},
                           {"32bit", {{"url", "https://example.invalid/" + name + "/$version/" + name + "-x86.zip"}}}}},
                         {"hash", {{"url", "$baseurl/SHA256SUMS"}, {"regex", "([a-f0-9]{64})\\s+$basename"}}}};
      break;
    case 2:
      m["url"] = Json::array({"https://example.invalid/" + name + "/a.7z", "https://example.invalid/" + name + "/b.zip#/dl.7z"});
      m["hash"] = Json::array({hexDigest(rng), hexDigest(rng)});
      // Only numbers with i % 4 == 2 get here, so this alternates the two forms: 2 and 10 give a
      // plain string, 6 and 14 a list.
      m["depends"] = (i % 8 == 2) ? Json("pkg0") : Json::array({"pkg0", "pkg4"});
      m["persist"] = Json::array({"data", Json::array({"conf", "config"}), "settings.ini"});
      m["env_set"] = {{"PKG_HOME", "$dir"}, {"PKG_DATA", "$persist_dir\\data"}};
      m["env_add_path"] = "bin";
      m["bin"] = Json::array({{{"name", "bin\\" + name + ".exe"}, {"shim", name}}, "bin\\helper.exe"});
      break;
    default:
      m["url"] = "https://example.invalid/" + name + "/setup-" + version + ".exe";
      m["hash"] = "sha256:" + hexDigest(rng);
      m["innosetup"] = true;
      m["installer"] = {{"script", Json::array({"Write-Host 'configuring'", "Remove-Item \"$dir\\uninst.exe\""})}};
      m["pre_install"] = "Write-Host 'pre'";
      m["uninstaller"] = {{"script", "Write-Host 'bye'"}};
      m["suggest"] = {{"Runtime", "extras/vcredist2022"}};
      m["checkver"] = {{"github", "https://example.invalid/" + name}};
      break;
  }
  // Notes until the document reaches its target size (1-3 KB).
  size_t target = 1024 + rng() % 2048;
  Json notes = Json::array();
  m["notes"] = notes;
  // The size is measured with the same dump(4) that writes the file, so it equals the size on
  // disk. The list is copied into the document after each added sentence, or the size would never
  // grow. The loop stops at the first size that reaches the target, so a file can exceed it by
  // part of one note; a document already large enough keeps an empty list.
  while (m.dump(4).size() < target) {
    notes.push_back(sentence(rng, 8));
    m["notes"] = notes;
  }
  return m;
}

// Owns the temporary folder: the constructor fills it and the destructor deletes it with all
// files.
struct Corpus {
  fs::path dir;
  std::vector<fs::path> files;
  size_t bytes = 0;

  Corpus() {
    std::string tmpl = (fs::temp_directory_path() / "zarn-bench-XXXXXX").string();
    // mkdtemp replaces the X characters in place, hence the writable buffer. On failure the exit
    // happens before construction is complete, so the destructor does not run and there is no
    // folder to remove.
    if (!mkdtemp(tmpl.data())) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    dir = tmpl;
    // A fixed seed, with one generator passed through all manifests in order: an extra draw in any
    // of them changes all that follow, and timings from before and after are then over different
    // data.
    std::mt19937 rng(20241215);
    for (int i = 0; i < kManifests; ++i) {
      fs::path file = dir / ("pkg" + std::to_string(i) + ".json");
      std::string text = makeManifest(i, rng).dump(4);
      // The temporary stream is flushed and closed at the end of this statement, so the file is
      // complete before a pass reads it.
      std::ofstream(file, std::ios::binary) << text;
      bytes += text.size();
      files.push_back(file);
    }
  }
  // Runs when main returns and also on std::exit, so a parse failure in the middle of a pass still
  // removes the folder. The error code keeps a failed removal from throwing out of a destructor.
  ~Corpus() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Built on the first call, which has to come before timing: otherwise the first pass would include
// generating and writing the files.
const Corpus& corpus() {
  static Corpus c;
  return c;
}

using Clock = std::chrono::steady_clock;

struct Times {
  double cpu_ms = 0;
  double wall_ms = 0;
};

// Counts only the calling thread, so time spent waiting or work done on other threads does not
// show. For example, 2 s and 500,000,000 ns give 2000 + 500 = 2500 ms.
double threadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// One pass over every file; CPU time is the figure that matters on a shared
// machine, wall time is kept beside it.
template <class F>
Times timePass(F&& parseOne) {
  double cpu0 = threadCpuMs();
  auto wall0 = Clock::now();
  for (const auto& f : corpus().files) parseOne(f);
  return {threadCpuMs() - cpu0, std::chrono::duration<double, std::milli>(Clock::now() - wall0).count()};
}

Times manifestPass() {
  return timePass([](const fs::path& f) {
    // A manifest that fails to parse ends the run, since a pass that skipped work would report too
    // short a time.
    auto m = zarn::manifest::ParseFile(f);
    if (!m) {
      std::fprintf(stderr, "manifest_parse_bench: %s\n", m.error().Message().c_str());
      std::exit(1);
    }
    benchmark::DoNotOptimize(m->Version.data());
  });
}

// The floor: read each file and decode it as JSON, nothing more.
Times plainJsonPass() {
  return timePass([](const fs::path& f) {
    std::ifstream in(f, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // The false argument turns off exceptions, so malformed text gives a discarded value instead
    // of a throw. view() hands over the buffer without the extra copy str() would make, which
    // keeps the floor low.
    Json doc = Json::parse(text.view(), nullptr, false);
    benchmark::DoNotOptimize(doc.size());
  });
}

// Takes a copy because sorting would destroy the pair order of the caller's samples. An even count
// averages the middle two: 4, 1, 3, 2 gives (2 + 3) / 2 = 2.5. The vector must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

// The two passes alternate (manifest, plain, manifest, plain, ...), so a
// change in the machine's load falls on both sides of each pair; each pair
// gives its own ratio and the run reports medians.
// Usage: manifest_parse_bench [PAIRS]
int main(int argc, char** argv) {
  // At least one pair, because the medians and the ratio range need a sample; text that is not a
  // number reads as 0 and becomes 1.
  int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  corpus();  // written before any timing starts
  manifestPass();
  plainJsonPass();  // one warm-up pass each: page cache and allocator
  std::vector<double> manifestCpu, plainCpu, manifestWall, plainWall, ratios;
  for (int i = 0; i < pairs; ++i) {
    Times a = manifestPass();
    Times b = plainJsonPass();
    manifestCpu.push_back(a.cpu_ms);
    plainCpu.push_back(b.cpu_ms);
    manifestWall.push_back(a.wall_ms);
    plainWall.push_back(b.wall_ms);
    // Dividing within the pair cancels load that slowed both passes, which the ratio of the two
    // medians would not do. Pairs of 10/10, 20/5 and 30/20 ms have ratios 1, 4 and 1.5, median
    // 1.5, while the medians 20 and 10 would give 2.
    ratios.push_back(a.cpu_ms / b.cpu_ms);
    std::printf("pair %2d: manifest %.1f ms, plain JSON %.1f ms CPU: %.2fx\n", i + 1, a.cpu_ms, b.cpu_ms,
                ratios.back());
  }
  // Milliseconds become seconds first: a median of 250 ms gives 5000 / 0.25 = 20,000 manifests per
  // second.
  double perSecond = kManifests / (median(manifestCpu) / 1e3);
  double plainPerSecond = kManifests / (median(plainCpu) / 1e3);
  std::printf("\n%d manifests, %.1f KiB average, %d alternating pairs\n", kManifests,
              corpus().bytes / 1024.0 / kManifests, pairs);
  std::printf("manifest parse:   median %.1f ms CPU (%.1f ms wall), %.0f manifests/s\n", median(manifestCpu),
              median(manifestWall), perSecond);
  std::printf("plain JSON parse: median %.1f ms CPU (%.1f ms wall), %.0f manifests/s\n", median(plainCpu),
              median(plainWall), plainPerSecond);
  std::printf("manifest / plain JSON CPU time, median of the pairs' ratios: %.2fx (range %.2f-%.2f)\n",
              median(ratios), *std::min_element(ratios.begin(), ratios.end()),
              *std::max_element(ratios.begin(), ratios.end()));
  return 0;
}
