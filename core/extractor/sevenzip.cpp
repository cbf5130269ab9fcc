// 7-Zip runs: the extraction command line, the listing that vets an
// archive's entries before anything is written, and the check of the
// written tree afterwards.

#include <fmt/format.h>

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

}  // namespace

std::string Extractor::sevenZipProgram() const {
  if (!seven_zip_.empty()) return seven_zip_.string();
#ifdef _WIN32
  return std::string(kDefaultSevenZip);
#else
  for (auto name : {"7zz", "7z", "7za"}) {
    if (auto p = platform::FindExecutable(name)) return p->string();
  }
  return "7zz";
#endif
}

Status Extractor::run7z(const fs::path& archive, const fs::path& out, RunOptions opt) const {
  if (auto st = vet(archive); !st) return st;
  platform::ProcessSpec ps;
  ps.argv = {sevenZipProgram()};
  if (workers_ > 1) ps.argv.push_back(fmt::format("-mmt={}", workers_));
  std::shared_ptr<ProgressParser> parser;
  if (ctx_.Reporting()) {
    ps.argv.push_back("-bso0");
    ps.argv.push_back("-bsp1");
    Context ctx = ctx_;
    parser = std::make_shared<ProgressParser>(opt.stage, opt.stages, [ctx](double p) { ctx.ReportExtract(p); });
    ps.on_output = [parser](std::string_view chunk) { parser->Feed(chunk); };
  }
  // "--" ends the switches: an archive named "-x.zip" is never read as one.
  for (auto a : {"x", "-y"}) ps.argv.push_back(a);
  ps.argv.push_back("-o" + out.string());
  ps.argv.push_back("--");
  ps.argv.push_back(archive.string());
  ps.separate_stderr = true;
  auto r = platform::RunProcess(ps, ctx_);
  if (!r) return FailWrap("7z extract failed", r.error());
  if (auto err = r->Err()) {
    return Fail(Error::WrapText(fmt::format("7z extract failed: {}\nStdout: {}\nStderr: {}", err->Message(), r->output,
                                            r->error_output),
                                *err));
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

Status Extractor::vet(const fs::path& archive) const {
  platform::ProcessSpec ps;
  ps.argv = {sevenZipProgram(), "l", "-slt", "--", archive.string()};
  ps.separate_stderr = true;
  auto r = platform::RunProcess(ps, ctx_);
  if (!r) return FailWrap("7z list failed", r.error());
  // A listing failure is left to the extraction itself to report.
  if (!r->Ok()) return {};
  for (const auto& e : parseListing(r->output)) {
    if (!e.symlink.empty() || !e.hardlink.empty() || specialMode(e.mode) || specialMode(e.attributes)) {
      return Fail(unsafeEntry(e.path, "links and special files are not allowed"));
    }
    auto rel = safepath::ValidateManifestRelPath(archmember::NormalizeMember(e.path));
    if (!rel) return Fail(Error::WrapText(fmt::format("archive entry {:?}: {}", e.path, rel.error().Message()),
                                          rel.error(), ErrorKind::UnsafePath));
  }
  return {};
}

// Anything 7-Zip wrote that is not a plain file or folder is removed and
// fails the extraction: a link could later carry a write out of the tree.
Status CheckExtractedTree(const fs::path& root) {
  std::error_code ec;
  std::optional<Error> bad;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
  if (ec) return {};
  for (; it != end; it.increment(ec)) {
    if (ec) return Fail(Error::FromErrno("walk " + root.string(), ec.value()));
    auto st = it->symlink_status(ec);
    if (ec) continue;
    if (fs::is_regular_file(st) || fs::is_directory(st)) continue;
    auto rel = fs::relative(it->path(), root, ec).generic_string();
    if (!bad) bad = unsafeEntry(rel, "links and special files are not allowed");
    (void)platform::RemoveFile(it->path());
  }
  if (bad) return Fail(*bad);
  return {};
}

}  // namespace zarn::extractor
