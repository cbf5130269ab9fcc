// zarn bucket add|rm|list|known|update: the Git clones under ~/.zarn/buckets.
#include <iostream>
#include <system_error>

#include "cli/cli.hpp"
#include "cli/session.hpp"
#include "cli/table.hpp"
#include "core/base/json.hpp"
#include "core/base/strings.hpp"
#include "core/bootstrap/bootstrap.hpp"
#include "core/bucket/bucket.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/internal/runtime/searchindex.hpp"

namespace zarn::cli {
namespace {

namespace fs = std::filesystem;

// Writing commands go through the root's engine, which records each in the
// activity log; a record that fails to write never fails the command.
int runAdd(Session& s, const std::string& name, std::string url) {
  const Globals& g = s.globals();
  // Checked before the engine is opened with Open::Create, so a refused name ends the command
  // without creating a root.
  if (auto st = bucket::ValidateBucketName(name); !st) {
    return s.Failed(st.error());
  }
  auto e = s.Engine(Open::Create);
  if (!e) {
    return s.Failed(e.error());
  }
  bucket::Registry& reg = (*e)->Runtime().BucketRegistry();
  // A URL given on the command line wins, even for a known name; the lookup runs only when none
  // was given.
  if (url.empty()) {
    auto known = reg.GetKnownBucketURL(name);
    if (!known) {
      return s.Failed(
          Error("unknown bucket '" + name + "': give its repository URL (zarn bucket known lists the known ones)"));
    }
    url = *known;
  }
  auto b = reg.Add(name, url, s.Ctx());
  // Ends the progress display before anything else is printed. The outcome is then recorded ahead
  // of the error check, so failed adds reach the activity log too; an empty message stands for
  // success.
  s.FinishProgress();
  (void)(*e)->RecordBucketAddActivity(name, b ? "" : b.error().Message());
  if (!b) {
    return s.Failed(b.error());
  }
  if (g.json) {
    // Prints what the registry returned for the new bucket, not the arguments as they were typed.
    std::cout << DumpJson(Json{{"name", b->Name}, {"source", b->RepoURL}, {"path", b->Root.string()}}) << '\n';
  } else {
    std::cout << "Added bucket '" << b->Name << "' from " << b->RepoURL << '\n';
  }
  return 0;
}

// Removes one bucket through the registry and records the result, whether it worked or not.
// Opening with Open::Existing means that removing from a root that doesn't exist cannot create
// one.
int runRemove(Session& s, const std::string& name) {
  const Globals& g = s.globals();
  auto e = s.Engine(Open::Existing);
  if (!e) {
    return s.Failed(e.error());
  }
  // The open succeeded but there is no root, hence no engine. No bucket can exist then, and there
  // is no activity log to write to.
  if (!*e) {
    return s.Failed(Error("bucket not found: " + name));
  }
  auto st = (*e)->Runtime().BucketRegistry().Remove(name);
  (void)(*e)->RecordBucketRemoveActivity(name, st ? "" : st.error().Message());
  if (!st) {
    return s.Failed(st.error());
  }
  if (g.json) {
    std::cout << DumpJson(Json{{"name", name}, {"removed", true}}) << '\n';
  } else {
    std::cout << "Removed bucket '" << name << "'\n";
  }
  return 0;
}

// Puts each row together from three sources: the registry's bucket list, manifest counts from the
// search snapshot and the last commit date from Git. Only a failure to open the registry ends the
// command; a missing count shows as 0 and a missing date as an empty string.
int runList(Session& s) {
  const Globals& g = s.globals();
  auto reg = s.Buckets(Open::Existing);
  if (!reg) {
    return s.Failed(reg.error());
  }
  auto buckets = (*reg)->List();
  // Manifest counts come from the search snapshot, which a search reuses.
  std::vector<std::pair<std::string, fs::path>> dirs;
  for (const auto& b : buckets) dirs.emplace_back(b.Name, b.Root);
  auto snapshot = runtime::LoadCatalogSnapshot((*reg)->BucketsDir() / std::string(runtime::kSnapshotFile), dirs);
  // Keyed by bucket name. The lookups below use operator[], so a bucket with no snapshot entries
  // gets 0.
  std::map<std::string, int> counts;
  for (const auto& e : snapshot.entries) ++counts[e.Bucket];

  // Runs parallel to `buckets`: the loop must push exactly one string per bucket, even when no
  // date is found, because the output loops below index both with the same i.
  std::vector<std::string> updated;
  for (const auto& b : buckets) {
    // A bucket without a repository URL gets a failed result on the spot, so Git isn't asked about
    // a folder that is not a clone.
    auto date = b.RepoURL.empty() ? Result<SysTime>(Fail("no clone")) : (*reg)->Git().GetLastCommitDate(b.Root);
    // Keeps the first ten characters of the formatted time, the length of a date such as
    // 2024-05-31.
    updated.push_back(date ? FormatLocal(*date).substr(0, 10) : "");
  }
  if (g.json) {
    Json out = Json::array();
    for (size_t i = 0; i < buckets.size(); ++i) {
      const auto& b = buckets[i];
      out.push_back(Json{{"name", b.Name},
                         {"source", b.RepoURL},
                         {"manifests", counts[b.Name]},
                         {"updated", updated[i]},
                         {"path", b.Root.string()}});
    }
    std::cout << DumpJson(out) << '\n';
    return 0;
  }
  // Reached only for the table; under --json an empty list has already been printed as [].
  if (buckets.empty()) {
    std::cout << "No buckets. Add one with: zarn bucket add main\n";
    return 0;
  }
  std::vector<std::vector<std::string>> rows;
  for (size_t i = 0; i < buckets.size(); ++i) {
    const auto& b = buckets[i];
    // Only the table says "(local)"; the JSON above leaves "source" empty, so programs can test
    // for that.
    rows.push_back({b.Name, std::to_string(counts[b.Name]), updated[i], b.RepoURL.empty() ? "(local)" : b.RepoURL});
  }
  PrintTable(std::cout, {"NAME", "MANIFESTS", "UPDATED", "SOURCE"}, rows);
  return 0;
}

// Lists the names that `bucket add` accepts without a URL. It opens neither an engine nor a
// registry, so it works before any root exists.
int runKnown(Session& s) {
  const Globals& g = s.globals();
  // An unreadable settings file leaves the built-in addresses in force.
  const config::Settings& settings = s.SettingsOrDefault();
  Json out = Json::array();
  std::vector<std::vector<std::string>> rows;
  for (const auto& k : bucket::KnownBuckets()) {
    // An address set for this name in the settings file replaces the built-in one; value_or falls
    // back to k.URL when there is none.
    std::string url = bucket::GetKnownBucketURL(settings.File.KnownBucketURLs, k.Name).value_or(std::string(k.URL));
    out.push_back(Json{{"name", k.Name}, {"source", url}, {"description", k.Description}});
    rows.push_back({std::string(k.Name), std::string(k.Description), url});
  }
  if (g.json) {
    std::cout << DumpJson(out) << '\n';
  } else {
    PrintTable(std::cout, {"NAME", "DESCRIPTION", "SOURCE"}, rows);
  }
  return 0;
}

// Updates the named buckets, or all of them when `names` is empty. Having nothing to update counts
// as success, while a missing Git or a failed update ends in Failed.
int runUpdate(Session& s, const std::vector<std::string>& names) {
  const Globals& g = s.globals();
  auto e = s.Engine(Open::Existing);
  if (!e) {
    return s.Failed(e.error());
  }
  // The order matters: `!*e` guards the dereference after it. With no buckets but some names
  // given, the command goes on, so that the registry decides about those names.
  if (!*e || ((*e)->Runtime().BucketRegistry().List().empty() && names.empty())) {
    std::cout << "No buckets to update.\n";
    return 0;
  }
  bucket::Registry& reg = (*e)->Runtime().BucketRegistry();
  // Git is made ready before any bucket is touched. A failure here returns before the activity
  // record, so only attempted updates are logged.
  if (auto st = reg.EnsureGit(s.Ctx()); !st) {
    return s.Failed(st.error());
  }
  // Progress lines ("Updating 'x'...") go to stderr; JSON readers get stdout.
  auto st = reg.Update(names, s.Ctx());
  // As in runAdd, progress ends first and the result is recorded before it is checked. The names
  // are logged as one string, such as "main,extras", which is empty when all buckets were updated.
  s.FinishProgress();
  (void)(*e)->RecordBucketUpdateActivity(Join(names, ","), st ? "" : st.error().Message());
  if (g.json) {
    Json out = {{"ok", static_cast<bool>(st)}};
    if (!st) out["error"] = st.error().Message();
    std::cout << DumpJson(out) << '\n';
  }
  if (!st) {
    return s.Failed(st.error());
  }
  return 0;
}

}  // namespace

// Parsing only fills the option variables and stores a closure in g.run; the Session is created
// when that closure runs. The option values sit in shared_ptrs captured by copy because CLI11
// writes to them after this function has returned. `g` is captured by reference and must outlive
// the parse and the run.
void RegisterBucketCommands(CLI::App& app, Globals& g) {
  auto* cmd = app.add_subcommand("bucket", "Manage buckets (Git repositories of manifests)");
  // Lets an option the subcommand doesn't know pass up to its parent, so `zarn bucket list --json`
  // works as well as `zarn --json bucket list`.
  cmd->fallthrough();
  cmd->require_subcommand(1);

  auto name = std::make_shared<std::string>();
  auto url = std::make_shared<std::string>();
  auto* add = cmd->add_subcommand("add", "Clone a bucket; a known name needs no URL");
  add->fallthrough();
  add->add_option("NAME", *name, "Bucket name")->required();
  add->add_option("URL", *url, "Repository address");
  add->callback([&g, name, url] { g.run = [&g, name, url] { Session s(g); return runAdd(s, *name, *url); }; });

  auto rmName = std::make_shared<std::string>();
  auto* rm = cmd->add_subcommand("rm", "Remove a bucket and its folder");
  rm->alias("remove");
  rm->fallthrough();
  rm->add_option("NAME", *rmName, "Bucket name")->required();
  rm->callback([&g, rmName] { g.run = [&g, rmName] { Session s(g); return runRemove(s, *rmName); }; });

  auto* list = cmd->add_subcommand("list", "List the buckets");
  list->fallthrough();
  list->callback([&g] { g.run = [&g] { Session s(g); return runList(s); }; });

  auto* known = cmd->add_subcommand("known", "List the buckets that can be added by name alone");
  known->fallthrough();
  known->callback([&g] { g.run = [&g] { Session s(g); return runKnown(s); }; });

  auto names = std::make_shared<std::vector<std::string>>();
  auto* update = cmd->add_subcommand("update", "Pull buckets (all when none is named)");
  update->fallthrough();
  // Not required: an empty vector is how runUpdate learns that every bucket is meant.
  update->add_option("NAME", *names, "Bucket names");
  update->callback([&g, names] { g.run = [&g, names] { Session s(g); return runUpdate(s, *names); }; });
}

}  // namespace zarn::cli
