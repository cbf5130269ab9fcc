#pragma once
// A real-shaped package for the reliability runs: a few hundred files in a
// zip (1.0) or a 7z (2.0) served over loopback HTTP, a command, a persisted
// folder and a dependency, from a bucket in a local bare git repository.
// The fixture knows every file's digest, so the invariant checker can tell
// a whole version from a half-written one.

#include <fmt/format.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <thread>

#include "cli/install_fixture.hpp"
#include "tests/reliability/invariants.hpp"

namespace zarn::reliability {

namespace fs = std::filesystem;

// A number from the environment (long runs set them), or the default.
inline long EnvNumber(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  return end && *end == '\0' && n > 0 ? n : fallback;
}

// The seed of a run: ZARN_RELIABILITY_SEED when set, else a fresh one;
// printed so a failing run can be repeated.
inline uint64_t RunSeed(std::string_view what) {
  uint64_t seed = 0;
  if (const char* v = std::getenv("ZARN_RELIABILITY_SEED"); v && *v) {
    seed = std::strtoull(v, nullptr, 10);
  } else {
    seed = std::random_device{}() ^ static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  std::cout << what << ": seed " << seed << " (repeat with ZARN_RELIABILITY_SEED=" << seed << ")" << std::endl;
  return seed;
}

struct ReliabilityCli : cli::InstallCli {
  Expectations expect;
  static constexpr int kFiles = 300;

  // The package's files at `version`: the library files change with the
  // version, the persisted settings do not (a later version starts from
  // what was persisted, so one text keeps the expectation simple).
  std::map<std::string, std::string> packageFiles(const std::string& name, const std::string& version, int count) {
    std::map<std::string, std::string> files;
    files["bin/" + name + ".sh"] = cli::script(name + version);
    files["data/settings.txt"] = "settings of " + name + "\n";
    for (int i = 0; i < count; ++i) {
      // Sizes from a few bytes to a few KiB, so the archive is not one run
      // of equal small members.
      std::string body = fmt::format("{} {} file {}\n", name, version, i);
      body.append(static_cast<size_t>((i * 37) % 4096), static_cast<char>('a' + i % 26));
      files[fmt::format("lib/{:02}/f{:03}.txt", i % 16, i)] = body;
    }
    return files;
  }

  Json packageManifest(const std::string& name, const std::string& version, const std::string& kind, int count,
                       const Json& depends = nullptr) {
    auto files = packageFiles(name, version, count);
    FileDigests digests;
    for (const auto& [rel, body] : files) digests[rel] = crypto::Sha256Hex(body);
    expect.versions[name + "@" + version] = std::move(digests);
    auto [url, hash] = serve(fmt::format("/{}-{}.{}", name, version, kind), archive(kind, files));
    Json m = {{"version", version}, {"url", url}, {"hash", hash}, {"bin", "bin/" + name + ".sh"},
              {"persist", "data"}};
    if (!depends.is_null()) m["depends"] = depends;
    return m;
  }

  // pkg (depending on dep) at `version`, 1.0 as a zip and 2.0 as a 7z.
  void publishPackages(const std::string& version) {
    std::string kind = version == "1.0" ? "zip" : "7z";
    publish({{"dep", packageManifest("dep", "1.0", "zip", 20)},
             {"pkg", packageManifest("pkg", version, kind, kFiles, Json::array({"main/dep"}))}});
  }

  std::vector<std::string> violations() { return CheckRoot(root, expect); }

  // zarn with arguments, its time, and what it printed on both streams.
  struct Timed {
    platform::ProcessResult r;
    std::chrono::milliseconds took;
  };
  Timed timed(std::vector<std::string> args) {
    auto start = std::chrono::steady_clock::now();
    auto r = zarn(std::move(args));
    return {r, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
  }

  // Starts zarn, waits `delay` and kills its whole process group (the
  // program and every tool it started, as a power cut would). True when
  // the kill came before the program ended on its own.
  bool killAfter(std::vector<std::string> args, std::chrono::microseconds delay) {
    args.insert(args.begin(), ZARN_BIN);
    testing::BackgroundProcess p(std::move(args), {.env = {{"HOME", home.path().string()}}});
    if (!p.Started()) return false;
    std::this_thread::sleep_for(delay);
    ::kill(-p.Pid(), SIGKILL);
    return p.Wait() == 128 + SIGKILL;
  }

  std::string joined(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += "\n  " + s;
    return out;
  }

  // The package works: its command and its dependency's run and say their
  // versions.
  void expectWorks(const std::string& version, const std::string& when) {
    auto r = shim("pkg");
    EXPECT_EQ(r.output, "pkg" + version + "\n") << when << r.error_output;
    auto d = shim("dep");
    EXPECT_EQ(d.output, "dep1.0\n") << when << d.error_output;
  }
};

}  // namespace zarn::reliability
