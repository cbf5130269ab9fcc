// From bytes to a store object: spool or partial file, verification against
// the manifest hash, then a rename into the store. An object only appears
// once it has passed, so a mismatch never touches the store.

#include <fmt/format.h>

#include "core/base/json.hpp"
#include "core/base/strings.hpp"
#include "core/downloader/internal.hpp"
#include "core/manifest/manifest.hpp"
#include "core/platform/platform.hpp"

namespace zarn::downloader {

namespace {

using Clock = std::chrono::steady_clock;

Error wrap(std::string_view prefix, const Error& cause) { return Error::Wrap(prefix, cause); }

bool isZip(const Task& task) { return manifest::ShouldNativeZipIngest(task.Filename, task.URL); }

// Removes the spool file unless it was moved into the store.
struct SpoolGuard {
  fs::path path;
  ~SpoolGuard() {
    if (!path.empty()) (void)platform::RemoveFile(path);
  }
};

}  // namespace

// Compares in lower case and without surrounding blanks, so a manifest value in capitals still
// matches. A blank value accepts the payload as it is. The key is itself the SHA-256, so only the
// other algorithms need second_hex.
Status Downloader::Impl::verify(const Task& task, const std::string& key, const std::string& second_hex) const {
  std::string value = ToLower(Trim(task.HashValue));
  if (value.empty()) return {};
  std::string algo = task.HashAlgo.empty() ? "sha256" : ToLower(task.HashAlgo);
  auto parsed = ParseHashAlgo(algo);
  if (!parsed) return Fail("unsupported hash algorithm: " + task.HashAlgo, ErrorKind::InvalidArgument);
  std::string got = key;
  if (*parsed != HashAlgo::Sha256) {
    // Happens when the caller did not ask the hasher for the manifest's algorithm. Without this
    // check it would look like a mismatch against an empty digest.
    if (second_hex.empty()) return Fail(fmt::format("manifest hash ({}) was not computed during ingest", algo));
    got = second_hex;
  }
  if (got != value) {
    return Fail(fmt::format("integrity check failed: hash mismatch (expected {}:{}, got {})", algo, value, got));
  }
  return {};
}

Status Downloader::Impl::commit(const fs::path& file, const std::string& key, bool zip) const {
  std::string_view what = zip ? "save zip to cache store" : "save to cache store";
  auto obj = dl.store_.ObjectPath(key);
  if (!obj) return Fail(wrap(what, obj.error()));
  std::error_code ec;
  // The key is the SHA-256 of the content, so an object already under that name stands for the
  // same bytes and the new file can be dropped.
  if (fs::exists(*obj, ec)) {
    (void)platform::RemoveFile(file);
    return {};
  }
  fs::create_directories(obj->parent_path(), ec);
  if (ec) return Fail(wrap(what, Error::FromErrno(obj->parent_path().string(), ec.value())));
  // The bytes reach the disk before the name does, and the name right after:
  // one download is one sync of each, a few milliseconds beside the transfer.
  if (auto s = platform::SyncFile(file); !s) return Fail(wrap(what, s.error()));
  fs::rename(file, *obj, ec);
  if (!ec) {
    // A failure here is returned although the object already has its name; a later commit of the
    // same key succeeds through the exists check above.
    if (auto s = platform::SyncDir(obj->parent_path()); !s) return Fail(wrap(what, s.error()));
    return {};
  }
  if (fs::exists(*obj)) {  // stored by someone else meanwhile
    (void)platform::RemoveFile(file);
    return {};
  }
  // Reached when the rename failed and no object has appeared, for instance because the file lies
  // on another filesystem, where a rename cannot work.
  if (auto copied = platform::CopyFile(file, *obj); !copied) return Fail(wrap(what, copied.error()));
  (void)platform::RemoveFile(file);
  return {};
}

// Finds the store key recorded for a manifest hash that is not the key itself. A missing file, bad
// JSON or an invalid key all give nullopt, so a damaged alias counts as none. Whether the object
// still exists is not checked here.
std::optional<std::string> Downloader::Impl::aliasKey(const Task& task) const {
  auto path = archmember::ManifestHashAliasPath(dl.store_.Path(), task.HashAlgo, task.HashValue);
  if (!path) return std::nullopt;
  auto text = platform::ReadFile(*path);
  if (!text) return std::nullopt;
  auto json = ParseJson(*text);
  if (!json || !json->is_object()) return std::nullopt;
  std::string key = JsonString(*json, "cas_hash");
  if (!store::ValidKey(key)) return std::nullopt;
  return key;
}

void Downloader::Impl::saveAlias(const Task& task, const std::string& key) const {
  // A SHA-256 manifest hash already is the store key, and an empty algorithm name counts as
  // SHA-256, so neither needs an alias. Both callers get here after verify and commit, so the
  // recorded pair has matched.
  if (Trim(task.HashValue).empty() || IsSha256Family(task.HashAlgo)) return;
  archmember::SaveManifestHashAlias(dl.store_.Path(), task.HashAlgo, task.HashValue, key);
}

void Downloader::Impl::attachZipIndex(Result& res) const {
  if (!isZip(res.Task) || res.Hash.empty()) return;
  // Failing to get an index does not fail the download: the result just keeps its member fields as
  // they were.
  if (auto index = dl.ResolveZipMemberIndex(res.Hash)) {
    res.Files = std::move(index->Files);
    res.ZipTotalBytes = index->TotalBytes;
    res.ZipMembersIndexed = true;
  }
}

Status Downloader::Impl::ingestResponse(const Context& ctx, net::Response& resp, int64_t length,
                                        std::optional<HashAlgo> second, Result& res) {
  const Task& task = res.Task;
  const bool zip = isZip(task);
  if (zip) logf(fmt::format("Starting zip blob store, isZip={}, size={}", zip, length));
  std::error_code ec;
  fs::create_directories(partialDir(), ec);
  if (ec) return Fail(wrap(zip ? "create zip spool dir" : "create spool dir", Error::FromErrno(partialDir().string(), ec.value())));
  // The random part gives downloads running at the same time separate spool files.
  fs::path spool = partialDir() / ((zip ? "zip-blob-" : "stream-") + RandomHex(8) + ".tmp");
  auto out = detail::HashingWriter::Open(spool, detail::WriteMode::Exclusive, 0, second);
  if (!out) return Fail(wrap(zip ? "create zip spool" : "failed to create temp file", out.error()));
  // Set up only after the open succeeded, so a failed open does not remove a file this call did
  // not create. Until the path is cleared below, each early return deletes the spool.
  SpoolGuard guard{spool};

  auto started = Clock::now();
  detail::TransferProgress prog(ctx, task.Filename, 0, length, task.Filename);
  auto n = resp.ReadAll([&](std::span<const std::byte> chunk) -> Status {
    if (auto s = (*out)->Write(chunk); !s) return s;
    // Counted after the write, so a chunk the writer refused does not show up as progress.
    prog.Add(static_cast<int64_t>(chunk.size()));
    return {};
  });
  std::string_view failed = zip ? "spool zip" : "failed to write data";
  if (!n) return Fail(wrap(failed, n.error()));
  // Close must come before Finish: it hands over the last block, usually short of 1 MiB, which
  // would otherwise be missing from both the file and the digests. It also closes the file before
  // commit renames it.
  if (auto s = (*out)->Close(); !s) return Fail(wrap(failed, s.error()));
  auto digests = (*out)->Finish();
  if (!digests) return Fail(wrap(failed, digests.error()));
  res.Timing.Network += Clock::now() - started;

  auto ingest = Clock::now();
  if (auto s = verify(task, digests->sha256, digests->second); !s) return s;
  if (auto s = commit(spool, digests->sha256, zip); !s) return s;
  guard.path.clear();
  saveAlias(task, digests->sha256);
  // Must be set before attachZipIndex, which looks the index up by this hash and does nothing
  // while it is empty.
  res.Hash = digests->sha256;
  res.Size = dl.store_.PayloadSize(res.Hash, length);
  attachZipIndex(res);
  res.Timing.StoreIngest += Clock::now() - ingest;
  return {};
}

Status Downloader::Impl::ingestPartial(const Context&, const PartialResult& partial,
                                       const detail::PartialFiles& files, std::optional<HashAlgo> second,
                                       Result& res) {
  const Task& task = res.Task;
  const bool zip = isZip(task);
  // Taken before any hashing, so a pass over an earlier run's file counts as store ingest, while
  // ingestResponse counts its hashing as network time.
  auto started = Clock::now();
  detail::Digests digests;
  // Digests taken during the transfer are used as they are, which spares reading the whole file
  // again.
  if (partial.digests) {
    digests = *partial.digests;
  } else {
    // Finished in an earlier run: hashed now, in one pass.
    detail::StreamHasher hasher(second);
    if (auto s = hasher.AddFilePrefix(partial.path, partial.length); !s) return Fail(wrap("open downloaded file", s.error()));
    digests = hasher.Finish();
  }
  if (zip) logf(fmt::format("Starting zip blob store, isZip={}, size={}", zip, partial.length));
  if (auto s = verify(task, digests.sha256, digests.second); !s) {
    // The bytes are wrong whatever happens next: resuming or ingesting them
    // again could only fail the same way.
    detail::RemovePartial(files);
    return s;
  }
  // A failed commit leaves the sidecar in place, unlike a failed verify: here the bytes were right
  // and only storing them went wrong.
  if (auto s = commit(partial.path, digests.sha256, zip); !s) return s;
  (void)platform::RemoveFile(files.meta);
  saveAlias(task, digests.sha256);
  res.Hash = digests.sha256;
  res.Size = dl.store_.PayloadSize(res.Hash, partial.length);
  attachZipIndex(res);
  res.Timing.StoreIngest += Clock::now() - started;
  return {};
}

}  // namespace zarn::downloader
