// Small shared pieces: range texts and plans, partial files and their
// sidecars, alias paths, partial-file locks, transfer progress.

#include <fmt/format.h>

#include <charconv>

#include "core/base/json.hpp"
#include "core/base/strings.hpp"
#include "core/downloader/internal.hpp"
#include "core/layout/layout.hpp"
#include "core/platform/platform.hpp"
#include "core/progress/event.hpp"

namespace zarn::downloader::detail {

namespace {

// The whole text must be one number: an empty text, trailing characters as in "12x", or a value
// too large for int64_t gives nothing, never a partly read number.
std::optional<int64_t> parseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<ContentRange> ParseContentRange(std::string_view value) {
  if (!value.starts_with("bytes ")) return std::nullopt;
  std::string_view rest = value.substr(value.find(' ') + 1);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view range = rest.substr(0, slash), total = rest.substr(slash + 1);
  auto dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto start = parseDecimal(range.substr(0, dash));
  auto end = parseDecimal(range.substr(dash + 1));
  if (!start || !end) return std::nullopt;
  ContentRange out{*start, *end, 0};
  if (total != "*") {
    auto t = parseDecimal(total);
    if (!t) return std::nullopt;
    out.total = *t;
  }
  return out;
}

// Splits the inclusive range into adjoining chunks of at least unit bytes, or returns an empty
// plan when it should stay whole. For 0 to 99 with 4 connections and unit 30, n is min(3, 4) = 3
// and each is 33, giving 0-32, 33-65 and 66-99.
std::vector<ByteRange> PlanChunks(int64_t start, int64_t end, int connections, int64_t unit) {
  if (connections <= 1 || end < start || unit <= 0) return {};
  int64_t length = end - start + 1;
  if (length < 2 * unit || length / unit <= 1) return {};
  int64_t n = std::min<int64_t>(length / unit, connections);
  int64_t each = length / n;
  std::vector<ByteRange> plan;
  for (int64_t i = 0; i < n; ++i) {
    int64_t s = start + i * each;
    // The last chunk runs to end and so takes the remainder of the division; otherwise the final
    // bytes would belong to no chunk.
    plan.push_back({s, i == n - 1 ? end : s + each - 1});
  }
  return plan;
}

// Below the threshold, or with fewer than two units of data, the answer is the worker count, at
// least 1. Otherwise one connection per whole unit, limited by workers, then held between 2 and
// kMaxConnections, so a large enough file gets two connections even with one worker.
int ParallelConnections(int workers, int64_t total, int64_t threshold, int64_t unit) {
  int64_t conns = std::max(workers, 1);
  if (total >= threshold && unit > 0 && total / unit > 1) {
    conns = std::min<int64_t>(total / unit, workers);
    conns = std::clamp<int64_t>(conns, 2, kMaxConnections);
  }
  return static_cast<int>(conns);
}

// The hash covers the redacted URL, so addresses that differ only in what redaction removes share
// one partial file. 32 hex digits keep 128 bits of the digest.
std::string PartialID(std::string_view url) {
  Digest d(HashAlgo::Sha256);
  std::string clean = net::RedactURL(url);
  d.Update(std::as_bytes(std::span(clean.data(), clean.size())));
  return d.HexDigest().substr(0, 32);
}

PartialFiles PartialFor(const fs::path& partial_dir, std::string_view url) {
  PartialFiles f;
  f.id = PartialID(url);
  f.part = partial_dir / (f.id + ".part");
  f.meta = partial_dir / (f.id + ".meta.json");
  return f;
}

// Gives nothing if the file can't be read or isn't a JSON object. Damage inside "ranges" still
// yields a record, with its chunks emptied.
std::optional<Sidecar> ReadSidecar(const fs::path& meta) {
  auto text = platform::ReadFile(meta);
  if (!text) return std::nullopt;
  auto json = ParseJson(*text);
  if (!json || !json->is_object()) return std::nullopt;
  Sidecar s;
  s.url = JsonString(*json, "url");
  s.source_url = JsonString(*json, "source_url");
  s.etag = JsonString(*json, "etag");
  s.last_modified = JsonString(*json, "last_modified");
  if (auto it = json->find("total_size"); it != json->end() && it->is_number_integer()) {
    s.total = std::max<int64_t>(0, it->get<int64_t>());
  }
  // A ranged record keeps its length apart from "total_size", so a reader
  // that does not know ranges never takes the full-length file for a
  // finished one.
  if (auto it = json->find("ranges"); it != json->end()) {
    // Set before the contents are checked, so a damaged ranges record still counts as ranged and
    // is not mistaken for a plain partial.
    s.ranged = true;
    if (!it->is_object()) return s;
    if (auto t = it->find("total"); t != it->end() && t->is_number_integer()) s.total = t->get<int64_t>();
    if (auto c = it->find("chunks"); c != it->end() && c->is_array()) {
      for (const auto& e : *c) {
        if (!e.is_array() || e.size() != 3 || !e[0].is_number_integer() || !e[1].is_number_integer() ||
            !e[2].is_number_integer()) {
          // One malformed entry discards the whole list, since the remaining chunks could no
          // longer cover the file without a gap.
          s.chunks.clear();
          break;
        }
        s.chunks.push_back({e[0].get<int64_t>(), e[1].get<int64_t>(), e[2].get<int64_t>()});
      }
    }
    // This total was not clamped like "total_size"; a zero or negative one fails here and clears
    // the chunks.
    if (!ValidChunks(s.chunks, s.total)) s.chunks.clear();
  }
  return s;
}

// Chunks must be in order and cover 0 to total - 1 without gap or overlap, each with done between
// 0 and its length. With total 100, {0, 49, 50} and {50, 99, 10} pass: next goes from 0 to 50 to
// 100.
bool ValidChunks(const std::vector<ChunkState>& chunks, int64_t total) {
  if (chunks.empty() || total <= 0) return false;
  int64_t next = 0;
  for (const auto& c : chunks) {
    if (c.start != next || c.end < c.start || c.done < 0 || c.done > c.end - c.start + 1) return false;
    next = c.end + 1;
  }
  return next == total;
}

// Both URLs are redacted before writing, so ReadSidecar returns the redacted form, not the one
// passed in.
Status SaveSidecar(const fs::path& meta, const Sidecar& s) {
  Json out = Json::object();
  out["url"] = net::RedactURL(s.url);
  SetIfNotEmpty(out, "source_url", net::RedactURL(s.source_url));
  if (s.ranged) {
    Json chunks = Json::array();
    for (const auto& c : s.chunks) chunks.push_back(Json::array({c.start, c.end, c.done}));
    out["ranges"] = Json{{"total", s.total}, {"chunks", std::move(chunks)}};
  } else {
    SetIfNotEmpty(out, "total_size", s.total);
  }
  SetIfNotEmpty(out, "etag", s.etag);
  SetIfNotEmpty(out, "last_modified", s.last_modified);
  std::string text = DumpJson(out) + "\n";
  // Replaced by rename, so readers see a whole sidecar, but not forced to
  // disk: a sidecar lost in a crash only costs a restart of that download,
  // while waiting for the disk costs every download tens of milliseconds.
  return platform::AtomicWriteFile(meta, text, fs::perms(0644), platform::Durable::No);
}

void RemovePartial(const PartialFiles& files) {
  (void)platform::RemoveFile(files.part);
  (void)platform::RemoveFile(files.meta);
}

// The attached detail is what IsPartialRemoved looks for; the NotExist kind alone would not set
// this case apart from other missing files.
Error PartialRemovedError(const fs::path& part) {
  return Error("partial file " + part.filename().string() + " was removed during the download", ErrorKind::NotExist)
      .WithDetail(std::make_shared<PartialRemoved>());
}

bool IsPartialRemoved(const Error& err) { return err.As<PartialRemoved>() != nullptr; }

// Returns 0 for a missing or unreadable file as well as an empty one, so callers can't tell these
// apart.
int64_t FileSize(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<int64_t>(size);
}

// A longer URL keeps 57 bytes plus three dots, so the result never exceeds 60.
std::string ShortURL(std::string_view url) {
  if (url.size() <= 60) return std::string(url);
  return std::string(url.substr(0, 57)) + "...";
}

// 999 gives "999ms", 1500 gives "1.5s" and 2000 gives "2s".
std::string DurationText(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  return fmt::format("{:g}s", static_cast<double>(ms) / 1000.0);
}

bool IsFTP(std::string_view url) {
  std::string head = ToLower(url.substr(0, 7));
  return head.starts_with("ftp://") || head.starts_with("ftps://");
}

bool IsFileURL(std::string_view url) { return ToLower(url.substr(0, 7)) == "file://"; }

// ---- Locks -------------------------------------------------------------------

std::mutex& PartialMutex(const PartialFiles& files) { return layout::PathMutex("partial download", files.part); }

// ---- TransferProgress
// -----------------------------------------------------------

TransferProgress::TransferProgress(const Context& ctx, std::string label, int64_t offset, int64_t total,
                                   std::string description)
    : ctx_(ctx), label_(std::move(label)), offset_(offset), total_(total), description_(std::move(description)) {
  // Without a reporter throttle_ stays null, which turns emit and the destructor's report into
  // no-ops.
  if (!ctx_.Reporting()) return;
  throttle_ = std::make_unique<progress::ThrottledProgress>(
      [this](int64_t done, int64_t all, std::string_view message) { ctx_.ReportBytes(label_, done, all, message); });
  emit();  // the transfer has started, even before its first bytes
}

// Flushes first so the closing status comes last. An unknown total counts as success; with offset
// 100, 50 written and total 200, the transfer is reported as failed.
TransferProgress::~TransferProgress() {
  if (!throttle_) return;
  throttle_->Flush();
  int64_t done = offset_ + written_;
  int64_t total = total_;
  bool complete = total <= 0 || done >= total;
  std::lock_guard lock(description_mu_);
  ctx_.ReportBytes(label_, done, total, description_, complete ? progress::kStatusSuccess : progress::kStatusFailed);
}

void TransferProgress::Add(int64_t n) {
  written_ += n;
  emit();
}

void TransferProgress::SetTotal(int64_t total) {
  total_ = total;
  emit();
}

// Clearing written_ keeps bytes from being counted twice: after 40 bytes from offset 0, a restart
// at 40 must show 40, not 80.
void TransferProgress::Restart(int64_t offset) {
  offset_ = offset;
  written_ = 0;
  emit();
}

void TransferProgress::SetDescription(std::string description) {
  {
    // The inner scope releases the lock before emit, which takes it again; holding it across that
    // call would deadlock on an ordinary mutex.
    std::lock_guard lock(description_mu_);
    description_ = std::move(description);
  }
  emit();
}

void TransferProgress::emit() {
  if (!throttle_) return;
  int64_t done = offset_ + written_;
  int64_t total = total_;
  std::string description;
  {
    // Copies the text so that Report runs without the lock held.
    std::lock_guard lock(description_mu_);
    description = description_;
  }
  throttle_->Report(done, total, description);
}

}  // namespace zarn::downloader::detail
