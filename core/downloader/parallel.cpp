// Parallel ranged transfer: the partial file is preallocated and each chunk
// worker writes its range in place while the trailing hasher follows.

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <mutex>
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
                                                               std::optional<HashAlgo> second,
                                                               const std::vector<detail::ChunkState>* resume) {
  // The ranges of the file: those of an interrupted parallel run, or a new
  // plan from `offset` on (what comes before it is one range already done).
  std::vector<detail::ChunkState> chunks;
  const bool ranged_resume = resume && !resume->empty();
  if (ranged_resume) {
    chunks = *resume;
  } else {
    const int64_t unit = limits().chunk_unit;
    int conns = detail::ParallelConnections(workers(), total, limits().direct_stream_max + 1, unit);
    if (offset > 0 && total - offset < limits().min_parallel_resume) {
      return Fail("parallel resume: remaining too small");
    }
    std::vector<detail::ByteRange> plan = detail::PlanChunks(offset, total - 1, conns, unit);
    if (plan.size() < 2) return Fail("parallel: not enough chunks");
    if (offset > 0) chunks.push_back({0, offset - 1, offset});
    for (const auto& r : plan) chunks.push_back({r.start, r.end, 0});
  }
  int64_t already = 0;
  std::vector<size_t> todo;
  for (size_t i = 0; i < chunks.size(); ++i) {
    already += chunks[i].done;
    if (chunks[i].done < chunks[i].end - chunks[i].start + 1) todo.push_back(i);
  }

  std::error_code ec;
  fs::create_directories(files.part.parent_path(), ec);
  if (ec) return Fail(wrap("create partial dir", Error::FromErrno(files.part.parent_path().string(), ec.value())));
  {
    // A resume keeps the bytes already there, so its file must still be the
    // one they are in.
    auto mode = already > 0 ? detail::WriteMode::Existing : detail::WriteMode::Keep;
    auto out = platform::FileWriter::Open(files.part, mode);
    if (!out && already > 0 && out.error().Is(ErrorKind::NotExist)) {
      return Fail(detail::PartialRemovedError(files.part));
    }
    if (!out) return Fail(wrap("open partial file", out.error()));
    if (auto st = out->Close(); !st) return Fail(wrap("open partial file", st.error()));
  }
  fs::resize_file(files.part, static_cast<uintmax_t>(total), ec);
  if (ec) return Fail(wrap("allocate partial file", Error::FromErrno(files.part.string(), ec.value())));
  // The file every chunk must land in; a file of that name with another
  // identity at the end is not the one the chunks were written to.
  auto identity = platform::GetFileId(files.part);
  if (!identity) return Fail(wrap("allocate partial file", identity.error()));

  // A preallocated file is full length long before it is complete: its
  // sidecar records the ranges and how far each got, so it is never taken for
  // a finished file and an interrupted run resumes each range where it was.
  auto done = std::make_unique<std::atomic<int64_t>[]>(chunks.size());
  for (size_t i = 0; i < chunks.size(); ++i) done[i] = chunks[i].done;
  std::mutex record_mu;
  auto record = [&]() -> Status {
    std::lock_guard lock(record_mu);
    // No record for a file that is gone: a cleanup removed both.
    if (auto now = platform::GetFileId(files.part); !now || *now != *identity) {
      return Fail(detail::PartialRemovedError(files.part));
    }
    detail::Sidecar sc{task.URL, url, total, validators.etag, validators.last_modified, true, chunks};
    for (size_t i = 0; i < chunks.size(); ++i) sc.chunks[i].done = done[i].load();
    if (auto st = detail::SaveSidecar(files.meta, sc); !st) return st;
    // A cleanup that ran while the record was written took the file: the
    // record must not outlive it.
    if (auto now = platform::GetFileId(files.part); !now || *now != *identity) {
      (void)platform::RemoveFile(files.meta);
      return Fail(detail::PartialRemovedError(files.part));
    }
    return {};
  };
  if (auto st = record(); !st) return Fail(wrap("save partial meta", st.error()));

  std::string mode = already == 0 ? "parallel" : "parallel resume";
  logf(fmt::format("{} download {}: {} connections, {} total, {} done", mode, task.Filename, todo.size(),
                   humanize::Size(total), humanize::Size(already)));
  detail::TransferProgress prog(ctx, task.Filename, already, total, fmt::format("{} ({})", task.Filename, mode));

  std::vector<detail::FileHasher::Lane> lanes;
  for (const auto& c : chunks) lanes.push_back({c.start, c.end - c.start + 1});
  detail::FileHasher hasher(files.part, second);
  (void)hasher.Start(0, lanes);
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (chunks[i].done > 0) hasher.Advance(i, chunks[i].done);
  }

  // The first failure stops the other chunks: the whole file falls back to
  // one connection anyway, so finishing them would only delay that.
  std::stop_source abort;
  Context cctx = ctx.WithStop(abort.get_token());
  auto fetchChunk = [&](size_t index) -> Status {
    const detail::ChunkState& c = chunks[index];
    const detail::ByteRange r{c.start + c.done, c.end};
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
      return Fail(Error(fmt::format("chunk {}-{}: HTTP {}", r.start, r.end, resp->StatusCode()),
                        net::HttpStatusKind(resp->StatusCode())));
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
    if (auto st = out->Seek(r.start); !st) return Fail(wrap("seek chunk", st.error()));
    int64_t wrote = 0;
    auto n = resp->ReadAll([&](std::span<const std::byte> chunk) -> Status {
      auto len = static_cast<int64_t>(chunk.size());
      // Never let a server write into the neighbouring chunk.
      if (wrote + len > want) return Fail(fmt::format("chunk size mismatch: wrote {}, expected {}", wrote + len, want));
      if (auto st = out->Write(chunk); !st) return st;
      wrote += len;
      done[index].fetch_add(len);
      hasher.Advance(index, len);
      prog.Add(len);
      return {};
    });
    if (!n) return Fail(wrap("write chunk", n.error()));
    if (auto st = out->Close(); !st) return Fail(wrap("write chunk", st.error()));
    if (wrote != want) return Fail(Error(fmt::format("chunk size mismatch: wrote {}, expected {}", wrote, want)));
    // A finished range is recorded at once: a run killed later keeps it.
    (void)record();
    return {};
  };
  // Every chunk has a connection of its own, so all run at once. A chunk
  // that ends because a sibling failed reports nothing: the sibling stops
  // the others before it returns, so its error is the one the run returns.
  auto fetched = ParallelFor(ctx, todo.size(), static_cast<int>(todo.size()), [&](size_t k) -> Status {
    if (abort.stop_requested()) return {};
    auto st = fetchChunk(todo[k]);
    if (st) return st;
    if (abort.stop_requested() && !ctx.Done()) return {};
    abort.request_stop();
    return st;
  });
  if (!fetched) {
    hasher.Abort();
    // What arrived stays for the next attempt to pick up. A cleanup that
    // took the file while ranges were still being recorded can have lost
    // the race for the record: with every range ended, drop it now.
    if (!record()) (void)platform::RemoveFile(files.meta);
    return Fail(fetched.error());
  }
  if (auto now = platform::GetFileId(files.part); !now || *now != *identity) {
    hasher.Abort();
    (void)platform::RemoveFile(files.meta);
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
  if (auto st = detail::SaveSidecar(files.meta, sc); !st) return Fail(wrap("save partial meta", st.error()));
  return PartialResult{files.part, total, *digests};
}

}  // namespace zarn::downloader
