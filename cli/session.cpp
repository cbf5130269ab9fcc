/*
 * Opens the parts a command needs on first request and keeps them for the rest of the session.
 * Most getters start from Layout(), which finds the root, and Downloader() also pulls in the store
 * and the settings. A getter that returns an error stores nothing, so a later call tries again.
 * The pointers handed out belong to the session and must not outlive it. Nothing here takes a
 * lock, so calls need to come from one thread at a time.
 */
#include "cli/session.hpp"

#include <system_error>

#include "cli/interrupt.hpp"
#include "core/bootstrap/bootstrap.hpp"
#include "core/bucket/bucket.hpp"
#include "core/cache/index.hpp"
#include "core/downloader/downloader.hpp"
#include "core/engine/engine.hpp"
#include "core/platform/platform.hpp"
#include "core/shim/shim.hpp"
#include "core/store/store.hpp"

namespace zarn::cli {

Session::Session(const Globals& g) : g_(g) {}

// view_ is null unless Ctx() has run. The context shares the view and may keep it alive, so the
// bar is cleared here explicitly.
Session::~Session() {
  if (view_) view_->Finish();
}

Result<const layout::RootLayout*> Session::Layout() {
  if (!layout_) {
    auto home = platform::HomeDir();
    if (!home) return FailWrap("find home directory", home.error());
    layout_ = layout::RootLayout::ForHome(*home);
  }
  return &*layout_;
}

Result<fs::path> Session::RootPath() {
  auto l = Layout();
  if (!l) return Fail(l.error());
  return (*l)->Root();
}

// An unknown home directory or a failed check counts as "no root"; the error_code overload keeps
// the check from throwing.
bool Session::RootExists() {
  auto l = Layout();
  std::error_code ec;
  return l && fs::is_directory((*l)->Root(), ec);
}

Result<const config::Settings*> Session::Settings() {
  if (!settings_) {
    auto l = Layout();
    if (!l) return Fail(l.error());
    auto s = config::LoadSettings((*l)->Root());
    if (!s) return Fail(s.error());
    settings_ = std::move(*s);
  }
  return &*settings_;
}

// Shares settings_ with Settings(). Once this has stored a value, defaults included, Settings()
// returns it without reading the file, so a command that must report an unreadable file has to
// call Settings() first.
const config::Settings& Session::SettingsOrDefault() {
  if (!settings_) {
    auto l = Layout();
    settings_ = l ? config::LoadSettingsOrDefault((*l)->Root()) : config::DefaultSettings();
  }
  return *settings_;
}

const Context& Session::Ctx() {
  if (!ctx_) {
    // Bars never mix into a JSON run; lines still reach stderr.
    view_ = ProgressView::ForStderr(!g_.json);
    // The view is made before the context that reports to it, and the two are only ever created
    // together.
    ctx_ = InterruptibleContext().WithReporter(view_);
  }
  return *ctx_;
}

std::shared_ptr<progress::ProgressReporter> Session::Reporter() {
  (void)Ctx();
  // view_ is set by Ctx(), which is called above for that effect alone.
  return view_;
}

void Session::FinishProgress() {
  if (view_) view_->Finish();
}

int Session::Failed(const Error& err) {
  // The bar has to go first, or the error text would land on the same line.
  FinishProgress();
  return cli::Failed(g_, err);
}

// With Open::Existing a missing database is a success holding a null pointer, so callers check
// both the result and the pointer. An index that is already open is returned whatever the mode.
Result<cache::Index*> Session::CacheIndex(Open mode) {
  if (index_) return index_.get();
  auto l = Layout();
  if (!l) return Fail(l.error());
  std::error_code ec;
  if (mode == Open::Existing && !fs::exists((*l)->CacheIndexDB(), ec)) return nullptr;
  auto idx = cache::NewIndex(**l);
  if (!idx) return FailWrap("failed to initialize cache index", idx.error());
  index_ = std::move(*idx);
  return index_.get();
}

Result<store::Store*> Session::ContentStore(Open mode) {
  if (store_) return store_.get();
  auto l = Layout();
  if (!l) return Fail(l.error());
  std::error_code ec;
  if (mode == Open::Existing) {
    if (!fs::is_directory((*l)->Store(), ec)) return nullptr;
    // Built directly, without the Prereqs() step that sets up the layout in create mode.
    store_ = std::make_unique<store::Store>((*l)->Store());
    return store_.get();
  }
  auto st = store::NewStore((*l)->Store());
  if (!st) return FailWrap("failed to initialize cache store", st.error());
  if (auto p = st->Prereqs(); !p) return FailWrap("failed to initialize cache store layout", p.error());
  // Stored only after Prereqs() succeeds, so a half-prepared store is never handed to a later
  // caller.
  store_ = std::make_unique<store::Store>(std::move(*st));
  return store_.get();
}

Result<downloader::Downloader*> Session::Downloader() {
  if (downloader_) return downloader_.get();
  auto st = ContentStore(Open::Create);
  if (!st) return Fail(st.error());
  // A settings file that does not read leaves the defaults in place.
  downloader::Options o = downloader::OptionsFrom(SettingsOrDefault());
  // The flag can only turn verbosity on; settings that ask for it win over a missing flag.
  o.verbose = o.verbose || g_.verbose;
  downloader_ = std::make_unique<downloader::Downloader>(**st, std::move(o));
  return downloader_.get();
}

Result<engine::Engine*> Session::Engine(Open mode) {
  if (engine_) return engine_.get();
  auto l = Layout();
  if (!l) return Fail(l.error());
  // Checked before the engine is configured, so a read-only command on a machine without a root
  // gets null instead of an engine.
  if (mode == Open::Existing && !RootExists()) return nullptr;
  engine::EngineConfig c = engine::ConfigForRoot((*l)->Root());
  c.Verbose = c.Verbose || g_.verbose;
  // One command needs the catalog at most once: no index build up front.
  c.DeferSearchIndex = true;
  auto e = engine::NewEngine(c);
  if (!e) return FailWrap("initialize engine", e.error());
  engine_ = std::move(*e);
  return engine_.get();
}

Result<shim::Manager*> Session::Shims(Open mode) {
  if (shims_) return shims_.get();
  auto l = Layout();
  if (!l) return Fail(l.error());
  std::error_code ec;
  if (mode == Open::Existing && !fs::is_directory((*l)->ShimsMeta(), ec)) return nullptr;
  auto m = shim::NewManager(**l);
  if (!m) return Fail(m.error());
  shims_ = std::make_unique<shim::Manager>(std::move(*m));
  return shims_.get();
}

// Unlike the other openers, Open::Existing never gives null here: it builds the registry directly
// instead of through NewRegistry().
Result<bucket::Registry*> Session::Buckets(Open mode) {
  if (buckets_) return buckets_.get();
  auto l = Layout();
  if (!l) return Fail(l.error());
  layout::RootLayout root = **l;
  std::unique_ptr<bucket::Registry> reg;
  if (mode == Open::Create) {
    auto made = bucket::NewRegistry(root);
    if (!made) return Fail(made.error());
    reg = std::move(*made);
  } else {
    reg = std::make_unique<bucket::Registry>(root);
  }
  // A machine without git gets the root's private one, from the sources the
  // settings name (read when it is needed, not before).
  reg->SetGitBootstrapper([root = root.Root()](const Context& ctx) -> Result<std::string> {
    // Runs later, if at all, from its own copy of the root path. It loads the settings strictly,
    // so an unreadable file fails the git setup instead of falling back to default sources.
    auto settings = config::LoadSettings(root);
    if (!settings) return Fail(settings.error());
    auto git = bootstrap::NewBootstrap(root, bootstrap::OptionsFrom(*settings)).EnsureGit(ctx);
    if (!git) return Fail(git.error());
    return git->string();
  });
  reg->SetKnownBucketURLs(SettingsOrDefault().File.KnownBucketURLs);
  // The registry is kept only if the reload works; otherwise it is dropped and the next call
  // starts afresh.
  if (auto st = reg->ReloadFromDisk(); !st) return Fail(st.error());
  buckets_ = std::move(reg);
  return buckets_.get();
}

}  // namespace zarn::cli
