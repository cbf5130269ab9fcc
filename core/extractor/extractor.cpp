// Extraction into a folder and into the store.

#include "core/extractor/extractor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include "core/base/log.hpp"
#include "core/base/parallel.hpp"
#include "core/base/strings.hpp"
#include "core/humanize/humanize.hpp"
#include "core/platform/platform.hpp"
#include "core/safepath/safepath.hpp"

namespace zarn::extractor {

namespace {

using Clock = std::chrono::steady_clock;

fs::path systemTempDir() {
  std::error_code ec;
  auto p = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : p;
}

// Removes a path when the operation ends, whatever its outcome.
struct Cleanup {
  fs::path path;
  ~Cleanup() {
    if (!path.empty()) (void)platform::RemoveAll(path);
  }
};

std::string elapsed(Clock::time_point since) { return humanize::Duration(Clock::now() - since); }

Status makeDir(const fs::path& dir, std::string_view what) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return FailWrap(what, Error::FromErrno(dir.string(), ec.value()));
  return {};
}

Result<int64_t> fileSize(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) return Fail(Error::FromErrno("stat " + path.string(), ec.value()));
  return static_cast<int64_t>(size);
}

std::vector<fs::path> topEntries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

// A download's name as one safe file name of ours: its last element when that
// is a safe segment, else a generated name keeping a plain extension.
std::string safeFileName(std::string_view name) {
  auto cut = name.find_last_of("/\\");
  std::string base(cut == std::string_view::npos ? name : name.substr(cut + 1));
  if (safepath::IsSafeSegment(base) && !base.starts_with("-")) return base;
  return "archive-" + UniqueName() + StagingExtension(base);
}

// A lone compressed file (.gz, .xz, .bz2, no tar inside by name) unpacks to
// the name its header keeps, else to its own name without the suffix: the
// staged copy must carry the download's name, not one of ours.
bool singleCompressedFile(std::string_view name) {
  std::string n = ToLower(name);
  if (IsCompoundName(n)) return false;
  return n.ends_with(".gz") || n.ends_with(".xz") || n.ends_with(".bz2");
}

}  // namespace

Extractor::Extractor(store::Store store) : store_(std::move(store)), temp_dir_(systemTempDir()) {
  platform::ProcessSpec ps;
#ifdef _WIN32
  ps.argv = {sevenZipProgram({}), "help"};
#else
  // 7zz answers "help" with a usage error; "i" lists its formats and succeeds.
  ps.argv = {sevenZipProgram({}), "i"};
#endif
  auto r = platform::RunProcess(ps);
  use7z_ = r && r->Ok();
}

Result<fs::path> Extractor::workDir(std::string_view prefix) const {
  if (auto st = makeDir(temp_dir_, "create temp dir"); !st) return Fail(st.error());
  auto dir = platform::MakeTempDir(temp_dir_, prefix);
  if (!dir) return FailWrap("create temp dir", dir.error());
  return dir;
}

std::optional<fs::path> Extractor::findNestedTar(const fs::path& dir) const {
  std::error_code ec;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());  // a stable "first" across file systems
  for (const auto& f : files) {
    if (ToLower(f.filename().string()).ends_with(".tar") || IsTarByContent(f)) return f;
  }
  return std::nullopt;
}

Status Extractor::ExtractToDir(const Context& ctx, const fs::path& archive, const fs::path& dest,
                               std::string_view name_hint) {
  auto started = Clock::now();
  if (auto st = makeDir(dest, "create dest dir"); !st) return st;
  ctx.ReportExtract(0);
  const Selection sel = selection();
  if (!sel.use) return Fail("7z.exe not available");
  auto size = fileSize(archive);
  if (!size) return Fail(size.error());

  std::string hint = name_hint.empty() ? archive.filename().string() : std::string(name_hint);
  fs::path source = archive;
  Cleanup staged;
  std::string ext = StagingExtension(hint);
  if (!ext.empty() && ToLower(archive.extension().string()) != ToLower(ext) &&
      !ToLower(archive.filename().string()).ends_with(ToLower(ext))) {
    auto dir = workDir("stage-");
    if (!dir) return FailWrap("stage archive", dir.error());
    staged.path = *dir;
    source = *dir / (singleCompressedFile(hint) ? safeFileName(hint) : "stage-" + UniqueName() + ext);
    if (auto linked = platform::HardLinkOrCopy(archive, source); !linked) {
      return FailWrap("stage archive", linked.error());
    }
  }
  // What a refused bomb wrote is taken away again; what was there stays.
  const auto before = topEntries(dest);
  auto undo = [&](const Error& err) -> Status {
    if (err.As<ExpansionRefused>()) {
      for (const auto& p : topEntries(dest)) {
        if (!std::binary_search(before.begin(), before.end(), p)) (void)platform::RemoveAll(p);
      }
    }
    return Fail(err);
  };
  const bool compound = IsCompoundName(hint);
  if (auto st = run7z(ctx, source, dest, {sel.program, 1, compound ? 2 : 1, *size}); !st) return undo(st.error());
  if (auto tar = findNestedTar(dest)) {
    auto st = run7z(ctx, *tar, dest, {sel.program, 2, 2, *size});
    (void)platform::RemoveFile(*tar);
    if (!st) return undo(st.error());
  } else if (compound) {
    ctx.ReportExtract(100);
  }
  log::Info(fmt::format("  Extracted archive to install dir in {} (7z -mmt={})\n", elapsed(started), workers_));
  return {};
}

