#pragma once
// A real FTP server for tests (pyftpdlib in a child process) on 127.0.0.1 with
// a free port, serving one folder read-only to anonymous users and to one
// user with a password. Stopped by the destructor.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace zarn::testing {

class FtpServer {
 public:
  FtpServer(std::filesystem::path root, std::string user, std::string password);
  ~FtpServer();
  FtpServer(const FtpServer&) = delete;
  FtpServer& operator=(const FtpServer&) = delete;

  int Port() const { return port_; }
  // "ftp://127.0.0.1:<port>" + path; with credentials when `userinfo` is set
  // ("user:password").
  std::string Url(std::string_view path, std::string_view userinfo = {}) const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace zarn::testing
