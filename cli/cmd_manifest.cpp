// zarn manifest ...: commands over manifest files.

#include <algorithm>
#include <iostream>
#include <optional>

#include "cli/cli.hpp"
#include "core/base/json.hpp"
#include "core/base/strings.hpp"
#include "core/manifest/manifest.hpp"

namespace zarn::cli {
namespace {

namespace fs = std::filesystem;

// One row for each file handed to the parser. An unset error is what marks the file as good;
// runCheck counts the set ones, and both printers read the same list.
struct CheckResult {
  std::string file;
  std::optional<std::string> error;
};

// The size test keeps "." out and the last test keeps ".." out, so relative paths are not taken
// for hidden ones; ".git" is hidden.
bool isHidden(const fs::path& p) {
  std::string name = p.filename().string();
  return name.size() > 1 && name[0] == '.' && name != "..";
}

// Every *.json below `dir`, in a stable order; hidden folders (.git, ...)
// are not entered.
Result<std::vector<fs::path>> manifestsUnder(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec)) {
      // Must happen before the next increment, which would otherwise step into the folder. Only
      // entries found below the start folder are tested, so a hidden folder named on the command
      // line is still walked.
      if (isHidden(it->path())) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file(ec) && ToLower(it->path().extension().string()) == ".json") files.push_back(it->path());
  }
  // An error while opening or advancing ends the loop and lands here; the files gathered so far
  // are dropped rather than returned as if complete.
  if (ec) return Fail(Error::FromErrno("read " + dir.string(), ec.value()));
  std::sort(files.begin(), files.end());
  return files;
}

// Keeps the order of the arguments and does not remove duplicates: a file named beside its own
// folder is checked twice. The first path that cannot be read fails the whole call.
Result<std::vector<fs::path>> collect(const std::vector<std::string>& args) {
  std::vector<fs::path> files;
  for (const auto& arg : args) {
    fs::path p(arg);
    std::error_code ec;
    auto status = fs::status(p, ec);
    // ENOENT fills in when the status says the path is missing but ec was left clear.
    if (ec || !fs::exists(status)) return Fail(Error::FromErrno(arg, ec ? ec.value() : ENOENT));
    if (!fs::is_directory(status)) {
      // A path named directly is taken whatever its extension; the .json filter applies only
      // inside folders.
      files.push_back(p);
      continue;
    }
    auto found = manifestsUnder(p);
    if (!found) return std::unexpected(found.error());
    files.insert(files.end(), found->begin(), found->end());
  }
  return files;
}

std::vector<CheckResult> checkAll(const std::vector<fs::path>& files) {
  std::vector<CheckResult> results;
  results.reserve(files.size());
  for (const auto& file : files) {
    auto m = manifest::ParseFile(file);
    // A parse failure becomes a row instead of ending the loop, so the remaining files are still
    // checked.
    results.push_back({file.string(), m ? std::nullopt : std::optional(m.error().Message())});
  }
  return results;
}

// Only failing files get a line; three files with one bad print that one and then "checked 3,
// failed 1".
void printText(const std::vector<CheckResult>& results, size_t failed) {
  for (const auto& r : results) {
    if (r.error) std::cout << r.file << ": " << *r.error << '\n';
  }
  std::cout << "checked " << results.size() << ", failed " << failed << '\n';
}

void printJson(const std::vector<CheckResult>& results, size_t failed) {
  Json list = Json::array();
  for (const auto& r : results) {
    Json item = {{"file", r.file}, {"ok", !r.error}};
    if (r.error) item["error"] = *r.error;
    list.push_back(std::move(item));
  }
  Json out = {{"checked", results.size()}, {"failed", failed}, {"results", std::move(list)}};
  std::cout << DumpJson(out) << '\n';
}

int runCheck(const std::vector<std::string>& paths, const Globals& g) {
  auto files = collect(paths);
  if (!files) {
    return Failed(g, files.error());
  }
  auto results = checkAll(*files);
  size_t failed = std::count_if(results.begin(), results.end(), [](const CheckResult& r) { return r.error.has_value(); });
  if (g.json) {
    printJson(results, failed);
  } else {
    printText(results, failed);
  }
  // A folder with no manifests gives 0 checked and 0 failed, which exits with 0.
  return failed > 0 ? 1 : 0;
}

}  // namespace

void RegisterManifestCommands(CLI::App& app, Globals& g) {
  auto* manifest = app.add_subcommand("manifest", "Work with manifest files");
  manifest->require_subcommand(1);

  auto paths = std::make_shared<std::vector<std::string>>();
  auto* check = manifest->add_subcommand("check", "Parse manifest files (folders: every *.json below them)");
  check->add_option("paths", *paths, "Manifest files or folders")->required();
  // Parsing fills the vector after this function has returned, so the lambdas share ownership of
  // it. The callback only stores the job in g.run; g is held by reference and must outlive it.
  check->callback([&g, paths] { g.run = [&g, paths] { return runCheck(*paths, g); }; });
}

}  // namespace zarn::cli
