#pragma once
// What one command run opens, opened once and only when asked: the root's
// paths, the settings snapshot, the command's context with its progress view,
// and the root's parts. Commands that only read never create the root: their
// openers report "nothing there yet" instead.

#include <memory>
#include <optional>

#include "cli/cli.hpp"
#include "cli/progress_view.hpp"
#include "core/base/context.hpp"
#include "core/config/config.hpp"
#include "core/layout/layout.hpp"

namespace zarn::cache {
class Index;
}
namespace zarn::bucket {
class Registry;
}
namespace zarn::store {
class Store;
}
namespace zarn::downloader {
class Downloader;
}
namespace zarn::shim {
class Manager;
}
namespace zarn::engine {
class Engine;
}

namespace zarn::cli {

namespace fs = std::filesystem;

// Whether an opener may create what is missing.
enum class Open { Existing, Create };

class Session {
 public:
  explicit Session(const Globals& g);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const Globals& globals() const { return g_; }

  // The root of this HOME; nothing is created.
  Result<const layout::RootLayout*> Layout();
  Result<fs::path> RootPath();
  bool RootExists();

  // The settings, read once. Strict: a damaged config.json is an error.
  Result<const config::Settings*> Settings();
  // The settings, or the defaults when the file is missing or does not read.
  const config::Settings& SettingsOrDefault();

  // The command's context: Ctrl-C cancels it, and its progress goes to the
  // view (bars only on a terminal and never under --json). Asking for it is
  // the command's promise to honour the cancellation.
  const Context& Ctx();
  // The progress view behind Ctx(), for operations that take a reporter.
  std::shared_ptr<progress::ProgressReporter> Reporter();
  // Clears the bar line before the command prints its result.
  void FinishProgress();

  // The cache index; with Open::Existing a root without a database gives
  // null (nothing recorded) and nothing is created.
  Result<cache::Index*> CacheIndex(Open mode);
  // The content store; with Open::Existing a root without one gives null.
  // Open::Create also makes its shard folders.
  Result<store::Store*> ContentStore(Open mode);
  // A downloader on the store (created), sized and routed by the settings.
  Result<downloader::Downloader*> Downloader();
  // The shim manager; with Open::Existing a root without shims gives null.
  Result<shim::Manager*> Shims(Open mode);
  // The bucket registry over the buckets on disk, with the root's git
  // bootstrapper and the known bucket addresses; Open::Create makes the
  // buckets folder.
  Result<bucket::Registry*> Buckets(Open mode);

  // The engine of the root. With Open::Existing a root that does not exist
  // gives null and is not created.
  Result<engine::Engine*> Engine(Open mode);

  // The one way a command ends in failure (see Failed); clears the bars
  // first so the error starts on its own line.
  int Failed(const Error& err);

 private:
  const Globals& g_;
  std::optional<layout::RootLayout> layout_;
  std::optional<config::Settings> settings_;
  std::shared_ptr<ProgressView> view_;
  std::optional<Context> ctx_;
  std::unique_ptr<cache::Index> index_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<downloader::Downloader> downloader_;
  std::unique_ptr<bucket::Registry> buckets_;
  std::unique_ptr<shim::Manager> shims_;
  std::unique_ptr<engine::Engine> engine_;
};

}  // namespace zarn::cli
