/*
 * Checks FormatEN against the real catalog in two ways. Sample messages cover argument types,
 * limits and the choice of variant, and a walk over the whole table checks properties that must
 * hold for every entry, whether or not a sample uses it. The samples quote catalog texts word for
 * word, so rewording one of those entries means changing its row here.
 */
#include "core/message/message.hpp"

#include <gtest/gtest.h>

namespace zarn::message {
namespace {

// These keys are near misses: cut short, wrong case, a bare prefix, one part too many. The binary
// search can stop on a neighbouring entry for them, so only its final equality check keeps a wrong
// text from being returned.
TEST(MessageTest, UnknownKeysComeBackUnchanged) {
  for (std::string_view key : {"progress.download.activ", "Progress.download.active", "progress.download",
                               "progress.download.active.extra", "ui.button.ok", ""}) {
    EXPECT_EQ(FormatEN(key, Args{{"file", "a.zip"}}), key) << key;
  }
}

TEST(MessageTest, FormatsArgumentsAndVariants) {
  struct Case {
    const char* key;
    Args args;
    const char* want;
  };
  // Numbers are truncated toward zero before any rule sees them: 3.9 prints as 3, -2.7 as -2, and
  // a percent of 0.99 counts as 0 and so drops the figure. An unsigned count above the signed
  // range is capped at 9223372036854775807. The deleting_file rows need both rules: current 0 with
  // total 10 gives the "Preparing" text, while 0 with 0 keeps the main one.
  const Case cases[] = {
      {"progress.install.starting", Args(), "Starting install..."},
      {"progress.bucket.updating", Args{{"name", "extras"}, {"current", 2}, {"total", 5}}, "Updating extras (2/5)..."},
      // Text arguments count only as strings; numbers only as numbers.
      {"progress.download.active", Args{{"file", "7z.msi"}}, "Downloading 7z.msi..."},
      {"progress.download.active", Args{{"file", 42}}, "Downloading..."},
      {"progress.download.active", Args(), "Downloading..."},
      {"progress.download.active", Args::array(), "Downloading..."},
      {"progress.download.complete", Args{{"size", "1.5 MiB"}}, "Downloaded 1.5 MiB"},
      {"progress.download.complete", Args{{"size", ""}}, "Download complete"},
      {"progress.gc.scanning_app", Args{{"package", "git"}, {"current", 3.9}, {"total", "7"}}, "Scanning git (3/0)"},
      {"progress.gc.scanning_app", Args{{"package", "git"}, {"current", -2.7}, {"total", true}}, "Scanning git (-2/0)"},
      {"progress.gc.orphans_found", Args{{"count", 18446744073709551615ull}},
       "Found 9223372036854775807 orphan blobs; deleting..."},
      {"progress.extract.decompress", Args{{"percent", 0}}, "Decompressing archive..."},
      {"progress.extract.decompress", Args{{"percent", 0.99}}, "Decompressing archive..."},
      {"progress.extract.decompress", Args{{"percent", 42}}, "Decompressing archive (42%)"},
      {"progress.extract.indexing", Args{{"current", 7}, {"total", 0}}, "Indexing installed files (7)"},
      {"progress.extract.indexing", Args{{"current", 7}, {"total", 9}}, "Indexing installed files (7/9)"},
      {"progress.gc.scanning_store", Args{{"scanned", 12}}, "Scanning store objects… checked 12"},
      {"progress.gc.scanning_store", Args{{"scanned", 12}, {"current", 1}, {"total", 4}},
       "Scanning store objects… checked 12 (1/4)"},
      {"progress.purge.deleting_file", Args{{"current", 0}, {"total", 10}},
       "Preparing to delete unreferenced cache files (10 total)..."},
      {"progress.purge.deleting_file", Args{{"current", 3}, {"total", 10}},
       "Deleting unreferenced cache files (3/10)..."},
      {"progress.purge.deleting_file", Args{{"current", 0}, {"total", 0}},
       "Deleting unreferenced cache files (0/0)..."},
      {"progress.gc.no_orphans", Args{{"path", "/r/store"}}, "Nothing to clean: no orphan blobs in /r/store"},
      {"progress.gc.no_orphans", Args(), "Nothing to clean"},
      {"error.launch.invalid_kind", Args{{"kind", "tray"}}, "Invalid launch mode: tray"},
      {"error.launch.invalid_kind", Args(), "Invalid launch mode"},
      {"progress.install.package_complete", Args{{"package", "curl"}}, "curl installed"},
      {"progress.install.package_complete", Args(), "Package installed"},
      {"error.uninstall.processes_running", Args{{"package", "git"}, {"version", "2.45"}},
       "Cannot uninstall git@2.45: processes still running"},
      // Braces inside argument values are never expanded again.
      {"progress.bucket.cloning", Args{{"name", "{name}"}}, "Cloning {name}..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatEN(c.key, c.args), c.want) << c.key << " " << c.args.dump();
  }
}

// Guards the table itself: a misspelt placeholder or rule argument would
// silently print an empty text or never pick its variant.
TEST(MessageTest, CatalogTextsAreWellFormed) {
  for (const Entry& e : Catalog()) {
    SCOPED_TRACE(std::string(e.key));
    // Comparing addresses proves more than that the key is found. An entry out of order can be
    // missed by the binary search, and of two entries with the same key only the first is
    // returned, so the second fails here.
    EXPECT_EQ(Find(e.key), &e);
    const bool family = e.key.starts_with("progress.") || e.key.starts_with("doctor.") || e.key.starts_with("error.");
    EXPECT_TRUE(family);
    for (std::string_view text : {e.text, e.variant}) {
      // Placeholders in the printf style are not expanded and would reach the user as written.
      EXPECT_EQ(text.find("%s"), std::string_view::npos);
      EXPECT_EQ(text.find("%d"), std::string_view::npos);
      size_t open = 0;
      while ((open = text.find('{', open)) != std::string_view::npos) {
        size_t close = text.find('}', open);
        ASSERT_NE(close, std::string_view::npos);
        // A space or an inner brace would become part of the argument name: "{a {b}" looks up "a
        // {b", finds nothing and prints nothing.
        EXPECT_EQ(text.substr(open + 1, close - open - 1).find_first_of("{ "), std::string_view::npos);
        open = close;
      }
    }
    // A variant and its first rule come only as a pair. A variant without a rule would never be
    // chosen, and a rule without a variant would replace the text with an empty one.
    EXPECT_EQ(e.variant.empty(), e.when.cond == Cond::None);
    for (const Rule& r : {e.when, e.and_when}) {
      if (r.cond == Cond::None) continue;
      // Rebuilds the placeholder the rule's argument should have: an Empty rule on file looks for
      // "{file}", a number rule on percent for "{percent:d}". Finding it in either text is enough,
      // since one of the two often leaves the argument out, as "Downloading..." does.
      const std::string placeholder = "{" + std::string(r.arg) + (r.cond == Cond::Empty ? "}" : ":d}");
      EXPECT_TRUE(e.text.find(placeholder) != std::string_view::npos ||
                  e.variant.find(placeholder) != std::string_view::npos)
          << r.arg;
    }
  }
}

}  // namespace
}  // namespace zarn::message
