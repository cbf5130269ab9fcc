// zarn history: the activity log, newest first, a page at a time.
#include <iostream>

#include "cli/cli.hpp"
#include "cli/session.hpp"
#include "cli/table.hpp"
#include "core/cache/index.hpp"

namespace zarn::cli {
namespace {

// Fetches one page of activity records from the cache index and prints it as a JSON array or a
// table. The parsed limit and offset go straight to the query, so paging is done there and not on
// the rows returned. Rows keep the order in which the query gives them. With no index to open, the
// run goes on with no rows and still succeeds.
struct HistoryOptions {
  int64_t limit = 50;
  int64_t offset = 0;
};

// The one detail worth a column: the error of a failed operation, else the
// details object itself when it says anything.
std::string detailText(const cache::LogRecord& r) {
  // An error text is returned at full length; the cut below applies only to the details object.
  if (auto it = r.Details.find("error"); it != r.Details.end() && it->is_string()) return it->get<std::string>();
  if (r.Details.empty()) return {};
  std::string text = DumpJsonCompact(r.Details);
  constexpr size_t kMax = 60;
  // Leaves room for the dots: 61 bytes become the first 57 plus "...", which is 60 again.
  if (text.size() > kMax) text = text.substr(0, kMax - 3) + "...";
  return text;
}

int run(Session& s, const HistoryOptions& opt) {
  const Globals& g = s.globals();
  std::vector<cache::LogRecord> rows;
  auto idx = s.CacheIndex(Open::Existing);
  if (!idx) {
    return s.Failed(idx.error());
  }
  // A null index is not a failure. The rows stay empty, giving [] with --json and the short
  // message otherwise.
  if (*idx) {
    auto page = (*idx)->QueryActivityLog("", opt.limit, opt.offset);
    if (!page) {
      return s.Failed(Error::Wrap("read activity log", page.error()));
    }
    rows = std::move(*page);
  }
  if (g.json) {
    Json out = Json::array();
    for (const auto& r : rows) out.push_back(cache::ToJson(r));
    std::cout << DumpJson(out) << '\n';
    return 0;
  }
  if (rows.empty()) {
    std::cout << "No activity recorded.\n";
    return 0;
  }
  std::vector<std::vector<std::string>> table;
  for (const auto& r : rows) {
    // A record without an id is shown as 0.
    table.push_back({std::to_string(r.Id.value_or(0)), r.Timestamp, r.Operation, r.PackageName, r.Version, r.Status,
                     detailText(r)});
  }
  PrintTable(std::cout, {"ID", "TIME", "OPERATION", "PACKAGE", "VERSION", "STATUS", "DETAILS"}, table);
  return 0;
}

}  // namespace

void RegisterHistoryCommands(CLI::App& app, Globals& g) {
  auto opt = std::make_shared<HistoryOptions>();
  auto* history = app.add_subcommand("history", "Show the activity log, newest first");
  history->fallthrough();
  history->add_option("--limit", opt->limit, "Rows to show (0 for all)")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  history->add_option("--offset", opt->offset, "Newest rows to skip")->check(CLI::NonNegativeNumber);
  history->callback([&g, opt] { g.run = [&g, opt] { Session s(g); return run(s, *opt); }; });
}

}  // namespace zarn::cli
