/*
 * Listens on a loopback port and accepts TCP connections without ever sending a byte back, so
 * clients can be tested against a dead peer. The small wrappers at the top hide the socket
 * differences between Windows and POSIX. One background thread runs the accept loop, which either
 * resets each connection or keeps it open, depending on the mode. The destructor stops that thread
 * before it touches the sockets the thread collected.
 */
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/httpserver.hpp"

namespace zarn::testing {

namespace {
#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
int pollOne(Socket s, int ms) {
  WSAPOLLFD p{s, POLLRDNORM, 0};
  return WSAPoll(&p, 1, ms);
}
void closeSocket(Socket s) { closesocket(s); }
Socket openListener() {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  return socket(AF_INET, SOCK_STREAM, 0);
}
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
int pollOne(Socket s, int ms) {
  pollfd p{s, POLLIN, 0};
  return poll(&p, 1, ms);
}
void closeSocket(Socket s) { close(s); }
Socket openListener() { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
#endif
}  // namespace

struct DropServer::Impl {
  Socket listener = kNoSocket;
  int port = 0;
  std::atomic<bool> stop{false};
  std::atomic<int> connections{0};
  std::thread thread;
  DropServer::Mode mode = DropServer::Mode::Reset;
  std::vector<Socket> held;

  void Loop() {
    while (!stop) {
      // The 50 ms timeout lets the loop notice `stop`, since nothing wakes a thread blocked in
      // accept.
      if (pollOne(listener, 50) <= 0) continue;
      Socket fd = accept(listener, nullptr, nullptr);
      if (fd == kNoSocket) continue;
      ++connections;
      if (mode == DropServer::Mode::Hold) {
        // Kept open and unanswered until the destructor closes it, so the client connects and then
        // hears nothing.
        held.push_back(fd);
        continue;
      }
      // Wait for the request, then close with a reset (linger 0).
      pollOne(fd, 1000);
      char buf[4096];
      (void)!recv(fd, buf, sizeof buf, 0);
      linger lg{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lg), sizeof lg);
      closeSocket(fd);
    }
  }
};

DropServer::DropServer(Mode mode) : impl_(std::make_unique<Impl>()) {
  impl_->mode = mode;
  impl_->listener = openListener();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in `addr` is still 0 here, so bind picks a free one and getsockname reads it back.
  if (impl_->listener == kNoSocket || bind(impl_->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(impl_->listener, 16) != 0 || getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("drop server: cannot listen on 127.0.0.1");
  }
  impl_->port = ntohs(addr.sin_port);
  // Started last, because the loop reads the mode and the listener without a lock.
  impl_->thread = std::thread([impl = impl_.get()] { impl->Loop(); });
}

DropServer::~DropServer() {
  impl_->stop = true;
  // Only after the join is `held` free of its writer.
  impl_->thread.join();
  for (Socket s : impl_->held) closeSocket(s);
  closeSocket(impl_->listener);
}

std::string DropServer::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

int DropServer::Connections() const { return impl_->connections; }

}  // namespace zarn::testing
