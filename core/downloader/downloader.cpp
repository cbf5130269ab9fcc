// The downloader's entry points: store look-up, the direct stream for small
// responses, the partial path for everything else, and the task pool.

#include "core/downloader/downloader.hpp"

#include <fmt/format.h>

#include <vector>

#include "core/base/parallel.hpp"
#include "core/base/strings.hpp"
#include "core/config/config.hpp"
#include "core/downloader/internal.hpp"
#include "core/platform/platform.hpp"
#include "core/safepath/safepath.hpp"

namespace zarn::downloader {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

// One rule for user worker counts, the settings' own.
int NormalizeUserWorkers(int n) { return config::NormalizeDownloadWorkers(n); }

Options OptionsFrom(const config::Settings& settings) {
  Options o;
  o.workers = settings.DownloadWorkers;
  o.github_proxies = settings.GitHubProxies;
  o.github_hosts = settings.Hosts;
  o.verbose = settings.Verbose;
  o.limits.stall_timeout = std::chrono::seconds(settings.DownloadStallTimeoutSeconds);
  return o;
}

fs::path PartialDir(const store::Store& store) { return store.Path() / ".partial"; }

Downloader::Downloader(store::Store store, Options options)
    : store_(std::move(store)),
      options_(std::move(options)),
      workers_(NormalizeUserWorkers(options_.workers)),
      verbose_(options_.verbose),
      proxies_(options_.github_proxies),
      impl_(std::make_unique<Impl>(*this)) {}

Downloader::~Downloader() = default;

void Downloader::SetWorkers(int n) { workers_ = NormalizeUserWorkers(n); }

void Downloader::SetGitHubProxies(std::vector<std::string> prefixes) {
  std::lock_guard lock(proxies_mu_);
  proxies_ = std::move(prefixes);
}

std::vector<std::string> Downloader::ResolveDownloadURLs(const std::string& url) const {
  std::vector<std::string> prefixes;
  {
    std::lock_guard lock(proxies_mu_);
    prefixes = proxies_;
  }
  if (prefixes.empty()) return {url};
  return config::MirrorURLs(url, prefixes, options_.github_hosts);
}

Result Downloader::DownloadWithCache(const Context& ctx, Task task, std::string_view expected_sha256, bool force) {
  if (Trim(task.HashValue).empty() && !Trim(expected_sha256).empty()) {
    task.HashValue = Trim(expected_sha256);
    if (task.HashAlgo.empty()) task.HashAlgo = "sha256";
  }
  if (!force) {
    Result res;
    res.Task = task;
    std::optional<std::string> key;
    if (!Trim(task.HashValue).empty()) {
      if (IsSha256Family(task.HashAlgo)) {
        std::string k = store::NormalizeKey(Trim(task.HashValue));
        if (store::ValidKey(k)) key = k;
      } else {
        key = impl_->aliasKey(task);
      }
    }
    if (key && store_.Has(*key)) {
      res.Hash = *key;
      res.FromStore = true;
      res.Size = store_.PayloadSize(*key, 0);
      impl_->attachZipIndex(res);
      return res;
    }
  }
  return download(ctx, std::move(task), force);
}

Result Downloader::download(const Context& ctx, Task task, bool force) {
  Result res;
  res.Task = task;
  auto failed = [&](Error err) {
    res.Hash.clear();
    res.Error = std::move(err);
    return res;
  };
  if (Trim(task.URL).empty()) return failed(Error("download failed: empty URL", ErrorKind::InvalidArgument));
  auto second = ManifestHashWriter(task.HashAlgo, task.HashValue);
  if (!second) return failed(second.error());

  // Two tasks for one URL (two packages may share a payload) take turns; the
  // second usually finds the object stored by the first.
  detail::PartialFiles files = detail::PartialFor(impl_->partialDir(), task.URL);
  std::lock_guard guard(detail::PartialMutex(files));
  if (!force && !Trim(task.HashValue).empty()) {
    std::optional<std::string> key = IsSha256Family(task.HashAlgo)
                                         ? std::optional(store::NormalizeKey(Trim(task.HashValue)))
                                         : impl_->aliasKey(task);
    if (key && store::ValidKey(*key) && store_.Has(*key)) {
      res.Hash = *key;
      res.FromStore = true;
      res.Size = store_.PayloadSize(*key, 0);
      impl_->attachZipIndex(res);
      return res;
    }
  }

  const bool local = detail::IsFileURL(task.URL);
  if (local || (!detail::IsFTP(task.URL) && detail::FileSize(files.part) == 0)) {
    auto started = Clock::now();
    auto got = impl_->requestWithFallback(ctx, ResolveDownloadURLs(task.URL), net::Method::Get);
    if (!got) return failed(Error::Wrap("download failed", got.error()));
    net::Response& resp = got->response;
    if (resp.StatusCode() != 200) {
      return failed(Error(fmt::format("HTTP {}: {}", resp.StatusCode(), resp.StatusText()),
                          net::HttpStatusKind(resp.StatusCode())));
    }
    int64_t length = resp.ContentLength();
    // A local file is read where it is, whatever its size.
    if (local || (length > 0 && length <= impl_->limits().direct_stream_max)) {
      res.Timing.Network += Clock::now() - started;
      if (auto s = impl_->ingestResponse(ctx, resp, length, *second, res); !s) return failed(s.error());
      return res;
    }
    // Too large or unsized to stream straight in: it goes through the
    // resumable partial file. With one connection the response in hand is
    // that transfer; with several, the ranges are probed first and this
    // response is dropped.
    if (!(impl_->parallel() && impl_->workers() > 1) && !local) {
      res.Timing.Network += Clock::now() - started;
      started = Clock::now();
      auto partial = impl_->downloadToPartial(ctx, task, *second, std::move(*got));
      res.Timing.Network += Clock::now() - started;
      if (!partial) return failed(partial.error());
      if (auto s = impl_->ingestPartial(ctx, *partial, files, *second, res); !s) return failed(s.error());
      return res;
    }
  }

  auto started = Clock::now();
  auto partial = impl_->downloadToPartial(ctx, task, *second);
  res.Timing.Network += Clock::now() - started;
  if (!partial) return failed(partial.error());
  if (auto s = impl_->ingestPartial(ctx, *partial, files, *second, res); !s) return failed(s.error());
  return res;
}

std::vector<Result> Downloader::DownloadAll(const Context& ctx, const std::vector<Task>& tasks) {
  std::vector<Result> results(tasks.size());
  std::vector<char> ran(tasks.size(), 0);
  auto all = ParallelFor(ctx, tasks.size(), NetworkWorkers(Workers(), tasks.size()), [&](size_t i) {
    results[i] = download(ctx, tasks[i], false);
    ran[i] = 1;
  });
  // Tasks never started once the context ended still get their result.
  if (!all) {
    for (size_t i = 0; i < tasks.size(); ++i) {
      if (ran[i]) continue;
      results[i].Task = tasks[i];
      results[i].Error = all.error();
    }
  }
  return results;
}

Status Downloader::InstallFromCacheStore(const Context& ctx, std::string_view key, const fs::path& target_dir,
                                         const std::vector<std::string>& names) const {
  for (const std::string& name : names) {
    if (auto st = ctx.Check(); !st) return st;
    auto target = safepath::JoinUnderBase(target_dir, name);
    if (!target) return Fail(Error::Wrap(fmt::format("link {}", name), target.error()));
    if (auto st = store_.Link(key, *target); !st) return Fail(Error::Wrap(fmt::format("link {}", name), st.error()));
  }
  return {};
}

void Downloader::ClearPartial(const Task& task) {
  detail::PartialFiles files = detail::PartialFor(impl_->partialDir(), task.URL);
  std::lock_guard guard(detail::PartialMutex(files));
  detail::RemovePartial(files);
}

zarn::Result<ClearStats> Downloader::ClearAllPartials() const {
  ClearStats stats;
  fs::path dir = PartialDir(store_);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return stats;
    return Fail(Error::FromErrno("read " + dir.string(), ec.value()));
  }
  for (const auto& entry : it) {
    std::error_code e;
    if (entry.is_directory(e)) continue;
    int64_t size = detail::FileSize(entry.path());
    if (platform::RemoveFile(entry.path())) {
      ++stats.Files;
      stats.Bytes += size;
    }
  }
  return stats;
}

