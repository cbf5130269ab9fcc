// Hashing while downloading: inline for bytes that arrive in order, and a
// trailing thread that reads a file back behind writers that fill it out of
// order (the ranges of a parallel download).

#include <cerrno>
#include <cstdio>
#include <vector>

#include "core/downloader/internal.hpp"

namespace zarn::downloader::detail {

namespace {
constexpr size_t kReadChunk = 1 << 20;
// Advance notifies without taking the mutex, so its wake-up can fall between the hashing thread's
// check and its sleep. The timeout limits what such a miss costs to about 50 ms.
constexpr auto kIdleWait = std::chrono::milliseconds(50);
}  // namespace

StreamHasher::StreamHasher(std::optional<HashAlgo> second) : sha_(HashAlgo::Sha256) {
  if (second) second_.emplace(*second);
}

void StreamHasher::Update(std::span<const std::byte> data) {
  sha_.Update(data);
  if (second_) second_->Update(data);
}

Status StreamHasher::AddFilePrefix(const fs::path& path, int64_t length) {
  errno = 0;
  std::FILE* f = platform::OpenFileStream(path, "rb");
  // errno was cleared before the open, so a failure that does not set it is reported as EIO and
  // not as some older error.
  if (!f) return Fail(Error::FromErrno("open " + path.string(), errno ? errno : EIO));
  std::vector<std::byte> buf(kReadChunk);
  for (int64_t left = length; left > 0;) {
    // A length of 2.5 MiB is read as 1 MiB, 1 MiB and 0.5 MiB; bytes of the file past the length
    // are left alone.
    size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
    size_t got = std::fread(buf.data(), 1, want, f);
    // End of file and a read error both end up here. Earlier chunks are already in the digests by
    // then, so the hasher cannot be used for a fresh start.
    if (got != want) {
      std::fclose(f);
      return Fail("read " + path.string() + ": shorter than " + std::to_string(length) + " bytes");
    }
    Update(std::span<const std::byte>(buf.data(), got));
    left -= static_cast<int64_t>(got);
  }
  std::fclose(f);
  return {};
}

Digests StreamHasher::Finish() { return Digests{sha_.HexDigest(), second_ ? second_->HexDigest() : std::string()}; }

namespace {
constexpr size_t kBlock = 1 << 20;
// Blocks in flight between the writer and the hashing thread; a writer that
// gets this far ahead waits.
constexpr size_t kBlocks = 4;
}  // namespace

zarn::Result<std::unique_ptr<HashingWriter>> HashingWriter::Open(const fs::path& path, WriteMode mode, int64_t offset,
                                                                 std::optional<HashAlgo> second) {
  auto out = platform::FileWriter::Open(path, mode);
  if (!out) return Fail(out.error());
  // The writer goes on after the existing prefix, while the hashing thread reads bytes 0 to
  // offset-1 back from the same path.
  if (offset > 0) {
    if (auto s = out->Seek(offset); !s) return Fail(s.error());
  }
  return std::unique_ptr<HashingWriter>(new HashingWriter(std::move(*out), path, offset, second));
}

HashingWriter::HashingWriter(platform::FileWriter out, const fs::path& path, int64_t offset,
                             std::optional<HashAlgo> second)
    : out_(std::move(out)), hasher_(second) {
  // Three spare blocks and current_ make up the four of kBlocks. They circulate between current_,
  // queue_ and free_, which holds the buffers to about 4 MiB however large the file is.
  for (size_t i = 0; i + 1 < kBlocks; ++i) free_.emplace_back().reserve(kBlock);
  current_.reserve(kBlock);
  thread_ = std::thread([this, path, offset] { run(path, offset); });
}

// Covers a writer dropped without Finish. The thread leaves only when the queue is empty, so
// blocks already queued are still hashed before the join returns.
HashingWriter::~HashingWriter() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void HashingWriter::run(fs::path path, int64_t prefix) {
  if (prefix > 0) {
    // A failed prefix is recorded but the loop still runs: blocks must keep returning to free_, or
    // a writer waiting in flush would never wake. Finish reports the error.
    if (auto s = hasher_.AddFilePrefix(path, prefix); !s) {
      std::lock_guard lock(mu_);
      error_ = s.error();
    }
  }
  for (;;) {
    std::vector<std::byte> block;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stop_ || closed_ || !queue_.empty(); });
      if (queue_.empty()) return;  // closed (or stopped) with nothing left
      block = std::move(queue_.front());
      queue_.erase(queue_.begin());
    }
    // Hashed outside the lock so the writer can queue more meanwhile. No other thread touches
    // hasher_ until Finish has joined this one.
    hasher_.Update(block);
    // clear keeps the capacity, so the block goes back to free_ without a new allocation later.
    block.clear();
    {
      std::lock_guard lock(mu_);
      free_.push_back(std::move(block));
    }
    cv_.notify_all();
  }
}

Status HashingWriter::flush() {
  if (current_.empty()) return {};
  // The block is written before it is queued, so a block whose write failed is not hashed.
  if (auto s = out_.Write(current_); !s) return s;
  std::unique_lock lock(mu_);
  queue_.push_back(std::move(current_));
  cv_.notify_all();
  // With every spare block queued or being hashed, the writer waits here. Its own block is already
  // in the queue, so the hashing thread has one to hand back.
  cv_.wait(lock, [&] { return !free_.empty(); });
  current_ = std::move(free_.back());
  free_.pop_back();
  return {};
}

