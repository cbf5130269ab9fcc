// Administrative MSI extraction: the installer's files laid out as its
// directory table names them, without installing anything.

#include <fmt/format.h>

#include "core/extractor/extractor.hpp"
#include "core/platform/platform.hpp"

namespace zarn::extractor {

Result<std::vector<std::string>> AdministrativeMsiCommand(const fs::path& msi, const fs::path& source_dir) {
#ifdef _WIN32
  std::optional<fs::path> exe;
  if (auto windir = platform::GetEnv("WINDIR")) {
    for (auto sub : {"System32", "Sysnative"}) {
      fs::path p = platform::PathFromUtf8(*windir) / sub / "msiexec.exe";
      std::error_code ec;
      if (fs::is_regular_file(p, ec)) {
        exe = p;
        break;
      }
    }
  }
  if (!exe) exe = platform::FindExecutable("msiexec.exe");
  if (!exe) return Fail("msiexec.exe not found", ErrorKind::NotExist);
  return std::vector<std::string>{exe->string(), "/a", msi.string(), "/qn", "TARGETDIR=" + source_dir.string() + "\\"};
#else
  // msitools' msiextract writes the same tree an administrative install
  // would; "--" keeps a name starting with "-" from being read as an option.
  auto exe = platform::FindExecutable("msiextract");
  if (!exe) return Fail("msiextract not found (install msitools)", ErrorKind::NotExist);
  return std::vector<std::string>{exe->string(), "-C", source_dir.string(), "--", msi.string()};
#endif
}

Status ExtractMSIAdministrative(const Context& ctx, const fs::path& msi, const fs::path& source_dir) {
  auto argv = AdministrativeMsiCommand(msi, source_dir);
  if (!argv) return Fail(argv.error());
  std::error_code ec;
  fs::create_directories(source_dir, ec);
  platform::ProcessSpec ps;
  ps.argv = std::move(*argv);
  auto r = platform::RunProcess(ps, ctx);
  // A run that failed half way may still have written links: check first.
  if (auto st = CheckExtractedTree(source_dir); !st) return st;
  if (!r) return FailWrap("msiexec administrative extract", r.error());
  if (auto err = r->Err()) {
    return Fail(
        Error::WrapText(fmt::format("msiexec administrative extract: {}\n{}", err->Message(), r->output), *err));
  }
  return {};
}

}  // namespace zarn::extractor