Result<Extracted> Extractor::extractToStore(const Context& ctx, const Selection& sel, const fs::path& archive,
                                            std::string_view kind) {
  if (!sel.use) return Fail("7z.exe not found in PATH");
  auto size = fileSize(archive);
  if (!size) return Fail(size.error());
  auto made = workDir("extract-");
  if (!made) return Fail(made.error());
  const fs::path work = *made;
  Cleanup cleanup{work};
  auto started = Clock::now();
  int stages = (kind == "gz" || kind == "bz2" || kind == "xz" || IsCompoundName(archive.filename().string())) ? 2 : 1;
  if (auto st = run7z(ctx, archive, work, {sel.program, 1, stages, *size}); !st) return Fail(st.error());
  log::Info(fmt::format("  Decompressed archive in {}\n", elapsed(started)));

  // The inner tar is only a step: it is unpacked and deleted, never stored.
  if (auto tar = findNestedTar(work)) {
    auto st = run7z(ctx, *tar, work, {sel.program, 2, 2, *size});
    (void)platform::RemoveFile(*tar);
    if (!st) return Fail(st.error());
  } else if (stages == 2) {
    ctx.ReportExtract(100);
  }
  auto ingest_started = Clock::now();
  auto files = ingestTree(ctx, work);
  if (!files) return Fail(files.error());
  log::Info(fmt::format("  Stored {} file(s) to cache in {} ({} workers)\n", files->size(), elapsed(ingest_started),
                        workers_));
  auto hash = store::Store::HashForPath(archive);
  if (!hash) return Fail(hash.error());
  return Extracted{*hash, std::move(*files)};
}

Result<std::string> Extractor::storeFile(const Context& ctx, const fs::path& path) const {
  auto reader = store::FileReader(path);
  if (!reader) return Fail(reader.error());
  return store_.Write(*reader, ctx);
}

Result<FileMap> Extractor::ingestTree(const Context& ctx, const fs::path& root) const {
  struct Job {
    fs::path abs;
    std::string rel;
  };
  std::vector<Job> jobs;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; it != end; it.increment(ec)) {
    if (ec) return Fail(Error::FromErrno("walk " + root.string(), ec.value()));
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    std::string slash = it->path().generic_string();
    if (slash.find("[DE]") != std::string::npos || slash.find("[FT]") != std::string::npos) continue;
    std::string rel = fs::relative(it->path(), root, ec).generic_string();
    auto valid = safepath::ValidateManifestRelPath(rel);
    if (!valid) {
      return Fail(Error::WrapText(fmt::format("extracted file {:?}: {}", rel, valid.error().Message()), valid.error(),
                                  ErrorKind::UnsafePath));
    }
    jobs.push_back({it->path(), platform::PathFromUtf8(*valid).make_preferred().string()});
  }
  FileMap files;
  if (jobs.empty()) return files;
  const int64_t total = static_cast<int64_t>(jobs.size());
  auto report = [&](int64_t done) { ctx.ReportFiles(progress::kPhaseStore, done, total); };
  report(0);
  std::mutex mu;
  int64_t done = 0;
  auto stored = ParallelFor(ctx, jobs.size(), workers_, [&](size_t i) -> Status {
    auto key = storeFile(ctx, jobs[i].abs);
    if (!key) return Fail(key.error());
    std::lock_guard lock(mu);
    files[jobs[i].rel] = *key;
    report(++done);
    return {};
  });
  if (!stored) return FailWrap("process extracted files", stored.error());
  report(total);
  return files;
}

