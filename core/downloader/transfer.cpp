// Bringing a payload into its partial file: the resume rules, the
// single-connection transfer and FTP.

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "core/base/strings.hpp"
#include "core/config/config.hpp"
#include "core/downloader/internal.hpp"
#include "core/humanize/humanize.hpp"

namespace zarn::downloader {

namespace {

// A response may restart the transfer (a changed file, a 416) a few times
// at most; a server that keeps doing it is treated as broken.
constexpr int kMaxRestarts = 3;

int64_t declaredLength(const net::Response& resp) {
  if (resp.ContentLength() > 0) return resp.ContentLength();
  std::string header = resp.Header("Content-Length");
  int64_t v = 0;
  if (auto [p, ec] = std::from_chars(header.data(), header.data() + header.size(), v); ec == std::errc() && v > 0) {
    return v;
  }
  return 0;
}

void takeValidators(const net::Response& resp, detail::Sidecar& sc) {
  std::string etag = resp.Header("ETag");
  sc.etag = etag.starts_with("W/") ? std::string() : etag;
  sc.last_modified = resp.Header("Last-Modified");
}

Error wrap(std::string_view prefix, const Error& cause) { return Error::Wrap(prefix, cause); }

}  // namespace

zarn::Result<PartialResult> Downloader::Impl::downloadToPartial(const Context& ctx, const Task& task,
                                                                std::optional<HashAlgo> second,
                                                                std::optional<Opened> opened) {
  std::error_code ec;
  fs::create_directories(partialDir(), ec);
  if (ec) return Fail(wrap("create partial dir", Error::FromErrno(partialDir().string(), ec.value())));
  detail::PartialFiles files = detail::PartialFor(partialDir(), task.URL);

  if (detail::IsFTP(task.URL)) {
    detail::RemovePartial(files);
    return ftpTransfer(ctx, task, files, second);
  }

  const std::string clean = net::RedactURL(task.URL);
  std::vector<std::string> candidates = dl.ResolveDownloadURLs(task.URL);
  SingleState st;
  st.sidecar.url = task.URL;
  if (auto sc = detail::ReadSidecar(files.meta)) {
    if (sc->url == clean) {
      st.sidecar = *sc;
      st.sidecar.url = task.URL;
      st.total = sc->total;
      // The recorded source is stored without credentials; find the candidate
      // it stands for.
      for (const std::string& c : candidates) {
        if (!sc->source_url.empty() && net::RedactURL(c) == sc->source_url) st.source = c;
      }
      if (st.source.empty() && !sc->source_url.empty() && sc->source_url == clean) st.source = task.URL;
      if (st.source.empty() && !sc->source_url.empty()) {
        // The bytes came from a server that is no longer offered (the mirrors
        // changed); the rest from another one could splice two files.
        logf(fmt::format("Discarding partial from a source no longer offered ({})",
                         humanize::Size(detail::FileSize(files.part))));
        detail::RemovePartial(files);
        st = SingleState{};
        st.sidecar.url = task.URL;
      }
    } else {
      detail::RemovePartial(files);
    }
  }
  int64_t have = detail::FileSize(files.part);
  if (have > 0 && st.source.empty()) {
    bool has_mirrors = false;
    {
      std::lock_guard lock(dl.proxies_mu_);
      has_mirrors = !dl.proxies_.empty();
    }
    bool mirrored = has_mirrors && config::IsGitHubURL(task.URL, dl.options_.github_hosts);
    if (mirrored) {
      logf(fmt::format("Discarding partial without source_url ({})", humanize::Size(have)));
      detail::RemovePartial(files);
      have = 0;
      st = SingleState{};
      st.sidecar.url = task.URL;
    } else {
      st.source = task.URL;
    }
  }
  const bool multi = parallel() && workers() > 1;
  if (st.sidecar.ranged) {
    // Left by parallel ranges: full length, with data only where its chunks
    // say. Each range goes on where it stopped; what cannot resume that way
    // starts over, since no byte count of the file says what is in it.
    auto r = resumeRanged(ctx, task, files, st, have, multi, second);
    if (r || ctx.Done() || detail::IsPartialRemoved(r.error())) return r;
    logf(fmt::format("Discarding ranged partial ({})", r.error().Message()));
    detail::RemovePartial(files);
    have = 0;
    st = SingleState{};
    st.sidecar.url = task.URL;
  }
  if (st.total > 0 && have >= st.total) return PartialResult{files.part, st.total, std::nullopt};

  if (have > 0 && !st.source.empty()) candidates = {st.source};
  const int64_t threshold = limits().direct_stream_max + 1;
  std::optional<Error> last;
  size_t first = 0;
  if (opened && have == 0) {
    detail::RemovePartial(files);
    st = SingleState{};
    st.sidecar.url = task.URL;
    st.source = opened->url;
    auto r = singleTransfer(ctx, task, files, st, second, &opened->response);
    if (r) return r;
    if (ctx.Done()) return Fail(r.error());
    last = r.error();
    // The candidates before this one failed already; the rest start over.
    auto it = std::find(candidates.begin(), candidates.end(), opened->url);
    first = it == candidates.end() ? candidates.size() : static_cast<size_t>(it - candidates.begin()) + 1;
  }
  for (size_t i = first; i < candidates.size(); ++i) {
    const std::string& cand = candidates[i];
    if (i > first || last) {
      detail::RemovePartial(files);
      have = 0;
      st = SingleState{};
      st.sidecar.url = task.URL;
    }
    if (have == 0 && multi) {
      RangeProbe probe = probeRanges(ctx, cand);
      if (ctx.Done()) return Fail(*ctx.Err());
      if (probe.supported && probe.length >= threshold) {
        auto r = parallelTransfer(ctx, task, files, cand, 0, probe.length, probe, second);
        if (r) return r;
        if (ctx.Done() || detail::IsPartialRemoved(r.error())) return Fail(r.error());
        logf(fmt::format("Parallel download failed, using single connection: {}", r.error().Message()));
        detail::RemovePartial(files);
        st = SingleState{};
        st.sidecar.url = task.URL;
      }
    } else if (have > 0 && multi) {
      int64_t total = st.total;
      if (total <= 0 && have >= limits().min_parallel_resume) total = probeContentLength(ctx, task.URL);
      if (have < total && total - have >= limits().min_parallel_resume) {
        RangeProbe probe = probeRanges(ctx, cand);
        // Validators that differ mean the file changed; the single transfer's
        // If-Range then starts it over.
        bool same = st.sidecar.etag.empty() || probe.etag.empty() || st.sidecar.etag == probe.etag;
        if (probe.supported && same && (probe.length <= 0 || probe.length == total)) {
          probe.etag = st.sidecar.etag.empty() ? probe.etag : st.sidecar.etag;
          auto r = parallelTransfer(ctx, task, files, cand, have, total, probe, second);
          if (r) return r;
          if (ctx.Done() || detail::IsPartialRemoved(r.error())) return Fail(r.error());
          logf(fmt::format("Parallel resume failed, using single connection: {}", r.error().Message()));
          // Keep what was there before; bytes past it may be half-written chunks.
          fs::resize_file(files.part, static_cast<uintmax_t>(have), ec);
          st.total = total;
        }
      }
    }
    st.source = cand;
    st.offset = have;
    auto r = singleTransfer(ctx, task, files, st, second);
    if (r) return r;
    if (ctx.Done()) return Fail(r.error());
    last = r.error();
    if (have > 0) break;
  }
  if (!last) return Fail(Error::Wrap("download failed", Error("no URLs to try")));
  return Fail(*last);
}

zarn::Result<PartialResult> Downloader::Impl::resumeRanged(const Context& ctx, const Task& task,
                                                            const detail::PartialFiles& files, const SingleState& st,
                                                            int64_t have, bool multi, std::optional<HashAlgo> second) {
  if (!multi) return Fail("parallel downloads are off");
  if (st.source.empty() || st.sidecar.chunks.empty() || have != st.total) return Fail("its record is unusable");
  RangeProbe probe = probeRanges(ctx, st.source);
  if (auto err = ctx.Err()) return Fail(std::move(*err));
  // Validators that differ mean the file changed; If-Range on every range
  // catches a change the probe could not see.
  auto differs = [](const std::string& a, const std::string& b) { return !a.empty() && !b.empty() && a != b; };
  if (!probe.supported || probe.length != st.total || differs(st.sidecar.etag, probe.etag) ||
      differs(st.sidecar.last_modified, probe.last_modified)) {
    return Fail("the source no longer serves the same ranges");
  }
  if (!st.sidecar.etag.empty()) probe.etag = st.sidecar.etag;
  if (!st.sidecar.last_modified.empty()) probe.last_modified = st.sidecar.last_modified;
  return parallelTransfer(ctx, task, files, st.source, 0, st.total, probe, second, &st.sidecar.chunks);
}

zarn::Result<PartialResult> Downloader::Impl::singleTransfer(const Context& ctx, const Task& task,
                                                             const detail::PartialFiles& files, SingleState st,
                                                             std::optional<HashAlgo> second, net::Response* opened) {
  for (int restarts = 0;; ++restarts) {
    if (restarts > kMaxRestarts) return Fail("download failed: the server keeps restarting the transfer");
    int64_t offset = st.offset;
    int64_t total = st.total;
    std::string desc = offset > 0 ? fmt::format("{} (resume {})", task.Filename, humanize::Size(offset)) : task.Filename;
    detail::TransferProgress prog(ctx, task.Filename, offset, total, desc);

    net::FetchOptions o = fetchOptions(st.source);
    if (offset > 0) {
      o.range = std::to_string(offset) + "-";
      if (!st.sidecar.etag.empty()) {
        o.headers["If-Range"] = st.sidecar.etag;
      } else if (!st.sidecar.last_modified.empty()) {
        o.headers["If-Range"] = st.sidecar.last_modified;
      }
    }
    std::optional<net::Response> fresh;
    if (!opened || restarts > 0) {
      auto got = net::Response::Open(st.source, net::Method::Get, o, ctx);
      if (!got) return Fail(wrap("download failed", got.error()));
      fresh = std::move(*got);
    }
    net::Response& resp = fresh ? *fresh : *opened;
    long status = resp.StatusCode();
    auto startOver = [&] {
      detail::RemovePartial(files);
      st.offset = 0;
      st.total = 0;
      st.sidecar = detail::Sidecar{task.URL, {}, 0, {}, {}};
    };
    if (status == 200) {
      if (offset > 0) {
        // The range was not honoured (or the file changed): this body is the
        // whole file, so write it from the start.
        offset = 0;
        total = 0;
        prog.Restart(0);
      }
      total = declaredLength(resp);
    } else if (status == 206) {
      if (auto cr = detail::ParseContentRange(resp.Header("Content-Range"))) {
        if (cr->start != offset) {
          return Fail(fmt::format("unexpected Content-Range start {}, expected {}", cr->start, offset));
        }
        if (cr->total > 0 && total > 0 && cr->total != total) {
          startOver();  // a different length: not the file the partial came from
          continue;
        }
        if (cr->total > 0) total = cr->total;
      }
    } else if (status == 416) {
      if (total <= 0 || offset < total) {
        startOver();
        continue;
      }
      return PartialResult{files.part, total, std::nullopt};
    } else {
      return Fail(fmt::format("HTTP {}: {}", status, resp.StatusText()), net::HttpStatusKind(status));
    }
    takeValidators(resp, st.sidecar);
    st.sidecar.url = task.URL;
    st.sidecar.source_url = st.source;
    st.sidecar.total = total;
    if (total > 0) prog.SetTotal(total);
    // Recorded before the body so an interrupted transfer knows its source.
    if (auto s = detail::SaveSidecar(files.meta, st.sidecar); !s) return Fail(wrap("save partial meta", s.error()));

    // The bytes already there are hashed first; the rest as it arrives. A
    // resumed file is never created anew: one missing now was removed, and a
    // new one would start with zeros where those bytes were.
    auto out = detail::HashingWriter::Open(
        files.part, offset == 0 ? detail::WriteMode::Truncate : detail::WriteMode::Existing, offset, second);
    if (!out && offset > 0 && out.error().Is(ErrorKind::NotExist)) return Fail(detail::PartialRemovedError(files.part));
    if (!out) return Fail(wrap("open partial file", out.error()));
    int64_t copied = 0;
    auto n = resp.ReadAll([&](std::span<const std::byte> chunk) -> Status {
      if (auto s = (*out)->Write(chunk); !s) return s;
      copied += static_cast<int64_t>(chunk.size());
      prog.Add(static_cast<int64_t>(chunk.size()));
      return {};
    });
    if (!n) {
      (void)(*out)->Close();  // what arrived stays for a later resume
      return Fail(wrap("write partial file", n.error()));
    }
    if (auto s = (*out)->Close(); !s) return Fail(wrap("sync partial file", s.error()));
    int64_t length = offset + copied;
    bool known = total > 0;
    if (!known) total = length;
    st.sidecar.total = total;
    if (auto s = detail::SaveSidecar(files.meta, st.sidecar); !s) return Fail(wrap("save partial meta", s.error()));
    if (known && total != length) {
      return Fail(fmt::format("incomplete download: got {} bytes, expected {}", length, total));
    }
    auto digests = (*out)->Finish();
    if (!digests) return Fail(wrap("hash partial file", digests.error()));
    return PartialResult{files.part, total, *digests};
  }
}

zarn::Result<PartialResult> Downloader::Impl::ftpTransfer(const Context& ctx, const Task& task,
                                                          const detail::PartialFiles& files,
                                                          std::optional<HashAlgo> second) {
  std::string_view url = task.URL;
  auto scheme = url.find("://");
  auto slash = scheme == std::string_view::npos ? std::string_view::npos : url.find('/', scheme + 3);
  if (slash == std::string_view::npos || url.substr(slash) == "/") return Fail("ftp URL has no file path");

  auto opened = net::Response::Open(task.URL, net::Method::Get, fetchOptions(task.URL), ctx);
  if (!opened) {
    const auto* d = opened.error().As<net::TransferDetail>();
    using Stage = net::TransferDetail::Stage;
    std::string_view step = !d || d->stage == Stage::Transfer ? "ftp retr" : d->stage == Stage::Login ? "ftp login"
                                                                                                        : "ftp connect";
    return Fail(wrap(step, opened.error()));
  }
  net::Response& resp = *opened;
  int64_t size = std::max<int64_t>(0, resp.ContentLength());
  detail::TransferProgress prog(ctx, task.Filename, 0, size, task.Filename);

  auto out = detail::HashingWriter::Open(files.part, detail::WriteMode::Truncate, 0, second);
  if (!out) return Fail(wrap("open partial file", out.error()));
  int64_t received = 0;
  bool write_failed = false;
  auto n = resp.ReadAll([&](std::span<const std::byte> chunk) -> Status {
    if (auto s = (*out)->Write(chunk); !s) {
      write_failed = true;
      return s;
    }
    received += static_cast<int64_t>(chunk.size());
    prog.Add(static_cast<int64_t>(chunk.size()));
    return {};
  });
  if (!n) return Fail(wrap(write_failed ? "write partial file" : "ftp retr", n.error()));
  if (auto s = (*out)->Close(); !s) return Fail(wrap("sync partial file", s.error()));
  if (size > 0 && size != received) {
    return Fail(fmt::format("incomplete ftp download: got {} bytes, expected {}", received, size));
  }
  detail::Sidecar sc{task.URL, task.URL, size > 0 ? size : received, {}, {}};
  if (auto s = detail::SaveSidecar(files.meta, sc); !s) return Fail(wrap("save partial meta", s.error()));
  auto digests = (*out)->Finish();
  if (!digests) return Fail(wrap("hash partial file", digests.error()));
  return PartialResult{files.part, received, *digests};
}

}  // namespace zarn::downloader
