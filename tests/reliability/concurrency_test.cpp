// Several zarn processes at once against one root: installs and uninstalls
// of packages that more than one worker touches, cache cleanup, bucket
// updates while the remote moves, and searches, all in loops. Afterwards
// nothing is lost (every package whose last successful operation was an
// install is installed and its command runs), no process printed a
// database error, every failure is one of the expected kinds, and the root
// passes the invariant checker. ZARN_CONCURRENCY_SECONDS sets the length
// (short in CI, minutes in scripts/kill-harness.sh).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "tests/reliability/reliability_fixture.hpp"

namespace zarn::reliability {
namespace {

using Clock = std::chrono::steady_clock;

// Failures a user may see when two programs want the same thing; anything
// else is a fault.
constexpr std::string_view kExpectedFailures[] = {
    "by another process",  // the package is being installed or removed elsewhere
    "is not installed",    // removed by another worker first
};
// Texts that must never reach a user.
constexpr std::string_view kDatabaseErrors[] = {"database is locked", "SQLITE_BUSY", "database table is locked",
                                                "disk I/O error", "malformed"};

struct Op {
  std::string pkg;
  bool install;
  Clock::time_point start, end;
};

struct Concurrency : ReliabilityCli {
  std::mutex mu;
  std::vector<Op> done;           // successful installs and uninstalls
  std::vector<std::string> faults;
  std::map<std::string, int> counts;  // command -> runs

  // Runs zarn and files what it printed: database errors and unexpected
  // failures become faults. True when it succeeded.
  bool runChecked(const std::vector<std::string>& args, const std::string& kind) {
    auto r = zarn(args);
    std::string all = r.output + r.error_output;
    std::lock_guard lock(mu);
    ++counts[kind];
    for (auto db : kDatabaseErrors) {
      if (all.find(db) != std::string::npos) {
        faults.push_back(fmt::format("zarn {}: database error reached the user: {}", Join(args), all));
      }
    }
    if (r.exit_code == 0) return true;
    bool expected = false;
    for (auto e : kExpectedFailures) expected = expected || r.error_output.find(e) != std::string::npos;
    if (!expected) faults.push_back(fmt::format("zarn {}: unexpected failure ({}): {}", Join(args), r.exit_code, all));
    ++counts[kind + " refused"];
    return false;
  }

  static std::string Join(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& a : v) s += (s.empty() ? "" : " ") + a;
    return s;
  }
};

TEST_F(Concurrency, ManyProgramsShareOneRoot) {
  const auto length = std::chrono::seconds(EnvNumber("ZARN_CONCURRENCY_SECONDS", 40));
  const int workers = static_cast<int>(EnvNumber("ZARN_CONCURRENCY_WORKERS", 4));
  std::mt19937_64 seeds(RunSeed("concurrency"));

  // Six packages, each sharing files with the others through a common
  // library folder, so cleanup and installs meet on the same objects.
  std::map<std::string, Json> manifests;
  const std::vector<std::string> names = {"c0", "c1", "c2", "c3", "c4", "c5"};
  for (const auto& n : names) {
    auto files = packageFiles(n, "1.0", 40);
    for (int i = 0; i < 20; ++i) files[fmt::format("shared/s{:02}.txt", i)] = fmt::format("shared {}\n", i);
    FileDigests digests;
    for (const auto& [rel, body] : files) digests[rel] = crypto::Sha256Hex(body);
    expect.versions[n + "@1.0"] = digests;
    auto [url, hash] = serve("/" + n + ".zip", archive("zip", files));
    manifests[n] = {{"version", "1.0"}, {"url", url}, {"hash", hash}, {"bin", "bin/" + n + ".sh"},
                    {"persist", "data"}};
  }
  manifests["moving"] = Json{{"version", "1"}, {"url", srv.Url("/none.zip")}};
  publish(manifests);

  const auto stop_at = Clock::now() + length;
  std::vector<std::thread> threads;
  // Package workers: each picks any package, so two may want the same one.
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&, seed = seeds()] {
      std::mt19937_64 rng(seed);
      while (Clock::now() < stop_at) {
        const std::string& n = names[rng() % names.size()];
        bool install = !fs::exists(root / "apps" / n) || rng() % 3 == 0;
        Op op{n, install, Clock::now(), {}};
        bool ok = install ? runChecked({"install", "main/" + n}, "install") : runChecked({"uninstall", n}, "uninstall");
        op.end = Clock::now();
        if (ok) {
          std::lock_guard lock(mu);
          done.push_back(op);
        }
      }
    });
  }
  threads.emplace_back([&] {
    while (Clock::now() < stop_at) runChecked({"cache", "gc"}, "cache gc");
  });
  threads.emplace_back([&] {
    for (int v = 2; Clock::now() < stop_at; ++v) {
      bucket->Commit({{"bucket/moving.json", Json{{"version", std::to_string(v)}, {"url", srv.Url("/none.zip")}}.dump(2)}});
      runChecked({"bucket", "update"}, "bucket update");
    }
  });
  threads.emplace_back([&] {
    while (Clock::now() < stop_at) runChecked({"search", "c"}, "search");
  });
  for (auto& t : threads) t.join();

  for (const auto& f : faults) ADD_FAILURE() << f;
  std::string summary;
  for (const auto& [k, n] : counts) summary += fmt::format(" {}={}", k, n);
  std::cout << "concurrency: " << workers << " package workers + gc + bucket + search for " << length.count()
            << " s:" << summary << std::endl;

  auto v = violations();
  EXPECT_TRUE(v.empty()) << joined(v);
  // The last successful operation on each package decides what must be
  // there, unless an operation of the other kind overlapped it in time
  // (then their order is unknown and either state is right).
  for (const auto& n : names) {
    const Op* last = nullptr;
    for (const auto& op : done) {
      if (op.pkg == n && (!last || op.end > last->end)) last = &op;
    }
    if (!last) continue;
    bool ambiguous = false;
    for (const auto& op : done) {
      if (op.pkg == n && &op != last && op.install != last->install && op.end > last->start) ambiguous = true;
    }
    if (ambiguous) continue;
    SCOPED_TRACE(n);
    if (last->install) {
      EXPECT_TRUE(fs::exists(root / "apps" / n / "current")) << "lost install of " << n;
      EXPECT_EQ(shim(n).output, n + "1.0\n");
    } else {
      EXPECT_FALSE(fs::exists(root / "apps" / n)) << n << " came back after its uninstall";
    }
  }
  // Every package still works from a clean start: what cleanup deleted was
  // not needed by what is installed.
  for (const auto& n : names) {
    auto r = zarn({"install", "main/" + n});
    EXPECT_EQ(r.exit_code, 0) << r.error_output;
    EXPECT_EQ(shim(n).output, n + "1.0\n");
  }
  v = violations();
  EXPECT_TRUE(v.empty()) << joined(v);
}

}  // namespace
}  // namespace zarn::reliability
