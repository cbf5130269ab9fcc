// Cache cleanup benchmark: a store of many small objects and many installed
// versions whose files are hard links of store objects; times the orphan
// cleanup (a dry run that only scans, a full run with and without a
// progress reporter) against the listing the cleanup cannot avoid: `find`
// over the store plus the sorted distinct inodes of the installed files.
// Usage: gc_bench [WORK_DIR] [OBJECTS] [VERSIONS] [FILES_PER_VERSION]

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/apps/apps.hpp"
#include "core/progress/event.hpp"
#include "core/cache/index.hpp"
#include "core/gc/gc.hpp"
#include "core/layout/layout.hpp"
#include "core/platform/platform.hpp"
#include "core/store/store.hpp"

namespace fs = std::filesystem;
namespace store = zarn::store;
using Clock = std::chrono::steady_clock;

namespace {

template <class F>
double timed(F&& f) {
  auto t = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t).count();
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "gc_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Object {
  std::string key;
  std::string content;
};

// Written straight into its shard: the store's own write path is not what
// is measured here.
void writeObject(const store::Store& st, const Object& o) {
  auto path = st.ObjectPath(o.key).value();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, o.content.data(), o.content.size()) != static_cast<ssize_t>(o.content.size())) {
    die("write " + path.string());
  }
  ::close(fd);
}

