/*
 * Runs a Python FTP script as a child process and learns its port from the first line the child
 * prints on stdout. The constructor blocks until that line or end of file arrives, so a
 * constructed server already has its port. The destructor ends the child and reaps it.
 */
#include "tests/support/ftpserver.hpp"

#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace zarn::testing {

FtpServer::FtpServer(std::filesystem::path root, std::string user, std::string password) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("ftp server: pipe");
  std::string python = ZARN_TEST_PYTHON, script = ZARN_FTP_SCRIPT, dir = root.string();
  std::vector<char*> argv = {python.data(), script.data(), dir.data(), user.data(), password.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both pipe ends are close-on-exec; the duplicate made on descriptor 1 is not, so the child
  // keeps just its stdout.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  int spawned = posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's write end closed, a child that exits without printing gives end of file
  // below instead of a hang.
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    throw std::runtime_error("ftp server: cannot start " + python);
  }
  std::string line;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  close(fds[0]);
  // atoi gives 0 for an empty or non-numeric line, which the next check treats as a failed start.
  port_ = std::atoi(line.c_str());
  if (port_ <= 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error("ftp server did not start (is python3-pyftpdlib installed?)");
  }
}

FtpServer::~FtpServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

std::string FtpServer::Url(std::string_view path, std::string_view userinfo) const {
  std::string url = "ftp://";
  if (!userinfo.empty()) {
    url += userinfo;
    url += '@';
  }
  return url + "127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace zarn::testing
