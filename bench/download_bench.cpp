// One download through the downloader into a fresh object, for the shell
// driver download_bench.sh to time against curl and aria2c.
// Usage: download_bench STORE_DIR URL single|parallel [WORKERS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/downloader/downloader.hpp"

int main(int argc, char** argv) {
  using namespace zarn;
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s STORE_DIR URL single|parallel [WORKERS]\n", argv[0]);
    return 2;
  }
  auto st = store::NewStore(argv[1]);
  if (!st || !st->Prereqs()) {
    std::fprintf(stderr, "cannot open store %s\n", argv[1]);
    return 1;
  }
  downloader::Options o;
  o.parallel = std::string(argv[3]) == "parallel";
  o.workers = argc > 4 ? std::atoi(argv[4]) : 8;
  downloader::Downloader dl(*st, o);
  downloader::Task task{argv[2], "bench.bin", {}, {}, {}};
  auto started = std::chrono::steady_clock::now();
  auto res = dl.DownloadWithCache(Context::Background(), task, {}, true);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (res.Error) {
    std::fprintf(stderr, "download failed: %s\n", res.Error->Message().c_str());
    return 1;
  }
  std::printf("%s %.3f\n", res.Hash.c_str(), secs);
  return 0;
}
