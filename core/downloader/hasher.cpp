// The trailing hasher: a thread that reads a file back behind its writers and
// feeds SHA-256 and the manifest's digest, so hashing overlaps the transfer.

#include <cerrno>
#include <cstdio>
#include <vector>

#include "core/downloader/internal.hpp"

namespace zarn::downloader::detail {

namespace {
constexpr size_t kReadChunk = 1 << 20;
constexpr auto kIdleWait = std::chrono::milliseconds(50);
}  // namespace

FileHasher::FileHasher(fs::path path, std::optional<HashAlgo> second)
    : path_(std::move(path)), second_(second) {}

FileHasher::~FileHasher() { Abort(); }

Status FileHasher::Start(int64_t ready, std::vector<Lane> lanes) {
  ready_ = ready;
  lanes_ = std::move(lanes);
  written_ = std::make_unique<std::atomic<int64_t>[]>(lanes_.size());
  for (size_t i = 0; i < lanes_.size(); ++i) written_[i] = 0;
  thread_ = std::thread([this] { run(); });
  return {};
}

void FileHasher::Advance(size_t lane, int64_t bytes) {
  written_[lane].fetch_add(bytes, std::memory_order_release);
  cv_.notify_one();
}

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
  std::FILE* f = std::fopen(path_.c_str(), "rb");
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
