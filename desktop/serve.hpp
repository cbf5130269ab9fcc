#pragma once
// The bridge over loopback HTTP, so the interface can run in a browser and
// be scripted: POST /call/METHOD with the JSON argument list as the body,
// GET /events as a server-sent event stream, GET / and the interface's
// files beside it. Only
// 127.0.0.1 is bound; every call needs the random token of this start, and
// requests naming another host or coming from another origin are refused,
// so neither other users' programs nor web pages can drive it.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/apperr/error.hpp"
#include "core/base/json.hpp"
#include "desktop/assets.hpp"
#include "desktop/bridge/bridge.hpp"

namespace zarn::desktop {

struct ServedEvent {
  std::string Name;
  Json Payload;
};

struct ServeOptions {
  int Port = 0;       // 0: any free port
  std::string Token;  // required on every call
  // The files answered by GET: "/" is "/index.html".
  std::function<const Asset*(std::string_view path)> Files = FindAsset;
  // The page runs no inline script (the built interface), so the content
  // policy can forbid it.
  bool StrictScripts = false;
  // Events a new stream starts with, so a late subscriber learns the state
  // it missed (the engine's readiness).
  std::function<std::vector<ServedEvent>()> Greeting;
  // The start-up record for a page with a boot element (it may wait for
  // the start-up): the page's head goes out first, so the browser fetches
  // the script and style sheet while the record is made.
  std::function<Json()> Boot;
};

class Server {
 public:
  Server(const bridge::Table& table, bridge::Events& events, ServeOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds 127.0.0.1 and returns the port.
  Result<int> Bind();
  // Serves until Stop; call after Bind.
  Status Run();
  // From any thread: ends Run and every open event stream.
  void Stop();
  // http://127.0.0.1:PORT/?token=T
  std::string Address() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarn::desktop
