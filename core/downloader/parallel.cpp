// Parallel ranged transfer: the partial file is preallocated and each chunk
// worker writes its range in place while the trailing hasher follows.

#include <fmt/format.h>

#include <stop_token>

#include "core/base/parallel.hpp"
#include "core/downloader/internal.hpp"
#include "core/humanize/humanize.hpp"
#include "core/platform/platform.hpp"

namespace zarn::downloader {

namespace {

Error wrap(std::string_view prefix, const Error& cause) { return Error::Wrap(prefix, cause); }

}  // namespace

zarn::Result<PartialResult> Downloader::Impl::parallelTransfer(const Context& ctx, const Task& task,
                                                               const detail::PartialFiles& files,
                                                               const std::string& url, int64_t offset, int64_t total,
                                                               const RangeProbe& validators,
                                                               std::optional<HashAlgo> second) {
  const int64_t unit = limits().chunk_unit;
  int conns = detail::ParallelConnections(workers(), total, limits().direct_stream_max + 1, unit);
  if (offset > 0 && total - offset < limits().min_parallel_resume) return Fail("parallel resume: remaining too small");
  std::vector<detail::ByteRange> plan = detail::PlanChunks(offset, total - 1, conns, unit);
  if (plan.size() < 2) return Fail("parallel: not enough chunks");

  std::error_code ec;
  fs::create_directories(files.part.parent_path(), ec);
  if (ec) return Fail(wrap("create partial dir", Error::FromErrno(files.part.parent_path().string(), ec.value())));
  // A preallocated file is full length long before it is complete; with no
  // sidecar until every chunk is in, it is never taken for a finished one.
  (void)platform::RemoveFile(files.meta);
  {
    // A resume keeps the bytes before the offset, so its file must still be
    // the one they are in.
    auto mode = offset > 0 ? detail::WriteMode::Existing : detail::WriteMode::Keep;
    auto out = platform::FileWriter::Open(files.part, mode);
    if (!out && offset > 0 && out.error().Is(ErrorKind::NotExist)) return Fail(detail::PartialRemovedError(files.part));
    if (!out) return Fail(wrap("open partial file", out.error()));
    if (auto s = out->Close(); !s) return Fail(wrap("open partial file", s.error()));
  }
  fs::resize_file(files.part, static_cast<uintmax_t>(total), ec);
  if (ec) return Fail(wrap("allocate partial file", Error::FromErrno(files.part.string(), ec.value())));
  // The file every chunk must land in; a file of that name with another
  // identity at the end is not the one the chunks were written to.
  auto identity = platform::GetFileId(files.part);
  if (!identity) return Fail(wrap("allocate partial file", identity.error()));

  std::string mode = offset == 0 ? "parallel" : "parallel resume";
  logf(fmt::format("{} download {}: {} connections, {} total, {} done", mode, task.Filename, plan.size(),
                   humanize::Size(total), humanize::Size(offset)));
  detail::TransferProgress prog(ctx, task.Filename, offset, total, fmt::format("{} ({})", task.Filename, mode));

  std::vector<detail::FileHasher::Lane> lanes;
  for (const auto& r : plan) lanes.push_back({r.start, r.end - r.start + 1});
  detail::FileHasher hasher(files.part, second);
  (void)hasher.Start(offset, lanes);

  // The first failure stops the other chunks: the whole file falls back to
  // one connection anyway, so finishing them would only delay that.
  std::stop_source abort;
  Context cctx = ctx.WithStop(abort.get_token());
  auto fetchChunk = [&](size_t index) -> Status {
    const detail::ByteRange r = plan[index];
    const int64_t want = r.end - r.start + 1;
    net::FetchOptions o = fetchOptions(url);
    o.range = fmt::format("{}-{}", r.start, r.end);
    if (!validators.etag.empty()) {
      o.headers["If-Range"] = validators.etag;
    } else if (!validators.last_modified.empty()) {
      o.headers["If-Range"] = validators.last_modified;
    }
    auto resp = net::Response::Open(url, net::Method::Get, o, cctx);
    if (!resp) return Fail(wrap(fmt::format("chunk {}-{}", r.start, r.end), resp.error()));
    if (resp->StatusCode() != 206) {
      return Fail(Error(fmt::format("chunk {}-{}: HTTP {}", r.start, r.end, resp->StatusCode())));
    }
    if (auto cr = detail::ParseContentRange(resp->Header("Content-Range"));
        cr && (cr->start != r.start || cr->end != r.end || (cr->total > 0 && cr->total != total))) {
      return Fail(Error(fmt::format("chunk {}-{}: unexpected Content-Range {:?}", r.start, r.end,
                                  resp->Header("Content-Range"))));
    }
    // Never created here: a file made now would hold this chunk alone.
    auto out = platform::FileWriter::Open(files.part, detail::WriteMode::Existing);
    if (!out && out.error().Is(ErrorKind::NotExist)) return Fail(detail::PartialRemovedError(files.part));
    if (!out) return Fail(wrap("open partial for chunk", out.error()));
    if (auto s = out->Seek(r.start); !s) return Fail(wrap("seek chunk", s.error()));
    int64_t wrote = 0;
    auto n = resp->ReadAll([&](std::span<const std::byte> chunk) -> Status {
      auto len = static_cast<int64_t>(chunk.size());
      // Never let a server write into the neighbouring chunk.
      if (wrote + len > want) return Fail(fmt::format("chunk size mismatch: wrote {}, expected {}", wrote + len, want));
      if (auto s = out->Write(chunk); !s) return s;
      wrote += len;
      hasher.Advance(index, len);
      prog.Add(len);
      return {};
    });
    if (!n) return Fail(wrap("write chunk", n.error()));
    if (auto s = out->Close(); !s) return Fail(wrap("write chunk", s.error()));
    if (wrote != want) return Fail(Error(fmt::format("chunk size mismatch: wrote {}, expected {}", wrote, want)));
    return {};
  };
  // Every chunk has a connection of its own, so all run at once. A chunk
  // that ends because a sibling failed reports nothing: the sibling stops
  // the others before it returns, so its error is the one the run returns.
  auto chunks = ParallelFor(ctx, plan.size(), static_cast<int>(plan.size()), [&](size_t index) -> Status {
    if (abort.stop_requested()) return {};
    auto st = fetchChunk(index);
    if (st) return st;
    if (abort.stop_requested() && !ctx.Done()) return {};
    abort.request_stop();
    return st;
  });
  if (!chunks) {
    hasher.Abort();
    return Fail(chunks.error());
  }
  if (auto now = platform::GetFileId(files.part); !now || *now != *identity) {
    hasher.Abort();
    return Fail(detail::PartialRemovedError(files.part));
  }
  int64_t size = detail::FileSize(files.part);
  if (size != total) {
    hasher.Abort();
    return Fail(fmt::format("parallel download incomplete: got {}, want {}", size, total));
  }
  auto digests = hasher.Finish(total);
  if (!digests) return Fail(digests.error());
  detail::Sidecar sc{task.URL, url, total, validators.etag, validators.last_modified};
  if (auto s = detail::SaveSidecar(files.meta, sc); !s) return Fail(wrap("save partial meta", s.error()));
  return PartialResult{files.part, total, *digests};
}

}  // namespace zarn::downloader
