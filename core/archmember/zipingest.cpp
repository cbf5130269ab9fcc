// Parallel zip ingest: the central directory is read once to choose the
// members, then workers stream members straight into the store. Stored and
// deflated members are read by positioned reads over one shared descriptor;
// archives with anything else fall back to libzip, where each worker holds
// its own open archive (a libzip handle is not safe to share).

#include <sys/stat.h>
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <fmt/format.h>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <mutex>
#include <random>
#include <vector>

#include "core/archmember/archmember.hpp"
#include "core/archmember/zipraw.hpp"
#include "core/base/log.hpp"
#include "core/base/parallel.hpp"
#include "core/platform/platform.hpp"
#include "core/progress/event.hpp"
#include "core/safepath/safepath.hpp"

namespace zarn::archmember {

namespace {

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileCloser>;

Result<ZipPtr> openZip(const fs::path& path) {
  int code = 0;
  // libzip takes UTF-8 names on Windows.
  zip_t* z = zip_open(platform::PathToUtf8(path).c_str(), ZIP_RDONLY, &code);
  if (!z) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return Fail("open zip: " + text);
  }
  return ZipPtr(z);
}

struct Member {
  zip_uint64_t index = 0;
  std::string name;  // as stored
  std::string norm;  // validated, slash-separated
  int64_t size = 0;
};

// Entries that are links or devices never become files: a zip made on a
// Unix system records the file type in the high half of its attributes.
bool isSpecialEntry(zip_t* z, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(z, index, 0, &opsys, &attr) != 0) return false;
  if (opsys != ZIP_OPSYS_UNIX) return false;
  mode_t type = static_cast<mode_t>(attr >> 16) & S_IFMT;
  return type != 0 && type != S_IFREG && type != S_IFDIR;
}

Result<std::vector<Member>> selectMembers(zip_t* z) {
  std::vector<Member> out;
  // Two entries that name one path ("a\b" and "a/b") would both be written
  // and the one recorded would be whichever worker finished last.
  std::map<std::string, std::string> seen;  // normalised path to stored name
  zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st) != 0) {
      return Fail(fmt::format("open zip: entry {}: {}", i, zip_strerror(z)));
    }
    std::string name = (st.valid & ZIP_STAT_NAME) && st.name ? st.name : "";
    // A forged zip64 size beyond what a file can hold would turn negative
    // here and slip past the expansion limit and the buffer size.
    if ((st.valid & ZIP_STAT_SIZE) && st.size > static_cast<zip_uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Fail(fmt::format("zip member {:?}: size {} out of range", name, st.size), ErrorKind::InvalidArgument);
    }
    int64_t size = (st.valid & ZIP_STAT_SIZE) ? static_cast<int64_t>(st.size) : 0;
    if (isSpecialEntry(z, static_cast<zip_uint64_t>(i))) {
      return Fail(fmt::format("zip member {:?}: links and special files are not allowed", name),
                  ErrorKind::UnsafePath);
    }
    if (IsDirectoryPlaceholder(name, size)) continue;
    auto norm = safepath::ValidateManifestRelPath(NormalizeMember(name));
    if (!norm) return Fail(Error::WrapText(fmt::format("zip member {:?}: {}", name, norm.error().Message()),
                                           norm.error(), ErrorKind::UnsafePath));
    if (norm->empty()) continue;
    if (auto [it, fresh] = seen.emplace(*norm, name); !fresh) {
      return Fail(fmt::format("zip member {:?}: names the same file as member {:?}", name, it->second),
                  ErrorKind::InvalidArgument);
    }
    out.push_back({static_cast<zip_uint64_t>(i), std::move(name), std::move(*norm), size});
  }
  return out;
}

