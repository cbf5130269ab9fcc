#pragma once
// The extractor: unpacks archives and installers with the 7-Zip command-line
// program, either straight into a destination folder or into a private
// temporary folder whose files are then written into the store. Nothing an
// archive names may land outside its destination: entries are vetted from
// 7-Zip's own listing before anything is written (climbing, absolute and
// drive names, links and devices are refused; a listing that fails refuses
// the archive) and the written tree is checked again after every run,
// failed ones included. Every run may write only as much as the expansion
// limit allows, the same rule zip ingest applies.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/apperr/error.hpp"
#include "core/archmember/archmember.hpp"
#include "core/base/context.hpp"
#include "core/progress/event.hpp"
#include "core/store/store.hpp"

namespace zarn::extractor {

namespace fs = std::filesystem;

// Relative path (platform separators) to store key. The inner tar of a
// two-stage archive is a step of the extraction and never reaches the store.
using FileMap = std::map<std::string, std::string>;

struct UnsupportedFormat : ErrorDetail {
  UnsupportedFormat(std::string f, std::string s) : Format(std::move(f)), Suggestion(std::move(s)) {}
  std::string Format;
  std::string Suggestion;
};
// "unsupported format: <format>", a newline and the suggestion when given.
Error UnsupportedFormatError(std::string format, std::string suggestion);

// Attached to the error of an extraction refused because the archive
// expands beyond its limit (as listed, or as 7-Zip wrote it).
struct ExpansionRefused : ErrorDetail {
  explicit ExpansionRefused(int64_t limit) : Limit(limit) {}
  int64_t Limit;
};

struct Extracted {
  std::string ArchiveHash;  // SHA-256 of the archive file
  FileMap Files;
};

// ---- Rules shared with callers and tests -------------------------------------
// "zip", "7z", "tar", "gz", "bz2", "xz", "msi", "exe".
Result<std::string> DetectType(const fs::path& path);
// Ends (lower-cased) in .tar.gz, .tgz, .tar.bz2, .tar.xz, .tbz2 or .txz.
bool IsCompoundName(std::string_view name);
// The extension a staged copy needs so 7-Zip picks the format; may be empty.
std::string StagingExtension(std::string_view name);
// A tar header at the start of the file (checksum digits and type flag).
bool IsTarByContent(const fs::path& path);
// 8 lower-case hexadecimal characters.
std::string UniqueName();

// 7-Zip's percentage output turned into overall progress over `stages`.
class ProgressParser {
 public:
  ProgressParser(int stage, int stages, std::function<void(double)> report);
  void Feed(std::string_view chunk);

 private:
  void line(std::string_view text);
  int stage_, stages_;
  std::function<void(double)> report_;
  std::mutex mu_;
  std::string pending_;
  int last_ = -1;
  bool after_lf_ = false;
};
// Vets the entries of a `7z l -slt` listing: fails on links, devices and
// names that would leave the destination; otherwise the declared total size
// (saturated, never wrapped).
Result<int64_t> VetListing(std::string_view listing);
// Removes whatever in the tree is neither a plain file nor a folder and
// fails naming the first such entry.
Status CheckExtractedTree(const fs::path& root);

// The platform's administrative MSI extraction into source_dir: msiexec /a
// on Windows, msitools' msiextract elsewhere.
Result<std::vector<std::string>> AdministrativeMsiCommand(const fs::path& msi, const fs::path& source_dir);
Status ExtractMSIAdministrative(const Context& ctx, const fs::path& msi, const fs::path& source_dir);

// ---- Inno Setup installers ----------------------------------------------------
// innounp's component argument for a manifest's extract_dir: "-c{app}" when
// blank, "-c" plus the value when it starts with "{", else "-c{app}\" plus
// the value with backslashes.
std::string InnounpComponentArg(std::string_view extract_dir);
// The folder innoextract writes that component to ("app", "app/bin/x64",
// "tmp"); refused when it would leave the output folder.
Result<std::string> InnoComponentFolder(std::string_view extract_dir);
// The platform's command: innounp on Windows, innoextract elsewhere.
std::vector<std::string> InnoExtractCommand(const fs::path& tool, const fs::path& installer, const fs::path& dest,
                                            std::string_view extract_dir);
// Unpacks the installer's extract_dir component into dest.
Status RunInnounpExtract(const Context& ctx, const fs::path& tool, const fs::path& installer, const fs::path& dest,
                         std::string_view extract_dir);

// Overall percent of stage percent p in stage s of n.
int StagePercent(int p, int stage, int stages);

// One extractor serves several installs at once: each call takes its own
// context (cancellation, deadline and progress).
class Extractor {
 public:
  // Probes for 7-Zip on the search path; workers 4.
  explicit Extractor(store::Store store);

