// 7-Zip runs: the extraction command line, the listing that vets an
// archive's entries before anything is written, the watch on how much a run
// writes, and the check of the written tree afterwards.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <stop_token>
#include <thread>

#include "core/archmember/archmember.hpp"
#include "core/base/strings.hpp"
#include "core/extractor/extractor.hpp"
#include "core/platform/platform.hpp"
#include "core/safepath/safepath.hpp"

namespace zarn::extractor {

namespace {

#ifdef _WIN32
constexpr std::string_view kDefaultSevenZip = "7z.exe";
#endif

Error unsafeEntry(std::string_view name, std::string_view why) {
  return Error(fmt::format("archive entry {:?}: {}", std::string(name), why), ErrorKind::UnsafePath);
}

// Bytes of the regular files under root; links are not followed and
// entries that vanish meanwhile count as nothing.
int64_t treeBytes(const fs::path& root) {
  int64_t total = 0;
  std::vector<fs::path> dirs{root};
  while (!dirs.empty()) {
    fs::path dir = std::move(dirs.back());
    dirs.pop_back();
    auto listed = platform::ListDirWithIds(dir);
    if (!listed) continue;
    for (const auto& e : *listed) {
      if (e.Type == fs::file_type::regular) total += e.Size;
      if (e.Type == fs::file_type::directory) dirs.push_back(dir / platform::PathFromUtf8(e.Name));
    }
  }
  return total;
}

// Watches a folder while 7-Zip writes into it and stops the run (through
// the stop token given to the process) once it has grown past the limit.
// The walk's own cost sets the pace, so a large tree is not walked
// back to back.
class GrowthWatch {
 public:
  GrowthWatch(fs::path root, int64_t limit) : root_(std::move(root)), limit_(limit), base_(treeBytes(root_)) {
    thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
  }
  ~GrowthWatch() { Finish(); }
  GrowthWatch(const GrowthWatch&) = delete;
  GrowthWatch& operator=(const GrowthWatch&) = delete;

  std::stop_token KillToken() const { return kill_.get_token(); }

  // Stops watching and measures once more (the run may have ended between
  // two looks); the bytes written when they exceed the limit.
  std::optional<int64_t> Finish() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
      if (over_ < 0) {
        int64_t grown = treeBytes(root_) - base_;
        if (grown > limit_) over_ = grown;
      }
    }
    return over_ >= 0 ? std::optional<int64_t>(over_.load()) : std::nullopt;
  }

 private:
  void loop(std::stop_token stop) {
    using namespace std::chrono;
    milliseconds wait{20};
    std::mutex mu;
    std::condition_variable_any cv;
    for (;;) {
      {
        std::unique_lock lock(mu);
        if (cv.wait_for(lock, stop, wait, [] { return false; }) || stop.stop_requested()) return;
      }
      auto t0 = steady_clock::now();
      int64_t grown = treeBytes(root_) - base_;
      if (grown > limit_) {
        over_ = grown;
        kill_.request_stop();
        return;
      }
      wait =
          std::clamp(duration_cast<milliseconds>(4 * (steady_clock::now() - t0)), milliseconds(20), milliseconds(500));
    }
  }

  fs::path root_;
  int64_t limit_;
  int64_t base_;
  std::stop_source kill_;
  std::atomic<int64_t> over_{-1};
  std::jthread thread_;
};

}  // namespace