// A reader over one member that never yields more than the member declared,
// so a forged size cannot make a worker write without end.
store::Reader memberReader(zip_file_t* f, int64_t declared, std::shared_ptr<int64_t> seen) {
  return [f, declared, seen](std::span<std::byte> buf) -> Result<size_t> {
    zip_int64_t n = zip_fread(f, buf.data(), buf.size());
    if (n < 0) return Fail(std::string("read: ") + zip_file_strerror(f));
    *seen += n;
    if (*seen > declared) return Fail(fmt::format("member is larger than its declared {} bytes", declared));
    return static_cast<size_t>(n);
  };
}

// A bounded reader over a member opened through libzip; the reader owns the
// open member.
Result<store::Reader> libzipReader(zip_t* z, const Member& m) {
  zip_file_t* f = zip_fopen_index(z, m.index, 0);
  if (!f) return Fail(fmt::format("open {} in zip: {}", m.name, zip_strerror(z)));
  auto owned = std::make_shared<ZipFilePtr>(f);
  auto read = memberReader(f, m.size, std::make_shared<int64_t>(0));
  return store::Reader([owned, read](std::span<std::byte> buf) { return read(buf); });
}

// A large member is decompressed once: into a temporary file in the store
// root while it is hashed, then renamed under its key unless the object is
// there already. (Hashing first and decompressing again to write would
// double the work for every member the store lacks, the usual case when a
// zip is ingested at all.)
Result<std::string> streamLargeMember(const Context& ctx, const store::Store& store, const store::Reader& read,
                                      bool& wrote) {
  std::random_device rd;
  fs::path tmp = store.Path() / fmt::format("{}zip-{:08x}{:08x}", store::kTempPrefix, rd(), rd());
  std::FILE* out = platform::OpenFileStream(tmp, "wbx");
  if (!out) return Fail(Error::FromErrno("create " + tmp.string(), errno ? errno : EIO));
  struct Guard {
    std::FILE*& out;
    fs::path path;
    bool keep = false;
    ~Guard() {
      if (out) std::fclose(out);
      if (!keep) (void)platform::RemoveFile(path);
    }
  } guard{out, tmp};
  store::Reader tee = [&](std::span<std::byte> buf) -> Result<size_t> {
    auto n = read(buf);
    if (n && *n > 0 && std::fwrite(buf.data(), 1, *n, out) != *n) {
      return Fail(Error::FromErrno("write " + tmp.string(), errno ? errno : EIO));
    }
    return n;
  };
  auto key = store::Store::HashReader(tee, ctx);
  if (!key) return key;
  int closed = std::fclose(out);
  out = nullptr;
  if (closed != 0) return Fail(Error::FromErrno("close " + tmp.string(), errno ? errno : EIO));
  if (store.Has(*key)) return key;
  auto obj = store.ObjectPath(*key);
  if (!obj) return Fail(obj.error());
  std::error_code ec;
  fs::create_directories(obj->parent_path(), ec);
  fs::rename(tmp, *obj, ec);
  if (ec) return Fail(Error::FromErrno("rename " + tmp.string(), ec.value()));
  guard.keep = true;
  wrote = true;
  return key;
}

// Writes one member; `wrote` tells whether this call created the object.
Result<std::string> ingestMember(const Context& ctx, const store::Store& store, const store::Reader& read,
                                 const Member& m, bool& wrote) {
  wrote = false;
  if (m.size <= store::kMemberBufferLimit) {
    // Buffer and hash first: an object already present is never rewritten,
    // and we know whether this ingest is the one that created it.
    std::string buf(static_cast<size_t>(m.size), '\0');
    size_t filled = 0;
    while (filled < buf.size()) {
      auto n = read(std::as_writable_bytes(std::span<char>(buf)).subspan(filled));
      if (!n) return Fail(n.error());
      if (*n == 0) return Fail(fmt::format("read: unexpected end after {} of {} bytes", filled, m.size));
      filled += *n;
    }
    std::byte extra[1];
    if (auto n = read(extra); !n) return Fail(n.error());
    return store.WriteBytes(std::as_bytes(std::span<const char>(buf)), &wrote);
  }
  return streamLargeMember(ctx, store, read, wrote);
}

