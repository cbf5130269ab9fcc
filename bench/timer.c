// Times whole process starts for the benchmark scripts: runs each command
// in turn (A B A B ...) and prints "<index> <nanoseconds>" per run.
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
extern char** environ;
static long long now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}
/* timer WARMUP RUNS CMD1 [ARGS] -- CMD2 [ARGS] -- ... */
int main(int argc, char** argv) {
  int warmup = atoi(argv[1]), runs = atoi(argv[2]);
  char** cmds[16];
  int n = 0;
  cmds[n++] = &argv[3];
  for (int i = 3; i < argc && n < 16; ++i) {
    if (strcmp(argv[i], "--") == 0) {
      argv[i] = NULL;
      cmds[n++] = &argv[i + 1];
    }
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  for (int r = -warmup; r < runs; ++r) {
    for (int c = 0; c < n; ++c) {
      pid_t pid;
      int status;
      long long t0 = now();
      if (posix_spawn(&pid, cmds[c][0], &fa, NULL, cmds[c], environ) != 0) return 2;
      while (waitpid(pid, &status, 0) < 0) {}
      long long t = now() - t0;
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "%s failed (status %d)\n", cmds[c][0], status);
        return 1;
      }
      if (r >= 0) printf("%d %lld\n", c, t);
    }
  }
  return 0;
}
