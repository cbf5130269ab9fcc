// zarn extract ARCHIVE DEST: unpacks an archive the way an install does. The
// files go into the store (a zip member by member, anything else through
// 7-Zip, MSI through the administrative extraction) and are then linked into
// DEST, with --extract-dir and --extract-to placing them as a manifest would.
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>

#include "cli/cli.hpp"
#include "cli/terminal.hpp"
#include "core/archmember/archmember.hpp"
#include "core/base/json.hpp"
#include "core/base/log.hpp"
#include "core/base/strings.hpp"
#include "core/config/config.hpp"
#include "core/engine/internal/install/layout.hpp"
#include "core/extractor/extractor.hpp"
#include "core/manifest/manifest.hpp"
#include "core/store/store.hpp"

namespace zarn::cli {
namespace {

namespace fs = std::filesystem;

struct ExtractArgs {
  std::string archive;
  std::string dest;
  std::string name;
  std::string extract_dir;
  std::string extract_to;
};

// One bar at a time, fed from whichever worker reports; nothing without a
// terminal.
class Bars {
 public:
  explicit Bars(progress::BarFactory factory) : factory_(std::move(factory)) {}
  void Show(const char* description, int64_t done, int64_t total) {
    if (!factory_) return;
    std::lock_guard lock(mu_);
    if (!bar_ || description != description_) {
      if (bar_) bar_->Finish();
      bar_ = factory_(description, total);
      description_ = description;
    }
    bar_->Set(done);
  }
  void Done() {
    std::lock_guard lock(mu_);
    if (bar_) bar_->Finish();
    bar_.reset();
  }
  const progress::BarFactory& Factory() const { return factory_; }

 private:
  progress::BarFactory factory_;
  std::mutex mu_;
  std::unique_ptr<progress::Bar> bar_;
  std::string description_;
};

Result<archmember::MemberMap> ingestZip(const fs::path& root, const store::Store& st, const fs::path& archive,
                                        Bars& bars) {
  auto reader = store::FileReader(archive);
  if (!reader) return Fail(reader.error());
  auto key = st.Write(*reader);
  if (!key) return FailWrap("store archive", key.error());
  archmember::IngestOptions opt;
  auto ratio = config::ReadConfigZipMaxExpansionRatio(root);
  if (!ratio) return Fail(ratio.error());
  opt.max_expansion_ratio = *ratio;
  auto handler = std::make_shared<ProgressHandler>();
  handler->Files = [&bars](int64_t done, int64_t total) { bars.Show("processing files", done, total); };
  auto ctx = Context::Background().WithProgress(handler);
  auto members = archmember::IngestZipFromStore(ctx, st, *key, "", "", opt);
  bars.Done();
  return members;
}

Result<archmember::MemberMap> extractOther(const fs::path& root, const store::Store& st, const fs::path& archive,
                                           Bars& bars) {
  extractor::Extractor ex(st);
  auto ratio = config::ReadConfigZipMaxExpansionRatio(root);
  if (!ratio) return Fail(ratio.error());
  ex.SetExpansionLimit(*ratio);
  ex.SetBars(bars.Factory());
  auto handler = std::make_shared<ProgressHandler>();
  handler->Extract = [&bars](double percent) { bars.Show("extracting", static_cast<int64_t>(percent), 100); };
  ex.SetContext(Context::Background().WithProgress(handler));
  auto kind = extractor::DetectType(archive);
  if (!kind) return FailWrap("detect archive type", kind.error());
  Result<extractor::Extracted> got = *kind == "msi"   ? ex.ExtractMSI(archive)
                                     : *kind == "exe" ? ex.ExtractEXE(archive)
                                                      : ex.ExtractFile(archive, *kind);
  bars.Done();
  if (!got) return Fail(got.error());
  return std::move(got->Files);
}

int runExtract(const Globals& g, const ExtractArgs& args) {
  // The extractor's timing lines are for --verbose; a failure stays one line.
  if (!g.verbose) {
    log::SetSink([](log::Level level, std::string_view line) {
      if (level == log::Level::Info || level == log::Level::Debug) return;
      std::string text(line);
      if (!text.ends_with('\n')) text += '\n';
      std::fwrite(text.data(), 1, text.size(), stderr);
    });
  }
  auto root = RootDir();
  if (!root) {
    PrintError(root.error());
    return 1;
  }
  fs::path archive = args.archive;
  std::error_code ec;
  if (!fs::is_regular_file(archive, ec)) {
    PrintError(Error("archive not found: " + archive.string(), ErrorKind::NotExist));
    return 1;
  }
  auto st = store::NewStore(*root / "store");
  if (!st) {
    PrintError(Error::Wrap("failed to initialize cache store", st.error()));
    return 1;
  }
  // Holds cleanup off until the new objects are linked into DEST.
  auto lease = st->AcquireInstallLease();
  if (!lease) {
    PrintError(lease.error());
    return 1;
  }
  std::string name = args.name.empty() ? archive.filename().string() : args.name;
  Bars bars(StderrBars());
  auto members = manifest::ShouldNativeZipIngest(name, "") ? ingestZip(*root, *st, archive, bars)
                                                           : extractOther(*root, *st, archive, bars);
  if (!members) {
    PrintError(members.error());
    return 1;
  }
  fs::path dest = fs::absolute(args.dest, ec);
  auto linked = install::LinkExtractedFiles(*st, dest, args.extract_to, args.extract_dir, *members);
  if (!linked) {
    PrintError(linked.error());
    return 1;
  }
  if (g.json) {
    std::cout << DumpJson(Json{{"dest", dest.string()}, {"files", *linked}}) << '\n';
  } else {
    std::cout << "Extracted " << *linked << (*linked == 1 ? " file" : " files") << " to " << dest.string() << '\n';
  }
  return 0;
}

}  // namespace

void RegisterExtractCommands(CLI::App& app, Globals& g) {
  auto args = std::make_shared<ExtractArgs>();
  auto* cmd = app.add_subcommand("extract", "Unpack an archive through the store into a folder, as an install does");
  cmd->fallthrough();
  cmd->add_option("archive", args->archive, "Archive or installer (zip, 7z, tar.*, msi, exe)")->required();
  cmd->add_option("dest", args->dest, "Folder to fill")->required();
  cmd->add_option("--name", args->name, "File name that decides the kind (default: the archive's own)");
  cmd->add_option("--extract-dir", args->extract_dir, "Take only this folder of the archive");
  cmd->add_option("--extract-to", args->extract_to, "Place the files in this subfolder of DEST");
  cmd->callback([&g, args] { g.run = [&g, args] { return runExtract(g, *args); }; });
}

}  // namespace zarn::cli
