/*
 * Keeps files under the hash of their content, so equal bytes are stored once. New data goes to a
 * temporary file in the store folder while or after it is hashed, and is then published under its
 * key; Adopt instead links a file that already exists. Nearly every operation goes through
 * ObjectPath, which checks the key and turns it into a path. The object files themselves are the
 * record of what is stored, so two writers of the same bytes meet at one path and the loser
 * accepts the winner's object.
 */
#include "core/store/store.hpp"

#include "core/platform/platform.hpp"

#include <cerrno>
#include <cstdio>
#include <fmt/format.h>
#include <memory>
#include <system_error>
#include <vector>

#include "core/crypto/crypto.hpp"

namespace zarn::store {

namespace {

// Large enough that hashing, not call overhead, dominates a streamed write.
constexpr size_t kCopyChunk = 1 << 20;

Error wrapText(const std::string& text, const Error& cause) { return Error::WrapText(text + cause.Message(), cause); }

// Cuts the key to 80 characters so that a huge bad value does not flood the message; a key of the
// right length, 64, is shown whole.
Error invalidKey(std::string_view key) {
  return Error(fmt::format("invalid store key {:?}", std::string(key).substr(0, 80)), ErrorKind::InvalidArgument);
}

// Does not follow symbolic links, so a dangling link still counts as something occupying the path.
bool pathExists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// unique_ptr skips the deleter for a null pointer but shared_ptr does not, so FileReader must hand
// over only a file that did open.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

Result<FilePtr> openRead(const fs::path& path) {
  // Cleared first so that an older error is not reported for this open; EIO stands in when the
  // failure sets no errno.
  errno = 0;
  FilePtr f(platform::OpenFileStream(path, "rb"));
  if (!f) return Fail(Error::FromErrno("open " + path.string(), errno ? errno : EIO));
  return f;
}

// Reads a whole stream through `sink`, checking the context between chunks.
template <class Sink>
Status pump(const Reader& reader, const Context& ctx, Sink&& sink) {
  // One buffer serves the whole stream, so a sink must finish with its bytes before it returns.
  std::vector<std::byte> buf(kCopyChunk);
  for (;;) {
    if (auto st = ctx.Check(); !st) return st;
    auto n = reader(buf);
    if (!n) return Fail(n.error());
    // Only zero bytes mean the end; a short read just gives a smaller chunk.
    if (*n == 0) return {};
    if (*n > buf.size()) return Fail("reader returned more bytes than asked for");
    if (auto st = sink(std::span<const std::byte>(buf.data(), *n)); !st) return st;
  }
}

}  // namespace

// Holds a view and not a copy, so the bytes must outlive the reader. Copies of the reader share
// one position. Ten bytes read through a buffer of four come as 4, 4, 2 and then 0.
Reader BytesReader(std::string_view data) {
  auto pos = std::make_shared<size_t>(0);
  return [data, pos](std::span<std::byte> buf) -> Result<size_t> {
    size_t n = std::min(buf.size(), data.size() - *pos);
    std::memcpy(buf.data(), data.data() + *pos, n);
    *pos += n;
    return n;
  };
}

Result<Reader> FileReader(const fs::path& path) {
  auto f = openRead(path);
  if (!f) return Fail(f.error());
  // Copies of the reader share this handle and its position, and the file closes when the last
  // copy goes.
  std::shared_ptr<std::FILE> file(f->release(), FileCloser());
  return Reader([file, path](std::span<std::byte> buf) -> Result<size_t> {
    errno = 0;
    size_t n = std::fread(buf.data(), 1, buf.size(), file.get());
    // A read that fails after delivering some bytes returns those first; the error is reported by
    // a call that gets none.
    if (n == 0 && std::ferror(file.get())) return Fail(Error::FromErrno("read " + path.string(), errno ? errno : EIO));
    return n;
  });
}

// Accepts lower case only, so a hash from elsewhere must pass NormalizeKey first. Since no
// separator or dot gets through, a valid key cannot name a path outside the store.
bool ValidKey(std::string_view key) {
  if (key.size() != 64) return false;
  for (char c : key) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Changes ASCII capitals and nothing else, and does not validate: "AB-1" becomes "ab-1", which
// ValidKey still refuses.
std::string NormalizeKey(std::string_view hash) {
  std::string out(hash);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsReaderRetryRequired(const Error& err) { return err.As<ReaderRetryRequired>() != nullptr; }

// Gives an empty string for an error that carries no retry detail, so it can be called on any
// error.
std::string RetryKey(const Error& err) {
  const auto* d = err.As<ReaderRetryRequired>();
  return d ? d->key : std::string();
}

// Splits the index into its upper and lower 32 bits: volume 7 with index 0x100000002 gives
// "7:1:2".
std::string IdentityText(const platform::FileId& id) {
  return fmt::format("{}:{}:{}", id.volume, id.index >> 32, id.index & 0xffffffffULL);
}

Result<Store> NewStore(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail(wrapText("failed to create cache store directory: ", Error::FromErrno(dir.string(), ec.value())));
  return Store(dir);
}

// Makes the folders 00 to ff, one for each possible pair of leading key characters. Existing
// folders are no error, so a run that stopped part-way can be repeated.
Status Store::Prereqs() const {
  for (int i = 0; i < 256; ++i) {
    fs::path shard = root_ / fmt::format("{:02x}", i);
    std::error_code ec;
    fs::create_directories(shard, ec);
    if (ec) return Fail(Error::FromErrno("create " + shard.string(), ec.value()));
  }
  return {};
}

// A key starting "ab12" maps to <root>/ab/12..., two characters for the folder and 62 for the
// file. The range check must come first, because the code below takes two characters without
// looking.
Result<fs::path> Store::ObjectPath(std::string_view key) const {
  if (!ValidKey(key)) return Fail(invalidKey(key));
  // One path built from one text: this runs for every file an install links.
  fs::path::string_type p = root_.native();
  p += fs::path::preferred_separator;
  p.append(key.begin(), key.begin() + 2);  // keys are ASCII hexadecimal
  p += fs::path::preferred_separator;
  p.append(key.begin() + 2, key.end());
  return fs::path(std::move(p));
}

// An invalid key and any failure to look at the file both read as "not stored", so false does not
// prove that the object is missing.
bool Store::Has(std::string_view key) const {
  auto p = ObjectPath(key);
  if (!p) return false;
  std::error_code ec;
  (void)fs::status(*p, ec);
  return !ec;
}

// The key is known only after the last byte, so the data is hashed and written in the same pass to
// a temporary file, which gets its final name afterwards.
Result<std::string> Store::writeStream(const Reader& reader, const Context& ctx) const {
  auto tmp = platform::FileWriter::CreateTemp(root_, kTempPrefix);
  if (!tmp) return Fail(wrapText("failed to create temp file: ", tmp.error()));
  auto hasher = crypto::Hasher::Create();
  if (!hasher) return Fail(hasher.error());
  int64_t size = 0;
  auto copied = pump(reader, ctx, [&](std::span<const std::byte> chunk) -> Status {
    hasher->Update(chunk);
    size += static_cast<int64_t>(chunk.size());
    return tmp->Write(chunk);
  });
  if (!copied) return Fail(wrapText("failed to write data: ", copied.error()));
  // Strictly larger: an object of exactly kSyncThreshold bytes is closed without the durable
  // option. The same flag decides on SyncDir below, which has to follow Publish because the folder
  // holds the new name only then.
  const bool durable = size > kSyncThreshold;
  if (auto st = tmp->Close(durable ? platform::Durable::Yes : platform::Durable::No); !st) {
    return Fail(wrapText("failed to close temp file: ", st.error()));
  }
  std::string key = hasher->HexDigest();
  auto obj = ObjectPath(key);
  if (!obj) return Fail(obj.error());
  if (auto st = tmp->Publish(*obj); !st) {
    // Another writer may have stored the same bytes first.
    if (pathExists(*obj)) return key;
    return Fail(wrapText(fmt::format("failed to move object to {}: ", obj->string()), st.error()));
  }
  if (durable) {
    if (auto st = platform::SyncDir(obj->parent_path()); !st) return Fail(wrapText("failed to sync store folder: ", st.error()));
  }
  return key;
}

Result<std::string> Store::Write(const Reader& reader, const Context& ctx) const { return writeStream(reader, ctx); }

// Returns true only when this call stored the object, and false when it was already there. The key
// must be the hash of data; that is not checked here, so callers compute it from the same bytes.
Result<bool> Store::putHashed(std::string_view key, std::span<const std::byte> data) const {
  auto obj = ObjectPath(key);
  if (!obj) return Fail(obj.error());
  std::error_code ec;
  auto st = fs::symlink_status(*obj, ec);
  if (fs::exists(st)) return false;
  // A missing object is the normal case and goes on to the write; any other error stops here,
  // since it leaves open whether the object exists.
  if (ec && ec != std::errc::no_such_file_or_directory) return Fail(Error::FromErrno("stat " + obj->string(), ec.value()));
  auto tmp = platform::FileWriter::CreateTemp(root_, kTempPrefix);
  if (!tmp) return Fail(wrapText("failed to create temp file: ", tmp.error()));
  if (auto w = tmp->Write(data); !w) return Fail(wrapText("failed to write data: ", w.error()));
  if (auto c = tmp->Close(); !c) return Fail(wrapText("failed to close temp file: ", c.error()));
  if (auto r = tmp->Publish(*obj); !r) {
    // Another writer may have stored the same bytes first.
    if (pathExists(*obj)) return false;
    return Fail(wrapText(fmt::format("failed to move object to {}: ", obj->string()), r.error()));
  }
  return true;
}

// Takes one of three ways. A member up to kMemberBufferLimit is read into memory, hashed and
// stored if new. A larger one is streamed to disk, or, with skip_if_present, only hashed first to
// avoid writing bytes the store already has.
Result<std::string> Store::WriteMember(const Reader& reader, int64_t size, bool skip_if_present,
                                       const Context& ctx) const {
  if (size > kMemberBufferLimit) {
    if (!skip_if_present) return writeStream(reader, ctx);
    auto key = HashReader(reader, ctx);
    if (!key) return Fail(key.error());
    if (Has(*key)) return *key;
    // Hashing has used up the reader, so the data can no longer be written from it. The error
    // carries the key, which RetryKey returns, and the caller has to come back with a fresh
    // reader.
    return Fail(Error(std::string(kReaderRetryRequiredText)).WithDetail(std::make_shared<ReaderRetryRequired>(*key)));
  }
  // Has to come before the cast below, where -1 would turn into an enormous buffer size.
  if (size < 0) return Fail("read member: negative size", ErrorKind::InvalidArgument);
  std::vector<std::byte> buf(static_cast<size_t>(size));
  size_t filled = 0;
  // A reader may deliver less than asked: for ten bytes it may give 4 and then 6, each placed
  // after the last. A size of zero skips the loop and stores the empty object.
  while (filled < buf.size()) {
    if (auto st = ctx.Check(); !st) return Fail(wrapText("read member: ", st.error()));
    auto n = reader(std::span<std::byte>(buf).subspan(filled));
    if (!n) return Fail(wrapText("read member: ", n.error()));
    if (*n == 0) return Fail(fmt::format("read member: unexpected end of stream after {} of {} bytes", filled, size));
    filled += *n;
  }
  auto hasher = crypto::Hasher::Create();
  if (!hasher) return Fail(hasher.error());
  hasher->Update(buf);
  std::string key = hasher->HexDigest();
  // An object already present is never rewritten, whatever skip_if_present says.
  if (auto st = putHashed(key, buf); !st) return Fail(st.error());
  return key;
}

Result<std::string> Store::WriteBytes(std::span<const std::byte> data, bool* created) const {
  // Set before anything can fail, so the caller finds a defined value after an error too.
  if (created) *created = false;
  auto hasher = crypto::Hasher::Create();
  if (!hasher) return Fail(hasher.error());
  hasher->Update(data);
  std::string key = hasher->HexDigest();
  auto made = putHashed(key, data);
  if (!made) return Fail(made.error());
  if (created) *created = *made;
  return key;
}

// Reads the stream to its end without storing anything, so the same reader cannot be used for a
// write afterwards.
Result<std::string> Store::HashReader(const Reader& reader, const Context& ctx) {
  auto hasher = crypto::Hasher::Create();
  if (!hasher) return Fail(hasher.error());
  auto st = pump(reader, ctx, [&](std::span<const std::byte> chunk) -> Status {
    hasher->Update(chunk);
    return {};
  });
  if (!st) return Fail(wrapText("hash stream: ", st.error()));
  return hasher->HexDigest();
}

Result<std::string> Store::HashForPath(const fs::path& path) {
  auto reader = FileReader(path);
  if (!reader) return Fail(reader.error());
  auto hasher = crypto::Hasher::Create();
  if (!hasher) return Fail(hasher.error());
  // Takes no context from the caller, so a large file is hashed to the end.
  auto st = pump(*reader, Context::Background(), [&](std::span<const std::byte> chunk) -> Status {
    hasher->Update(chunk);
    return {};
  });
  if (!st) return Fail(st.error());
  return hasher->HexDigest();
}

// Tries a link and repairs one obstacle at a time before trying again. A target that ends up as a
// hard link shares its data with the object, so writing into it in place would change the stored
// object as well.
Status Store::Link(std::string_view key, const fs::path& target) const {
  auto obj = ObjectPath(key);
  if (!obj) return Fail(obj.error());
  // Installing links every file, so the common case (fresh target, folder
  // present) costs one system call; the object and the folder are looked at
  // only when the link says something is missing or in the way.
  auto linked = platform::HardLinkOrCopy(*obj, target);
  if (linked) return {};
  std::error_code ec;
  (void)fs::status(*obj, ec);
  // A "not found" from the link may mean the object or the target's folder. The object is ruled
  // out first, so that no folder is made for a key that is not stored.
  if (ec) return Fail(wrapText(fmt::format("source object not found: {}: ", key), Error::FromErrno(obj->string(), ec.value())));
  if (linked.error().Is(ErrorKind::NotExist) && target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) return Fail(wrapText("failed to create target directory: ", Error::FromErrno(target.parent_path().string(), ec.value())));
    linked = platform::HardLinkOrCopy(*obj, target);
  }
  // Also catches the result of the retry above. A failed removal needs no handling of its own, as
  // the next link then fails and the copy below is tried.
  if (!linked && linked.error().Is(ErrorKind::Exist)) {
    (void)platform::RemoveFile(target);
    linked = platform::HardLinkOrCopy(*obj, target);
  }
  if (linked) return {};
  // The platform copies only where links are refused; any other link failure
  // still gets one plain copy before giving up.
  auto copied = platform::CopyFile(*obj, target);
  if (copied) return {};
  return Fail(Error::WrapText(fmt::format("failed to create hardlink: {} (copy fallback: {})", linked.error().Message(),
                                          copied.error().Message()),
                              linked.error()));
}

// Brings an existing file into the store under its content hash and leaves the file where it is.
// When the object is already there, nothing is linked and the file stays separate from it.
Result<std::string> Store::Adopt(const fs::path& path) const {
  std::error_code ec;
  // Taken before hashing starts, so that a write during the hashing shows up as a later time.
  auto before = fs::last_write_time(path, ec);
  auto key = HashForPath(path);
  if (!key) return Fail(wrapText(fmt::format("hash {}: ", path.string()), key.error()));
  auto obj = ObjectPath(*key);
  if (!obj) return Fail(obj.error());
  auto st = fs::symlink_status(*obj, ec);
  if (fs::exists(st)) return *key;
  if (ec && ec != std::errc::no_such_file_or_directory) return Fail(Error::FromErrno("stat " + obj->string(), ec.value()));
  fs::create_directories(obj->parent_path(), ec);
  if (ec) return Fail(Error::FromErrno("create " + obj->parent_path().string(), ec.value()));
  auto linked = platform::HardLinkOrCopy(path, *obj);
  // If another writer has put the object there meanwhile, the failed link does not matter and that
  // object is used.
  if (!linked && !pathExists(*obj)) {
    auto copied = platform::CopyFile(path, *obj);
    if (!copied && !pathExists(*obj)) {
      return Fail(Error::WrapText(fmt::format("adopt link {}: {} (copy: {})", path.string(), linked.error().Message(),
                                              copied.error().Message()),
                                  linked.error()));
    }
  }
  // A file rewritten between hashing and linking would put wrong bytes under
  // the key; the modification time tells, and the object is taken back.
  // A copy is checked by its content instead.
  bool changed = false;
  if (linked && *linked == platform::LinkOutcome::Linked) {
    // A hard link and its source are one file with one modification time, so the time read through
    // the object is the source's. A time that cannot be read counts as changed.
    auto after = fs::last_write_time(*obj, ec);
    changed = ec || after != before;
  } else if (linked) {
    // A copy is a separate file whose time says nothing about the source, so it is hashed again;
    // one that cannot be read counts as changed.
    auto again = HashForPath(*obj);
    changed = !again || *again != *key;
  }
  // Removing the object takes away only the store's name for the data; the adopted file stays in
  // place.
  if (changed) {
    (void)platform::RemoveFile(*obj);
    return Fail(fmt::format("adopt {}: file changed while it was being hashed", path.string()));
  }
  return *key;
}

// Targets hard-linked to the object keep their data. No lock is taken here, so a cleanup must
// already hold the CleanupLock.
Status Store::Delete(std::string_view key) const {
  auto obj = ObjectPath(key);
  if (!obj) return Fail(obj.error());
  return platform::RemoveFile(*obj);
}

// Never reports an error: an invalid key or an unreadable object gives the fallback, while an
// empty object gives 0.
int64_t Store::PayloadSize(std::string_view key, int64_t fallback) const {
  auto obj = ObjectPath(key);
  if (!obj) return fallback;
  std::error_code ec;
  auto size = fs::file_size(*obj, ec);
  if (ec) return fallback;
  return static_cast<int64_t>(size);
}

}  // namespace zarn::store
