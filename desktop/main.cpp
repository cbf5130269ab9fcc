// zarnkit-desktop: the desktop program. It opens its window (where the
// window libraries were found at build time) or, with --serve, serves the
// interface over loopback HTTP.

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "core/crypto/crypto.hpp"
#include "core/platform/platform.hpp"
#include "desktop/app.hpp"
#include "desktop/assets.hpp"
#include "desktop/boot.hpp"
#include "desktop/serve.hpp"
#include "desktop/trace.hpp"
#include "desktop/window.hpp"

namespace zarn::desktop {
namespace {

constexpr std::string_view kUsage =
    "usage: zarnkit-desktop [--serve [--port N]]\n"
    "  (no option) open the window\n"
    "  --serve     serve the interface on 127.0.0.1 and print its address with the access token\n"
    "  --port N    listen on port N instead of a free one\n";

struct Args {
  bool serve = false;
  // Zero stands for no port given; parseArgs accepts only 1 to 65535, so a given port cannot be
  // mistaken for it.
  int port = 0;
};

Result<Args> parseArgs(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--serve") {
      a.serve = true;
    } else if (arg == "--port" || arg.starts_with("--port=")) {
      std::string value;
      if (arg == "--port") {
        if (i + 1 >= argc) return Fail("--port needs a number");
        // Steps over the number, which the loop would otherwise refuse as an unknown argument.
        value = argv[++i];
      } else {
        // Seven is the length of "--port=", so "--port=8080" leaves "8080".
        value = std::string(arg.substr(7));
      }
      char* end = nullptr;
      long n = std::strtol(value.c_str(), &end, 10);
      // The whole text must be a number: "80x" stops at the x and is refused. The empty text needs
      // its own test because strtol ends at its terminator. A number too big for long is clamped
      // to the limit of long and so falls outside the range.
      if (value.empty() || *end != '\0' || n < 1 || n > 65535) {
        return Fail(fmt::format("invalid port \"{}\": expected 1 to 65535", value));
      }
      a.port = static_cast<int>(n);
    } else {
      return Fail(fmt::format("unknown argument \"{}\"", arg));
    }
  }
  return a;
}

// Serves both the mask and the waiting thread, which must name the same signals: one left
// unblocked would end the process by its default action instead of reaching sigwait.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

Result<std::string> newToken() {
  // The 24 random bytes become 48 hexadecimal digits.
  std::array<std::byte, 24> bytes{};
  if (auto st = crypto::RandomBytes(bytes); !st) return FailWrap("make access token", st.error());
  return crypto::ToHex(bytes);
}

int serve(const Args& args, const char* argv0) {
  // Blocked before any thread starts, so every thread inherits it and only
  // the waiting thread receives them.
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  bridge::Events events;
  bridge::Table table;
  AppOptions o;
  o.Home = platform::HomeDir();
  o.ProgramDir = ProgramDir(argv0);
  App app(std::move(o), events);
  app.Register(table);

  auto token = newToken();
  if (!token) {
    std::fprintf(stderr, "Error: %s\n", token.error().Message().c_str());
    return 1;
  }
  ServeOptions so;
  so.Port = args.port;
  so.Token = *token;
  so.StrictScripts = InterfaceBuilt();
  // Captured by reference: app and table are declared before the server, so they are destroyed
  // after it.
  so.Greeting = [&app] {
    std::vector<ServedEvent> out;
    for (auto& [name, payload] : app.StateEvents()) out.push_back({name, payload});
    return out;
  };
  so.Boot = [&app, &table] { return BootRecord(app, table); };
  Server server(table, events, std::move(so));
  // Comes before the address is printed, as a free port is known only once it is bound.
  if (auto port = server.Bind(); !port) {
    std::fprintf(stderr, "Error: %s\n", port.error().Message().c_str());
    return 1;
  }
  std::printf("%s\n", server.Address().c_str());
  // Output to a pipe is buffered in blocks, so without this a program waiting for the address
  // might not see it while the server runs.
  std::fflush(stdout);
  trace::Mark("address printed");

  // SIGINT and SIGTERM end the serving; the waiting thread outlives main's
  // return harmlessly, so it is not joined.
  std::thread([&server] {
    const sigset_t waited = stopSignals();
    int sig = 0;
    // A non-zero result means that no signal was taken, so the wait starts again.
    while (sigwait(&waited, &sig) != 0) {
    }
    server.Stop();
  }).detach();

  app.Startup();
  auto st = server.Run();
  // Runs before the result is looked at, so the app is shut down after a failed run too.
  app.Shutdown();
  if (!st) {
    std::fprintf(stderr, "Error: %s\n", st.error().Message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace zarn::desktop

int main(int argc, char** argv) {
  // Read before anything else so that the times count from the program's start.
  const auto started = std::chrono::steady_clock::now();
  using namespace zarn::desktop;
  trace::Start(started);
  auto args = parseArgs(argc, argv);
  if (!args) {
    std::fprintf(stderr, "zarnkit-desktop: %s\n%s", args.error().Message().c_str(), kUsage.data());
    // Wrong usage exits with 2, a failure while setting up or running the server with 1.
    return 2;
  }
  if (!args->serve) {
#ifdef ZARN_HAVE_WINDOW
    return RunWindow(argv[0], started);
#else
    std::fprintf(stderr, "zarnkit-desktop: this build has no window; start it with --serve\n%s", kUsage.data());
    return 2;
#endif
  }
  return serve(*args, argv[0]);
}