Status HashingWriter::Write(std::span<const std::byte> data) {
  while (!data.empty()) {
    // With 900,000 bytes gathered, a piece of 200,000 gives 148,576 to fill the 1,048,576-byte
    // block; after the flush the other 51,424 start the next one.
    size_t n = std::min(data.size(), kBlock - current_.size());
    current_.insert(current_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    data = data.subspan(n);
    if (current_.size() == kBlock) {
      if (auto s = flush(); !s) return s;
    }
  }
  return {};
}

// The file is closed and closed_ is set even when the flush fails, so the hashing thread can end.
// The flush error is returned ahead of the close error.
Status HashingWriter::Close() {
  auto flushed = flush();
  auto closed = out_.Close();
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  if (!flushed) return flushed;
  return closed;
}

zarn::Result<Digests> HashingWriter::Finish() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  // After the join this thread alone uses error_ and hasher_, so both are read without the lock.
  if (thread_.joinable()) thread_.join();
  if (error_) return Fail(*error_);
  return hasher_.Finish();
}

FileHasher::FileHasher(fs::path path, std::optional<HashAlgo> second) : path_(std::move(path)), second_(second) {}

FileHasher::~FileHasher() { Abort(); }

Status FileHasher::Start(int64_t ready, std::vector<Lane> lanes) {
  ready_ = ready;
  lanes_ = std::move(lanes);
  written_ = std::make_unique<std::atomic<int64_t>[]>(lanes_.size());
  for (size_t i = 0; i < lanes_.size(); ++i) written_[i] = 0;
  // Started last: run reads ready_, lanes_ and written_ without the mutex, so they must be in
  // place and keep their size from here on.
  thread_ = std::thread([this] { run(); });
  return {};
}

// Call this only after the bytes are in the file, because run may read them at once. The release
// pairs with the acquire in frontier.
void FileHasher::Advance(size_t lane, int64_t bytes) {
  written_[lane].fetch_add(bytes, std::memory_order_release);
  cv_.notify_one();
}

// The end of the gapless data. With ready_ 100 and lanes 100+50 and 150+50, counts of 50 and 20
// give 170, but 30 and 20 give 130, since the first lane still has a hole.
int64_t FileHasher::frontier() const {
  int64_t f = ready_;
  for (size_t i = 0; i < lanes_.size(); ++i) {
    if (lanes_[i].start != f) break;
    int64_t w = written_[i].load(std::memory_order_acquire);
    f = lanes_[i].start + w;
    if (lanes_[i].length < 0 || w < lanes_[i].length) break;
  }
  return f;
}

void FileHasher::run() {
  // Unbuffered, so nothing past the frontier (not yet written) is ever read
  // ahead into a buffer and taken for file content later.
  errno = 0;
  std::FILE* f = platform::OpenFileStream(path_, "rb");
  if (!f) {
    std::lock_guard lock(mu_);
    error_ = Error::FromErrno("hash " + path_.string(), errno ? errno : EIO);
    cv_.notify_all();
    return;
  }
  std::setvbuf(f, nullptr, _IONBF, 0);
  Digest sha(HashAlgo::Sha256);
  std::optional<Digest> other;
  if (second_) other.emplace(*second_);
  std::vector<std::byte> buf(kReadChunk);
  int64_t pos = 0;
  for (;;) {
    int64_t avail = frontier();
    // An end below the frontier caps the read, so bytes past it stay out of the digests.
    if (int64_t end = end_.load(); end >= 0) avail = std::min(avail, end);
    if (pos < avail) {
      size_t want = static_cast<size_t>(std::min<int64_t>(avail - pos, static_cast<int64_t>(buf.size())));
      size_t got = std::fread(buf.data(), 1, want, f);
      if (got != want) {
        std::lock_guard lock(mu_);
        error_ = Error("hash " + path_.string() + ": file shorter than the bytes written to it");
        break;
      }
      std::span<const std::byte> chunk(buf.data(), got);
      sha.Update(chunk);
      if (other) other->Update(chunk);
      pos += static_cast<int64_t>(got);
      continue;
    }
    std::unique_lock lock(mu_);
    if (aborted_) break;
    if (end_ >= 0 && pos >= end_) {
      result_ = Digests{sha.HexDigest(), other ? other->HexDigest() : std::string()};
      break;
    }
    // The end is set only once the writers are done, so a frontier that has not passed pos will
    // not move again. Failing here avoids waiting forever.
    if (end_ >= 0 && frontier() <= pos) {
      error_ = Error("hash " + path_.string() + ": writers finished before byte " + std::to_string(end_));
      break;
    }
    cv_.wait_for(lock, kIdleWait, [&] { return aborted_ || end_ >= 0 || frontier() > pos; });
  }
  std::fclose(f);
  cv_.notify_all();
}

zarn::Result<FileHasher::Digests> FileHasher::Finish(int64_t end) {
  {
    std::lock_guard lock(mu_);
    end_ = end;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (error_) return Fail(*error_);
  // Neither an error nor a result means that the thread was aborted or that Start was never
  // called.
  if (!result_) return Fail("hash " + path_.string() + ": stopped");
  return *result_;
}

void FileHasher::Abort() {
  {
    std::lock_guard lock(mu_);
    aborted_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace zarn::downloader::detail