std::string sh(const std::string& script) {
  zarn::platform::ProcessSpec ps;
  ps.argv = {"sh", "-c", script};
  auto r = zarn::platform::RunProcess(ps);
  if (!r || !r->Ok()) die("sh -c " + script);
  return r->output;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  const int objects = argc > 2 ? std::atoi(argv[2]) : 100000;
  const int versions = argc > 3 ? std::atoi(argv[3]) : 200;
  const int perVersion = argc > 4 ? std::atoi(argv[4]) : 250;
  const int installed = versions * perVersion;  // objects 0..installed-1 are linked
  const int indexOnly = objects / 10;           // the next ones only have index rows
  if (installed + indexOnly > objects) die("more installed files than objects");

  std::string tmpl = (work / "zarn-gc-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) die("mkdtemp in " + work.string());
  const fs::path root = tmpl;
  const zarn::layout::RootLayout layout(root);
  const fs::path apps = layout.Apps();
  auto st = store::NewStore(layout.Store()).value();
  if (!st.Prereqs()) die("store layout");
  auto idx = std::move(zarn::cache::NewIndex(layout).value());

  std::vector<Object> objs(objects);
  double genSecs = timed([&] {
    for (int i = 0; i < objects; ++i) {
      objs[i].content = "object " + std::to_string(i) + " of the cleanup benchmark\n";
      objs[i].key = store::Store::HashReader(store::BytesReader(objs[i].content)).value();
      writeObject(st, objs[i]);
    }
    // Versions of 5 folders each; every fourth package keeps an older,
    // inactive version with the same files.
    for (int v = 0; v < versions; ++v) {
      const std::string pkg = "pkg" + std::to_string(v);
      zarn::cache::FileMap files;
      for (int f = 0; f < perVersion; ++f) {
        const Object& o = objs[v * perVersion + f];
        std::string rel = "dir" + std::to_string(f % 5) + "/file" + std::to_string(f) + ".dll";
        fs::path target = apps / pkg / "2.0" / rel;
        fs::create_directories(target.parent_path());
        if (::link(st.ObjectPath(o.key)->c_str(), target.c_str()) != 0) die("link " + target.string());
        files[o.key] = rel;
      }
      if (v % 4 == 0) {
        fs::create_directories(apps / pkg / "1.0");
        if (!zarn::platform::WriteFile(apps / pkg / "1.0" / "old.txt", "old")) die("write old.txt");
      }
      if (!zarn::apps::LinkCurrent(apps / pkg, "2.0")) die("current " + pkg);
      if (v % 2 == 0 && !idx->Add(pkg, "2.0", files, 0)) die("index " + pkg);
    }
    zarn::cache::FileMap extra;
    for (int i = installed; i < installed + indexOnly; ++i) extra[objs[i].key] = "f" + std::to_string(i);
    if (!idx->Add("not-installed", "1.0", extra, 0)) die("index extra");
  });
  const int orphans = objects - installed - indexOnly;
  std::printf("store: %d objects (%d linked into %d versions of %d files, %d index-only, %d orphans); built in %.1f s\n",
              objects, installed, versions, perVersion, indexOnly, orphans, genSecs);

  auto restoreOrphans = [&] {
    for (int i = installed + indexOnly; i < objects; ++i) writeObject(st, objs[i]);
  };
  auto runGC = [&](bool report, bool dry) {
    int64_t events = 0;
    zarn::Context ctx;
    if (report) {
      ctx = ctx.WithReporter(std::make_shared<zarn::progress::CallbackReporter>(
          [&](const zarn::progress::ProgressEvent&) { ++events; }));
    }
    zarn::gc::SpaceFreed got;
    double secs = timed([&] {
      auto r = zarn::gc::PurgeOrphanBlobs(ctx, *idx, &st, apps, zarn::gc::GCOptions{.DryRun = dry});
      if (!r) die(r.error().Message());
      got = *r;
    });
    if (got.Removed != orphans) die("removed " + std::to_string(got.Removed) + ", expected " + std::to_string(orphans));
    return std::pair(secs, events);
  };

  // Each round runs every side once, so a busy moment hits all of them; the
  // figures are medians, and each ratio is the median of the rounds' ratios.
  const int runs = 5;
  std::vector<double> dry, plain, report, peer, statPeer, dryPeer, dryStat, plainPeer;
  int64_t events = 0;
  std::string peerOut;
  for (int r = 0; r < runs; ++r) {
    dry.push_back(runGC(false, true).first);
    plain.push_back(runGC(false, false).first);
    restoreOrphans();
    auto [secs, n] = runGC(true, false);
    report.push_back(secs);
    events = n;
    restoreOrphans();
    std::string script = "find '" + layout.Store().string() + "' -type f | wc -l; find '" + apps.string() +
                         "' -type f -printf '%i\\n' | sort -u | wc -l";
    peer.push_back(timed([&] { peerOut = sh(script); }));
    // The same listing, but with each object's identity and size read as the
    // cleanup must (find stats every file for %i %s).
    std::string statScript = "find '" + layout.Store().string() + "' -type f -printf '%i %s\\n' | wc -l; find '" +
                             apps.string() + "' -type f -printf '%i\\n' | sort -u | wc -l";
    statPeer.push_back(timed([&] { sh(statScript); }));
    dryPeer.push_back(dry.back() / peer.back());
    dryStat.push_back(dry.back() / statPeer.back());
    plainPeer.push_back(plain.back() / peer.back());
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  for (auto& c : peerOut) {
    if (c == '\n') c = ' ';
  }
  std::printf("peer listing (store files, distinct installed inodes): %s\n", peerOut.c_str());
  std::printf("medians of %d rounds (every side once per round), warm cache:\n", runs);
  std::printf("  cleanup, dry run (scan only):      %.3f s   %.2fx the peer, %.2fx the stat peer\n", median(dry),
              median(dryPeer), median(dryStat));
  std::printf("  cleanup, deleting %d orphans:   %.3f s   %.2fx the peer\n", orphans, median(plain),
              median(plainPeer));
  std::printf("  same with a progress reporter:     %.3f s   (%lld events)\n", median(report),
              static_cast<long long>(events));
  std::printf("  peer: find store | wc -l; find apps -printf %%i | sort -u:   %.3f s\n", median(peer));
  std::printf("  stat peer: the same with find store -printf '%%i %%s':      %.3f s\n", median(statPeer));

  idx.reset();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