// Files progress, at most every 150 ms except for the first and last call.
class FilesThrottle {
 public:
  explicit FilesThrottle(const Context& ctx) : ctx_(ctx) {}
  void Report(int64_t done, int64_t total) {
    if (!ctx_.Reporting()) return;
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    if (done != total && now - last_ < std::chrono::milliseconds(150)) return;
    last_ = now;
    ctx_.ReportFiles(progress::kPhaseStore, done, total);
  }

 private:
  const Context& ctx_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point last_{};
};

Status ensureArchiveStored(const store::Store& store, const fs::path& archive, std::string_view key) {
  if (store.Has(key)) return {};
  auto obj = store.ObjectPath(key);
  if (!obj) return FailWrap("save zip to cache store", obj.error());
  std::error_code ec;
  fs::create_directories(obj->parent_path(), ec);
  fs::rename(archive, *obj, ec);
  if (!ec || store.Has(key)) return {};
  if (auto copied = platform::CopyFile(archive, *obj); !copied) return FailWrap("save zip to cache store", copied.error());
  return {};
}

int workerCount(int configured, size_t members) {
  if (members <= 1) return 1;
  // Inflating and hashing: the setting or the processors, whichever is more,
  // at most 8.
  int n = std::min(std::max(configured, CpuWorkers(8)), 8);
  return std::max(1, std::min<int>(n, static_cast<int>(members)));
}

Status checkExpansion(const std::vector<Member>& members, int64_t archive_size, const IngestOptions& opt) {
  if (opt.max_expansion_ratio <= 0) return {};
  int64_t total = 0;
  for (const auto& m : members) {
    // Saturates: forged sizes must not wrap the sum round to something small.
    total = m.size > std::numeric_limits<int64_t>::max() - total ? std::numeric_limits<int64_t>::max() : total + m.size;
  }
  double limit = opt.max_expansion_ratio * static_cast<double>(archive_size) + static_cast<double>(opt.expansion_floor);
  if (static_cast<double>(total) <= limit) return {};
  return Fail(fmt::format("zip expands to {} bytes from {} bytes, more than {:g} times its size; refusing a "
                          "possible zip bomb (setting zip_max_expansion_ratio)",
                          total, archive_size, opt.max_expansion_ratio));
}

}  // namespace

