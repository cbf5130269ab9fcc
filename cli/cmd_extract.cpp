// zarn extract ARCHIVE DEST: unpacks an archive the way an install does. The
// files go into the store (a zip member by member, anything else through
// 7-Zip, MSI through the administrative extraction) and are then linked into
// DEST, with --extract-dir and --extract-to placing them as a manifest would.
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>

#include "cli/cli.hpp"
#include "cli/session.hpp"
#include "core/archmember/archmember.hpp"
#include "core/base/json.hpp"
#include "core/base/log.hpp"
#include "core/base/strings.hpp"
#include "core/config/config.hpp"
#include "core/engine/internal/install/layout.hpp"
#include "core/extractor/extractor.hpp"
#include "core/layout/layout.hpp"
#include "core/manifest/manifest.hpp"
#include "core/safepath/safepath.hpp"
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

Result<archmember::MemberMap> ingestZip(const Context& ctx, const config::Settings& settings,
                                        const store::Store& st, const fs::path& archive) {
  auto reader = store::FileReader(archive);
  if (!reader) return Fail(reader.error());
  auto key = st.Write(*reader);
  if (!key) return FailWrap("store archive", key.error());
  archmember::IngestOptions opt;
  opt.max_expansion_ratio = settings.ZipMaxExpansionRatio;
  return archmember::IngestZipFromStore(ctx, st, *key, "", "", opt);
}

Result<archmember::MemberMap> extractOther(const Context& ctx, const config::Settings& settings,
                                           const store::Store& st, const fs::path& archive) {
  extractor::Extractor ex(st);
  ex.SetExpansionLimit(settings.ZipMaxExpansionRatio);
  auto kind = extractor::DetectType(archive);
  if (!kind) return FailWrap("detect archive type", kind.error());
  Result<extractor::Extracted> got = *kind == "msi"   ? ex.ExtractMSI(ctx, archive)
                                     : *kind == "exe" ? ex.ExtractEXE(ctx, archive)
                                                      : ex.ExtractFile(ctx, archive, *kind);
  if (!got) return Fail(got.error());
  return std::move(got->Files);
}

int runExtract(Session& s, const ExtractArgs& args) {
  const Globals& g = s.globals();
  // The extractor's timing lines are for --verbose; a failure stays one line.
  if (!g.verbose) {
    log::SetSink([](log::Level level, std::string_view line) {
      if (level == log::Level::Info || level == log::Level::Debug) return;
      std::string text(line);
      if (!text.ends_with('\n')) text += '\n';
      std::fwrite(text.data(), 1, text.size(), stderr);
    });
  }
  // Checked before any work: a folder that leaves the archive or DEST would
  // otherwise match no member and place the whole archive.
  for (const auto& [flag, value] : {std::pair{"--extract-dir", &args.extract_dir}, {"--extract-to", &args.extract_to}}) {
    if (auto rel = safepath::ValidateManifestRelPath(*value); !rel) {
      return s.Failed(Error::Wrap(flag, rel.error()));
    }
  }
  auto settings = s.Settings();
  if (!settings) return s.Failed(settings.error());
  fs::path archive = args.archive;
  std::error_code ec;
  if (!fs::is_regular_file(archive, ec)) {
    return s.Failed(Error("archive not found: " + archive.string(), ErrorKind::NotExist));
  }
  auto st = s.ContentStore(Open::Create);
  if (!st) {
    return s.Failed(st.error());
  }
  // Holds cleanup off until the new objects are linked into DEST.
  auto lease = (*st)->AcquireInstallLease();
  if (!lease) {
    return s.Failed(lease.error());
  }
  std::string name = args.name.empty() ? archive.filename().string() : args.name;
  const Context& ctx = s.Ctx();
  auto members = manifest::ShouldNativeZipIngest(name, "") ? ingestZip(ctx, **settings, **st, archive)
                                                           : extractOther(ctx, **settings, **st, archive);
  s.FinishProgress();
  if (!members) {
    return s.Failed(members.error());
  }
  fs::path dest = fs::absolute(args.dest, ec);
  auto linked = install::LinkExtractedFiles(**st, dest, args.extract_to, args.extract_dir, *members);
  if (!linked) {
    return s.Failed(linked.error());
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
  cmd->callback([&g, args] { g.run = [&g, args] { Session s(g); return runExtract(s, *args); }; });
}

}  // namespace zarn::cli
