// zarn bucket add|rm|list|known|update: the Git clones under ~/.zarn/buckets.
#include <iostream>
#include <system_error>

#include "cli/cli.hpp"
#include "cli/progress_view.hpp"
#include "cli/interrupt.hpp"
#include "cli/table.hpp"
#include "core/base/json.hpp"
#include "core/base/strings.hpp"
#include "core/bootstrap/bootstrap.hpp"
#include "core/bucket/bucket.hpp"
#include "core/engine/internal/runtime/searchindex.hpp"

namespace zarn::cli {
namespace {

namespace fs = std::filesystem;

// A machine without git gets the root's private one, from the sources its
// settings name.
bucket::GitBootstrapper gitBootstrapper(const fs::path& root) {
  return [root](const Context& ctx) -> Result<std::string> {
    auto settings = config::LoadSettings(root);
    if (!settings) return Fail(settings.error());
    auto git = bootstrap::NewBootstrap(root, bootstrap::OptionsFrom(*settings)).EnsureGit(ctx);
    if (!git) return Fail(git.error());
    return git->string();
  };
}

// The registry over the existing buckets; `create` makes the root's buckets
// folder (commands that only read leave a missing root alone).
Result<std::unique_ptr<bucket::Registry>> openRegistry(bool create) {
  auto root = RootDir();
  if (!root) return Fail(root.error());
  std::unique_ptr<bucket::Registry> reg;
  if (create) {
    auto made = bucket::NewRegistry(layout::RootLayout(*root));
    if (!made) return Fail(made.error());
    reg = std::move(*made);
  } else {
    reg = std::make_unique<bucket::Registry>(layout::RootLayout(*root));
  }
  reg->SetGitBootstrapper(gitBootstrapper(*root));
  reg->SetKnownBucketURLs(config::LoadSettingsOrDefault(*root).File.KnownBucketURLs);
  if (auto st = reg->ReloadFromDisk(); !st) return Fail(st.error());
  return reg;
}

int runAdd(const Globals& g, const std::string& name, std::string url) {
  if (auto st = bucket::ValidateBucketName(name); !st) {
    return Failed(g, st.error());
  }
  auto view = ProgressView::ForStderr(!g.json);
  Context ctx = InterruptibleContext().WithReporter(view);
  auto reg = openRegistry(true);
  if (!reg) {
    return Failed(g, reg.error());
  }
  if (url.empty()) {
    auto known = (*reg)->GetKnownBucketURL(name);
    if (!known) {
      return Failed(g, "unknown bucket '" + name + "': give its repository URL (zarn bucket known lists the known ones)");
    }
    url = *known;
  }
  auto b = (*reg)->Add(name, url, ctx);
  view->Finish();
  if (!b) {
    return Failed(g, b.error());
  }
  if (g.json) {
    std::cout << DumpJson(Json{{"name", b->Name}, {"source", b->RepoURL}, {"path", b->Root.string()}}) << '\n';
  } else {
    std::cout << "Added bucket '" << b->Name << "' from " << b->RepoURL << '\n';
  }
  return 0;
}

int runRemove(const Globals& g, const std::string& name) {
  auto reg = openRegistry(false);
  if (!reg) {
    return Failed(g, reg.error());
  }
  if (auto st = (*reg)->Remove(name); !st) {
    return Failed(g, st.error());
  }
  if (g.json) {
    std::cout << DumpJson(Json{{"name", name}, {"removed", true}}) << '\n';
  } else {
    std::cout << "Removed bucket '" << name << "'\n";
  }
  return 0;
}

int runList(const Globals& g) {
  auto reg = openRegistry(false);
  if (!reg) {
    return Failed(g, reg.error());
  }
  auto buckets = (*reg)->List();
  // Manifest counts come from the search snapshot, which a search reuses.
  std::vector<std::pair<std::string, fs::path>> dirs;
  for (const auto& b : buckets) dirs.emplace_back(b.Name, b.Root);
  auto snapshot = runtime::LoadCatalogSnapshot((*reg)->BucketsDir() / std::string(runtime::kSnapshotFile), dirs);
  std::map<std::string, int> counts;
  for (const auto& e : snapshot.entries) ++counts[e.Bucket];

  std::vector<std::string> updated;
  for (const auto& b : buckets) {
    auto date = b.RepoURL.empty() ? Result<SysTime>(Fail("no clone")) : (*reg)->Git().GetLastCommitDate(b.Root);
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
  if (buckets.empty()) {
    std::cout << "No buckets. Add one with: zarn bucket add main\n";
    return 0;
  }
  std::vector<std::vector<std::string>> rows;
  for (size_t i = 0; i < buckets.size(); ++i) {
    const auto& b = buckets[i];
    rows.push_back({b.Name, std::to_string(counts[b.Name]), updated[i], b.RepoURL.empty() ? "(local)" : b.RepoURL});
  }
  PrintTable(std::cout, {"NAME", "MANIFESTS", "UPDATED", "SOURCE"}, rows);
  return 0;
}

int runKnown(const Globals& g) {
  auto root = RootDir();
  if (!root) {
    return Failed(g, root.error());
  }
  // An unreadable settings file leaves the built-in addresses in force.
  config::Settings settings = config::LoadSettingsOrDefault(*root);
  Json out = Json::array();
  std::vector<std::vector<std::string>> rows;
  for (const auto& k : bucket::KnownBuckets()) {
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

int runUpdate(const Globals& g, const std::vector<std::string>& names) {
  auto view = ProgressView::ForStderr(!g.json);
  Context ctx = InterruptibleContext().WithReporter(view);
  auto reg = openRegistry(false);
  if (!reg) {
    return Failed(g, reg.error());
  }
  if (auto st = (*reg)->EnsureGit(ctx); !st) {
    return Failed(g, st.error());
  }
  if ((*reg)->List().empty() && names.empty()) {
    std::cout << "No buckets to update.\n";
    return 0;
  }
  // Progress lines ("Updating 'x'...") go to stderr; JSON readers get stdout.
  auto st = (*reg)->Update(names, ctx);
  view->Finish();
  if (g.json) {
    Json out = {{"ok", static_cast<bool>(st)}};
    if (!st) out["error"] = st.error().Message();
    std::cout << DumpJson(out) << '\n';
  }
  if (!st) {
    return Failed(g, st.error());
  }
  return 0;
}

}  // namespace

void RegisterBucketCommands(CLI::App& app, Globals& g) {
  auto* cmd = app.add_subcommand("bucket", "Manage buckets (Git repositories of manifests)");
  cmd->fallthrough();
  cmd->require_subcommand(1);

  auto name = std::make_shared<std::string>();
  auto url = std::make_shared<std::string>();
  auto* add = cmd->add_subcommand("add", "Clone a bucket; a known name needs no URL");
  add->fallthrough();
  add->add_option("NAME", *name, "Bucket name")->required();
  add->add_option("URL", *url, "Repository address");
  add->callback([&g, name, url] { g.run = [&g, name, url] { return runAdd(g, *name, *url); }; });

  auto rmName = std::make_shared<std::string>();
  auto* rm = cmd->add_subcommand("rm", "Remove a bucket and its folder");
  rm->alias("remove");
  rm->fallthrough();
  rm->add_option("NAME", *rmName, "Bucket name")->required();
  rm->callback([&g, rmName] { g.run = [&g, rmName] { return runRemove(g, *rmName); }; });

  auto* list = cmd->add_subcommand("list", "List the buckets");
  list->fallthrough();
  list->callback([&g] { g.run = [&g] { return runList(g); }; });

  auto* known = cmd->add_subcommand("known", "List the buckets that can be added by name alone");
  known->fallthrough();
  known->callback([&g] { g.run = [&g] { return runKnown(g); }; });

  auto names = std::make_shared<std::vector<std::string>>();
  auto* update = cmd->add_subcommand("update", "Pull buckets (all when none is named)");
  update->fallthrough();
  update->add_option("NAME", *names, "Bucket names");
  update->callback([&g, names] { g.run = [&g, names] { return runUpdate(g, *names); }; });
}

}  // namespace zarn::cli
