// Parse throughput of manifests read from files, against the floor of
// parsing the same files as plain JSON. Writes 5,000 manifests of 1-3 KB with
// varied shapes into a temporary folder first.

#include <benchmark/benchmark.h>
#include <stdlib.h>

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

constexpr int kManifests = 5000;

const char* const kWords[] = {"portable", "fast",    "tool",   "editor", "viewer", "archive", "network", "image",
                              "command",  "line",    "utility", "small",  "cross",  "platform", "open",   "source",
                              "terminal", "library", "data",   "sync",   "backup", "media",   "player", "shell"};

std::string sentence(std::mt19937& rng, int words) {
  std::string out;
  for (int i = 0; i < words; ++i) {
    if (i) out += ' ';
    out += kWords[rng() % std::size(kWords)];
  }
  return out + ".";
}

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
  Json m = {{"version", version},
            {"description", sentence(rng, 6 + rng() % 10)},
            {"homepage", "https://example.invalid/" + name},
            {"license", (i % 3 == 0) ? Json{{"identifier", "MIT"}, {"url", "https://example.invalid/license"}} : Json("MIT")}};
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
      m["shortcuts"] = Json::array({Json::array({name + ".exe", "Package " + std::to_string(i)})});
      m["autoupdate"] = {{"architecture",
                          {{"64bit", {{"url", "https://example.invalid/" + name + "/$version/" + name + "-x64.zip"}}},
                           {"32bit", {{"url", "https://example.invalid/" + name + "/$version/" + name + "-x86.zip"}}}}},
                         {"hash", {{"url", "$baseurl/SHA256SUMS"}, {"regex", "([a-f0-9]{64})\\s+$basename"}}}};
      break;
    case 2:
      m["url"] = Json::array({"https://example.invalid/" + name + "/a.7z", "https://example.invalid/" + name + "/b.zip#/dl.7z"});
      m["hash"] = Json::array({hexDigest(rng), hexDigest(rng)});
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
  while (m.dump(4).size() < target) {
    notes.push_back(sentence(rng, 8));
    m["notes"] = notes;
  }
  return m;
}

struct Corpus {
  fs::path dir;
  std::vector<fs::path> files;
  size_t bytes = 0;

  Corpus() {
    std::string tmpl = (fs::temp_directory_path() / "zarn-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    dir = tmpl;
    std::mt19937 rng(20241215);
    for (int i = 0; i < kManifests; ++i) {
      fs::path file = dir / ("pkg" + std::to_string(i) + ".json");
      std::string text = makeManifest(i, rng).dump(4);
      std::ofstream(file, std::ios::binary) << text;
      bytes += text.size();
      files.push_back(file);
    }
  }
  ~Corpus() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const Corpus& corpus() {
  static Corpus c;
  return c;
}

void setCounters(benchmark::State& state) {
  state.counters["manifests_per_s"] =
      benchmark::Counter(static_cast<double>(kManifests), benchmark::Counter::kIsIterationInvariantRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(corpus().bytes));
}

void BM_ManifestParseFile(benchmark::State& state) {
  const auto& files = corpus().files;
  for (auto _ : state) {
    for (const auto& f : files) {
      auto m = zarn::manifest::ParseFile(f);
      if (!m) {
        state.SkipWithError(m.error().Message().c_str());
        return;
      }
      benchmark::DoNotOptimize(m->Version.data());
    }
  }
  setCounters(state);
}

// The floor: read each file and decode it as JSON, nothing more.
void BM_PlainJsonParseFile(benchmark::State& state) {
  const auto& files = corpus().files;
  for (auto _ : state) {
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      Json doc = Json::parse(text.view(), nullptr, false);
      benchmark::DoNotOptimize(doc.size());
    }
  }
  setCounters(state);
}

BENCHMARK(BM_ManifestParseFile)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PlainJsonParseFile)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Console output plus the per-iteration CPU times (the machine may be shared,
// so wall time is noisier), so the run can end with the
// ratio of the manifest parser to the plain JSON floor.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      // Keyed by function name: the reported name carries argument suffixes.
      std::string name = r.benchmark_name();
      times_[name.substr(0, name.find('/'))] = r.GetAdjustedCPUTime();
    }
  }
  void PrintRatio() const {
    auto m = times_.find("BM_ManifestParseFile");
    auto j = times_.find("BM_PlainJsonParseFile");
    if (m == times_.end() || j == times_.end() || j->second <= 0) return;
    std::printf("manifest parse / plain JSON parse CPU time: %.2fx (%d manifests, %.1f KiB average)\n",
                m->second / j->second, kManifests, corpus().bytes / 1024.0 / kManifests);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  corpus();  // written before any timing starts
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio();
  benchmark::Shutdown();
  return 0;
}