Result<Extracted> Extractor::ExtractFile(const Context& ctx, const fs::path& archive, std::optional<std::string> kind) {
  std::string k;
  if (kind && !kind->empty()) {
    k = *kind;
  } else {
    auto detected = DetectType(archive);
    if (!detected) return FailWrap("detect archive type", detected.error());
    k = *detected;
  }
  return extractToStore(ctx, selection(), archive, k);
}

Result<Extracted> Extractor::ExtractReader(const Context& ctx, const store::Reader& reader,
                                           std::string_view file_name) {
  std::string data;
  std::vector<std::byte> buf(1 << 20);
  for (;;) {
    auto n = reader(buf);
    if (!n) return FailWrap("read archive", n.error());
    if (*n == 0) break;
    data.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  std::string kind;
  if (data.size() >= 4 && data[0] == 'P' && data[1] == 'K' && (data[2] == 3 || data[2] == 5)) {
    return Fail("ZIP extraction not implemented in extractor");
  }
  if (data.size() >= 6 && data.compare(0, 6, "7z\xBC\xAF\x27\x1C") == 0) kind = "7z";
  // The caller's name only ever becomes one file name, in a folder of ours.
  auto dir = workDir("reader-");
  if (!dir) return Fail(dir.error());
  Cleanup cleanup{*dir};
  fs::path file = *dir / platform::PathFromUtf8(safeFileName(file_name));
  if (auto st = platform::WriteNewFile(file, data, fs::perms(0644)); !st) {
    return FailWrap("write temp archive", st.error());
  }
  return extractToStore(ctx, selection(), file, kind);
}

Result<Extracted> Extractor::ExtractMSI(const Context& ctx, const fs::path& path) {
  const Selection sel = selection();
  if (!sel.use) {
    return Fail(UnsupportedFormatError("MSI",
                                       "MSI extraction requires 7z.exe in PATH.\nInstall 7z with: zarn install 7zip\n"
                                       "Or use ZIP format packages instead."));
  }
  return extractToStore(ctx, sel, path, "msi");
}

Result<Extracted> Extractor::ExtractEXE(const Context& ctx, const fs::path& path) {
  const Selection sel = selection();
  if (!sel.use) {
    auto data = platform::ReadFile(path);
    if (!data) return FailWrap("read exe", data.error());
    auto key = store_.Write(store::BytesReader(*data), ctx);
    if (!key) return FailWrap("write to CAS", key.error());
    return Extracted{*key, {{path.filename().string(), *key}}};
  }
  platform::ProcessSpec list;
  list.argv = {sel.program, "l", "--", path.string()};
  if (auto r = platform::RunProcess(list, ctx); r && r->Ok()) return extractToStore(ctx, sel, path, "exe");

  // Some self-extracting archives open only under an executable's name.
  auto made = workDir("extract-sfx-");
  if (!made) return Fail(made.error());
  const fs::path dir = *made;
  Cleanup cleanup_dir{dir};
  auto data = platform::ReadFile(path);
  if (!data) return FailWrap("read exe for extraction", data.error());
  auto copy_dir = workDir("sfx-");
  if (!copy_dir) return Fail(copy_dir.error());
  Cleanup cleanup_copy{*copy_dir};
  fs::path copy = *copy_dir / ("sfx-" + UniqueName() + ".exe");
  if (auto st = platform::WriteNewFile(copy, *data, fs::perms(0755)); !st) {
    return FailWrap("write temp exe", st.error());
  }
  auto started = Clock::now();
  if (auto st = run7z(ctx, copy, dir, {sel.program, 1, 1, static_cast<int64_t>(data->size())}); !st) {
    return Fail(Error::WrapText(fmt::format("7z extract SFX failed: {}", st.error().Message()), st.error()));
  }
  auto files = ingestTree(ctx, dir);
  if (!files) return Fail(files.error());
  log::Info(
      fmt::format("  Stored {} file(s) to cache in {} ({} workers)\n", files->size(), elapsed(started), workers_));
  auto hash = store::Store::HashForPath(path);
  if (!hash) return Fail(hash.error());
  return Extracted{*hash, std::move(*files)};
}

}  // namespace zarn::extractor