Result<MemberMap> IngestZipFile(const Context& ctx, const store::Store& store, const fs::path& archive_path,
                                std::string_view archive_key, std::string_view hash_algo, std::string_view hash_value,
                                const IngestOptions& options) {
  std::error_code ec;
  auto archive_size = static_cast<int64_t>(fs::file_size(archive_path, ec));
  if (ec) return Fail(Error::FromErrno("stat zip " + archive_path.string(), ec.value()));
  std::vector<Member> members;
  zip_int64_t entries = 0;
  {
    auto z = openZip(archive_path);
    if (!z) return Fail(z.error());
    auto sel = selectMembers(z->get());
    if (!sel) return Fail(sel.error());
    members = std::move(*sel);
    entries = zip_get_num_entries(z->get(), 0);
  }
  if (auto st = checkExpansion(members, archive_size, options); !st) return Fail(st.error());

  // The fast path only where its own reading of the directory agrees with
  // libzip's for every member it will read.
  struct Fd {
    int fd = -1;
    ~Fd() {
#ifndef _WIN32
      if (fd >= 0) ::close(fd);
#endif
    }
  } fd;
  std::optional<std::vector<detail::RawEntry>> raw;
#ifndef _WIN32
  fd.fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
#endif
  if (fd.fd >= 0) raw = detail::ReadCentralDirectory(fd.fd, static_cast<uint64_t>(archive_size));
  if (raw && static_cast<zip_int64_t>(raw->size()) == entries) {
    for (const auto& m : members) {
      const auto& e = (*raw)[m.index];
      if (!detail::RawReadable(e) || e.size != static_cast<uint64_t>(m.size)) {
        raw.reset();
        break;
      }
    }
  } else {
    raw.reset();
  }

  MemberMap files;
  int64_t total = 0;
  if (!members.empty()) {
    const int64_t count = static_cast<int64_t>(members.size());
    FilesThrottle progress(ctx);
    ctx.ReportFiles(progress::kPhaseStore, 0, count);
    std::mutex mu;
    std::vector<std::string> written;
    std::atomic<int64_t> done{0}, bytes{0};
    // A libzip handle serves one thread at a time: calls borrow one and give
    // it back, so there are never more handles than workers.
    std::vector<ZipPtr> idle;
    auto borrow = [&]() -> Result<ZipPtr> {
      {
        std::lock_guard lock(mu);
        if (!idle.empty()) {
          ZipPtr z = std::move(idle.back());
          idle.pop_back();
          return z;
        }
      }
      return openZip(archive_path);
    };
    auto ingestOne = [&](size_t i) -> Status {
      const Member& m = members[i];
      bool wrote = false;
      ZipPtr z;
      auto ingest = [&]() -> Result<std::string> {
        if (auto st = ctx.Check(); !st) return Fail(st.error());
        if (raw) {
          auto reader = detail::OpenRawMember(fd.fd, (*raw)[m.index], static_cast<uint64_t>(archive_size));
          if (!reader) return Fail(reader.error());
          return ingestMember(ctx, store, *reader, m, wrote);
        }
        auto opened = borrow();
        if (!opened) return Fail(opened.error());
        z = std::move(*opened);
        auto reader = libzipReader(z.get(), m);
        if (!reader) return Fail(reader.error());
        return ingestMember(ctx, store, *reader, m, wrote);
      };
      Result<std::string> key = ingest();
      std::lock_guard lock(mu);
      if (z) idle.push_back(std::move(z));
      if (!key) return Fail(Error::Wrap(fmt::format("write {} to cache store", m.name), key.error()));
      if (wrote) written.push_back(*key);
      files[m.norm] = *key;
      bytes += m.size;
      progress.Report(++done, count);
      return {};
    };
    auto ingested = ParallelFor(ctx, members.size(), workerCount(options.workers, members.size()), ingestOne);
    idle.clear();
    if (!ingested) {
      for (const auto& key : written) (void)store.Delete(key);
      return Fail(ingested.error());
    }
    ctx.ReportFiles(progress::kPhaseStore, count, count);
    total = bytes.load();
    if (auto st = ensureArchiveStored(store, archive_path, archive_key); !st) {
      for (const auto& key : written) (void)store.Delete(key);
      return Fail(st.error());
    }
  } else if (auto st = ensureArchiveStored(store, archive_path, archive_key); !st) {
    return Fail(st.error());
  }
  if (!files.empty()) {
    total += store.PayloadSize(archive_key, archive_size);
    if (auto st = SaveZipMemberIndex(store.Path(), archive_key, files, total); !st && options.verbose) {
      log::Debug(fmt::format("save zip member index: {}\n", st.error().Message()));
    }
  }
  SaveManifestHashAlias(store.Path(), hash_algo, hash_value, archive_key);
  return files;
}

Result<MemberMap> IngestZipFromStore(const Context& ctx, const store::Store& store, std::string_view archive_key,
                                     std::string_view hash_algo, std::string_view hash_value,
                                     const IngestOptions& options) {
  auto path = store.ObjectPath(archive_key);
  if (!path) return FailWrap("open zip from store", path.error());
  std::error_code ec;
  if (!fs::is_regular_file(*path, ec)) {
    return FailWrap("open zip from store", Error("no such object " + std::string(archive_key), ErrorKind::NotExist));
  }
  return IngestZipFile(ctx, store, *path, archive_key, hash_algo, hash_value, options);
}

}  // namespace zarn::archmember