Status VerifyArchiveObject(const store::Store& store, std::string_view key, const Task&, std::string_view algo,
                           std::string_view value) {
  std::string want = ToLower(Trim(value));
  if (want.empty()) return {};
  if (key.empty()) {
    return Fail(fmt::format("integrity check failed: no content hash to verify against {}:{}", algo, value));
  }
  std::string name = algo.empty() ? "sha256" : ToLower(algo);
  auto parsed = ParseHashAlgo(name);
  if (!parsed) return Fail("unsupported hash algorithm: " + std::string(algo), ErrorKind::InvalidArgument);
  std::string got;
  if (*parsed == HashAlgo::Sha256) {
    got = ToLower(key);
  } else {
    auto path = store.ObjectPath(key);
    if (!path) return Fail(Error::Wrap("integrity check failed: open content", path.error()));
    auto reader = store::FileReader(*path);
    if (!reader) return Fail(Error::Wrap("integrity check failed: open content", reader.error()));
    Digest d(*parsed);
    std::vector<std::byte> buf(1 << 20);
    for (;;) {
      auto n = (*reader)(buf);
      if (!n) return Fail(Error::Wrap("integrity check failed: read content", n.error()));
      if (*n == 0) break;
      d.Update(std::span<const std::byte>(buf.data(), *n));
    }
    got = d.HexDigest();
  }
  if (got != want) {
    return Fail(fmt::format("integrity check failed: hash mismatch (expected {}:{}, got {})", name, want, got));
  }
  return {};
}

}  // namespace zarn::downloader