std::optional<int64_t> Extractor::expansionLimit(int64_t archive_size) const {
  if (max_ratio_ <= 0) return std::nullopt;
  double limit = max_ratio_ * static_cast<double>(archive_size) + static_cast<double>(expansion_floor_);
  if (limit >= static_cast<double>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(std::max(limit, 0.0));
}

namespace {

// 7-Zip says that the disk is full only in its output, in the system's
// words; the error gets the kind so that callers need not read the text.
ErrorKind sevenZipFailureKind(const platform::ProcessResult& r) {
  for (std::string_view says :
       {"No space left on device", "File too large", "Disk quota exceeded", "There is not enough space on the disk"}) {
    if (r.output.find(says) != std::string::npos || r.error_output.find(says) != std::string::npos) {
      return ErrorKind::DiskFull;
    }
  }
  return ErrorKind::Generic;
}

}  // namespace

Error Extractor::expansionError(std::string_view how, int64_t bytes, int64_t limit, int64_t archive_size) const {
  return Error(fmt::format("archive {} {} bytes from {} bytes, more than {:g} times its size; refusing a possible "
                           "archive bomb (setting zip_max_expansion_ratio)",
                           how, bytes, archive_size, max_ratio_))
      .WithDetail(std::make_shared<ExpansionRefused>(limit));
}

void Extractor::Set7zPath(fs::path path) {
  std::lock_guard g(selection_mu_);
  seven_zip_ = std::move(path);
  use7z_ = true;
}

fs::path Extractor::SevenZipPath() const {
  std::lock_guard g(selection_mu_);
  return seven_zip_;
}

bool Extractor::Use7z() const {
  std::lock_guard g(selection_mu_);
  return use7z_;
}

Extractor::Selection Extractor::selection() const {
  fs::path selected;
  Selection sel;
  {
    std::lock_guard g(selection_mu_);
    sel.use = use7z_;
    selected = seven_zip_;
  }
  sel.program = sevenZipProgram(selected);  // the search path is read outside the lock
  return sel;
}

std::string Extractor::sevenZipProgram(const fs::path& selected) const {
  if (!selected.empty()) return selected.string();
#ifdef _WIN32
  return std::string(kDefaultSevenZip);
#else
  for (auto name : {"7zz", "7z", "7za"}) {
    if (auto p = platform::FindExecutable(name)) return p->string();
  }
  return "7zz";
#endif
}

Status Extractor::run7z(const Context& ctx, const fs::path& archive, const fs::path& out, RunOptions opt) const {
  auto declared = vet(ctx, opt.program, archive);
  if (!declared) return Fail(declared.error());
  const auto limit = expansionLimit(opt.archive_size);
  if (limit && *declared > *limit) return Fail(expansionError("lists", *declared, *limit, opt.archive_size));
  platform::ProcessSpec ps;
  ps.argv = {opt.program};
  if (workers_ > 1) ps.argv.push_back(fmt::format("-mmt={}", workers_));
  std::shared_ptr<ProgressParser> parser;
  if (ctx.Reporting()) {
    ps.argv.push_back("-bso0");
    ps.argv.push_back("-bsp1");
    parser = std::make_shared<ProgressParser>(opt.stage, opt.stages, [ctx](double p) { ctx.ReportExtract(p); });
    ps.on_output = [parser](std::string_view chunk) { parser->Feed(chunk); };
  }
  // "--" ends the switches: an archive named "-x.zip" is never read as one.
  for (auto a : {"x", "-y"}) ps.argv.push_back(a);
  ps.argv.push_back("-o" + out.string());
  ps.argv.push_back("--");
  ps.argv.push_back(archive.string());
  ps.separate_stderr = true;
  // A listing can understate (gzip keeps the size modulo 4 GiB, a forged
  // header says anything): the bytes on disk decide.
  std::optional<GrowthWatch> watch;
  if (limit) watch.emplace(out, *limit);
  auto r = platform::RunProcess(ps, watch ? ctx.WithStop(watch->KillToken()) : ctx);
  std::optional<int64_t> over = watch ? watch->Finish() : std::nullopt;
  // Whatever the outcome, nothing but files and folders stays behind.
  if (auto st = CheckExtractedTree(out); !st) return st;
  if (over) return Fail(expansionError("expanded to", *over, *limit, opt.archive_size));
  if (!r) return FailWrap("7z extract failed", r.error());
  if (auto err = r->Err()) {
    return Fail(Error::WrapText(
        fmt::format("7z extract failed: {}\nStdout: {}\nStderr: {}", err->Message(), r->output, r->error_output),
        *err, sevenZipFailureKind(*r)));
  }
  // 7-Zip may end a short run without printing 100%: close the stage here so
  // overall progress always reaches the stage's end.
  if (parser) parser->Feed("\n100%\n");
  return {};
}

namespace {

struct Entry {
  std::string path;
  std::string symlink, hardlink, mode, attributes;
  int64_t size = 0;
};

std::vector<Entry> parseListing(std::string_view text) {
  std::vector<Entry> out;
  bool started = false;
  Entry* cur = nullptr;
  for (auto line : Split(text, '\n')) {
    std::string_view l = line;
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (!started) {
      started = l.starts_with("----------");
      continue;
    }
    auto eq = l.find(" = ");
    std::string_view key = eq == std::string_view::npos ? TrimView(l) : l.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : l.substr(eq + 3);
    if (eq == std::string_view::npos && l.ends_with(" =")) {
      key = l.substr(0, l.size() - 2);
    }
    if (key == "Path") {
      out.push_back({std::string(value)});
      cur = &out.back();
    } else if (cur) {
      if (key == "Symbolic Link") cur->symlink = TrimView(value);
      if (key == "Hard Link") cur->hardlink = TrimView(value);
      if (key == "Mode") cur->mode = TrimView(value);
      if (key == "Attributes") cur->attributes = TrimView(value);
      if (key == "Size") {
        auto v = TrimView(value);
        std::from_chars(v.data(), v.data() + v.size(), cur->size);
      }
    }
  }
  return out;
}

bool specialMode(std::string_view text) {
  auto t = TrimView(text);
  auto sp = t.find_last_of(' ');
  auto last = sp == std::string_view::npos ? t : t.substr(sp + 1);
  if (last.size() != 10) return false;
  char c = last[0];
  return c == 'l' || c == 'c' || c == 'b' || c == 'p' || c == 's';
}

}  // namespace

Result<int64_t> Extractor::vet(const Context& ctx, const std::string& program, const fs::path& archive) const {
  platform::ProcessSpec ps;
  ps.argv = {program, "l", "-slt", "--", archive.string()};
  ps.separate_stderr = true;
  auto r = platform::RunProcess(ps, ctx);
  if (!r) return FailWrap("7z list failed", r.error());
  // What cannot be listed cannot be vetted, so it is not extracted either.
  if (auto err = r->Err()) {
    return Fail(Error::WrapText(
        fmt::format("7z list failed: {}\nStdout: {}\nStderr: {}", err->Message(), r->output, r->error_output), *err));
  }
  return VetListing(r->output);
}

Result<int64_t> VetListing(std::string_view listing) {
  int64_t declared = 0;
  for (const auto& e : parseListing(listing)) {
    // Forged sizes must not wrap the sum round to something small.
    int64_t size = std::max<int64_t>(e.size, 0);
    declared =
        size > std::numeric_limits<int64_t>::max() - declared ? std::numeric_limits<int64_t>::max() : declared + size;
    if (!e.symlink.empty() || !e.hardlink.empty() || specialMode(e.mode) || specialMode(e.attributes)) {
      return Fail(unsafeEntry(e.path, "links and special files are not allowed"));
    }
    auto rel = safepath::ValidateManifestRelPath(archmember::NormalizeMember(e.path));
    if (!rel)
      return Fail(Error::WrapText(fmt::format("archive entry {:?}: {}", e.path, rel.error().Message()), rel.error(),
                                  ErrorKind::UnsafePath));
  }
  return declared;
}

// Anything 7-Zip wrote that is not a plain file or folder is removed and
// fails the extraction: a link could later carry a write out of the tree.
Status CheckExtractedTree(const fs::path& root) {
  std::error_code ec;
  std::optional<Error> bad;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
  if (ec == std::errc::no_such_file_or_directory) return {};
  if (ec) return Fail(Error::FromErrno("walk " + root.string(), ec.value()));
  for (; it != end; it.increment(ec)) {
    if (ec) return Fail(Error::FromErrno("walk " + root.string(), ec.value()));
    auto st = it->symlink_status(ec);
    if (ec) continue;
    if (fs::is_regular_file(st) || fs::is_directory(st)) continue;
    // Lexical: resolving the path would follow the very link being named.
    auto rel = it->path().lexically_relative(root).generic_string();
    if (!bad) bad = unsafeEntry(rel, "links and special files are not allowed");
    (void)platform::RemoveFile(it->path());
  }
  if (bad) return Fail(*bad);
  return {};
}

}  // namespace zarn::extractor
