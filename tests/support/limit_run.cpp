// limit_run FSIZE PROGRAM ARGS...: runs PROGRAM with the largest file it may
// write capped at FSIZE bytes and SIGXFSZ ignored, so a write past the cap
// fails with EFBIG (what a full disk looks like to the writer) instead of
// killing it. Both are inherited by the programs it starts.
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: limit_run FSIZE PROGRAM [ARGS...]\n");
    return 2;
  }
  rlimit lim{};
  lim.rlim_cur = lim.rlim_max = std::strtoull(argv[1], nullptr, 10);
  if (setrlimit(RLIMIT_FSIZE, &lim) != 0) {
    std::perror("setrlimit");
    return 2;
  }
  std::signal(SIGXFSZ, SIG_IGN);
  execvp(argv[2], argv + 2);
  std::perror(argv[2]);
  return 127;
}
