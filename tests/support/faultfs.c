// A full disk for one folder, for tests only: preloaded into the program
// under test (LD_PRELOAD), it makes hard links, new folders and file copies
// whose path contains ZARN_FAULTFS_ENOSPC fail with ENOSPC, as a file
// system with no room left answers them. Nothing of it is in the product:
// the program is the normal build and sees only what a full disk shows.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

static char fault_part[4096];

// Read once, then dropped from the environment so the programs this one
// starts (7-Zip, git) run on a healthy disk.
__attribute__((constructor)) static void faultfs_init(void) {
  const char* part = getenv("ZARN_FAULTFS_ENOSPC");
  if (part && *part) snprintf(fault_part, sizeof fault_part, "%s", part);
  unsetenv("ZARN_FAULTFS_ENOSPC");
  unsetenv("LD_PRELOAD");
}

static int full(const char* path) { return fault_part[0] && path && strstr(path, fault_part) != NULL; }

static int full_fd(int fd) {
  if (!fault_part[0]) return 0;
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return 0;
  path[n] = '\0';
  return full(path);
}

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

int link(const char* from, const char* to) {
  if (full(to)) return errno = ENOSPC, -1;
  return NEXT(link)(from, to);
}

int linkat(int fromfd, const char* from, int tofd, const char* to, int flags) {
  if (full(to)) return errno = ENOSPC, -1;
  return NEXT(linkat)(fromfd, from, tofd, to, flags);
}

int mkdir(const char* path, mode_t mode) {
  if (full(path)) return errno = ENOSPC, -1;
  return NEXT(mkdir)(path, mode);
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
  if (full(path)) return errno = ENOSPC, -1;
  return NEXT(mkdirat)(dirfd, path, mode);
}

ssize_t copy_file_range(int in, off_t* in_off, int out, off_t* out_off, size_t len, unsigned flags) {
  if (full_fd(out)) return errno = ENOSPC, -1;
  return NEXT(copy_file_range)(in, in_off, out, out_off, len, flags);
}

ssize_t write(int fd, const void* buf, size_t len) {
  if (full_fd(fd)) return errno = ENOSPC, -1;
  return NEXT(write)(fd, buf, len);
}