  void SetWorkers(int n) { workers_ = n < 1 ? 1 : n; }
  int Workers() const { return workers_; }
  // The 7-Zip selection is shared by every install running on this
  // extractor while tool resolution may replace it at any time: it is
  // guarded, read as a copy, and each operation takes it once, so the
  // listing and the extraction of one archive run the same program.
  // Selecting a path also turns the use of 7-Zip on.
  void Set7zPath(fs::path path);
  fs::path SevenZipPath() const;
  bool Use7z() const;
  // Where private working folders go (the system temporary folder by default).
  void SetTempDir(fs::path dir) { temp_dir_ = std::move(dir); }
  // An archive may write at most ratio times its own size plus `floor` bytes
  // per 7-Zip run (setting "zip_max_expansion_ratio"); a ratio <= 0 lifts
  // the limit.
  void SetExpansionLimit(double ratio, int64_t floor = archmember::kExpansionFloor) {
    max_ratio_ = ratio;
    expansion_floor_ = floor;
  }

  Status ExtractToDir(const Context& ctx, const fs::path& archive, const fs::path& dest, std::string_view name_hint = {});
  Result<Extracted> ExtractFile(const Context& ctx, const fs::path& archive, std::optional<std::string> kind = std::nullopt);
  Result<Extracted> ExtractReader(const Context& ctx, const store::Reader& reader, std::string_view file_name);
  Result<Extracted> ExtractMSI(const Context& ctx, const fs::path& path);
  Result<Extracted> ExtractEXE(const Context& ctx, const fs::path& path);

 private:
  // The 7-Zip selection as one operation sees it.
  struct Selection {
    bool use = false;
    std::string program;  // path or name to run
  };
  Selection selection() const;
  struct RunOptions {
    std::string program;
    int stage = 1;
    int stages = 1;
    // Size of the archive the operation was given (the inner tar of a
    // two-stage archive is measured against the outer file).
    int64_t archive_size = 0;
  };
  // The selected path, else 7-Zip looked up on the search path.
  std::string sevenZipProgram(const fs::path& selected) const;
  // Vets the archive, runs 7-Zip into out (killing it once it writes past
  // the limit) and checks what was written, whatever the run's outcome.
  Status run7z(const Context& ctx, const fs::path& archive, const fs::path& out, RunOptions opt) const;
  // The sum of the sizes the listing declares.
  Result<int64_t> vet(const Context& ctx, const std::string& program, const fs::path& archive) const;
  std::optional<int64_t> expansionLimit(int64_t archive_size) const;
  Error expansionError(std::string_view how, int64_t bytes, int64_t limit, int64_t archive_size) const;
  // A private folder under the temporary folder, made by this call alone.
  Result<fs::path> workDir(std::string_view prefix) const;
  Result<Extracted> extractToStore(const Context& ctx, const Selection& sel, const fs::path& archive,
                                   std::string_view kind);
  Result<FileMap> ingestTree(const Context& ctx, const fs::path& root) const;
  Result<std::string> storeFile(const Context& ctx, const fs::path& path) const;
  std::optional<fs::path> findNestedTar(const fs::path& dir) const;

  store::Store store_;
  fs::path temp_dir_;
  mutable std::mutex selection_mu_;  // guards use7z_ and seven_zip_
  bool use7z_ = false;
  fs::path seven_zip_;
  int workers_ = 4;
  double max_ratio_ = archmember::kDefaultMaxExpansionRatio;
  int64_t expansion_floor_ = archmember::kExpansionFloor;
};

}  // namespace zarn::extractor
