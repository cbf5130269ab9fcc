// zarn export FILE, zarn diff FILE, zarn import FILE [--dry-run] [--yes]:
// this root written down as a snapshot, and another root's snapshot
// compared with this one or applied to it (missing buckets added, settings
// changed, missing packages installed, recorded versions made current and
// held).
//
// A snapshot file is someone else's input: it is checked in full before
// anything changes, and a new download mirror (github_proxy) is shown and
// applied only when the user agrees (--yes, or a yes at the terminal).
#include <fmt/format.h>

#include <iostream>

#include "cli/cli.hpp"
#include "cli/session.hpp"
#include "core/base/json.hpp"
#include "core/base/strings.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/internal/snapshot/snapshot.hpp"
#include "core/platform/platform.hpp"

namespace zarn::cli {
namespace {

// Snapshots list packages and buckets; a file this large is not one.
constexpr size_t kMaxSnapshotBytes = 16u << 20;

// One instance serves one subcommand. The id, source and notes fields get options only under
// export, dry_run and yes only under import, and diff fills nothing but file.
struct SnapshotArgs {
  std::string file;
  std::string id, source, notes;  // export
  bool dry_run = false;
  bool yes = false;
};

// Shared by diff and import. Read, size and parse failures all come back as errors here, so
// neither command has planned or changed anything when the input is bad. The name "-" means
// standard input.
Result<snapshot::Snapshot> readSnapshot(const std::string& file) {
  // The file read is given a cap one byte over the limit, so a file of exactly 16 MiB (16 << 20 =
  // 16777216 bytes) still fits and passes the size test below.
  auto text = file == "-" ? Result<std::string>(std::string(std::istreambuf_iterator<char>(std::cin), {}))
                          : platform::ReadFile(platform::PathFromUtf8(file), kMaxSnapshotBytes + 1);
  if (!text) return FailWrap("read snapshot " + file, text.error());
  if (text->size() > kMaxSnapshotBytes) {
    // Shifting right by 20 turns the byte limit back into MiB for the message: 16777216 >> 20 is
    // 16.
    return Fail(fmt::format("read snapshot {}: larger than {} MiB", file, kMaxSnapshotBytes >> 20),
                ErrorKind::InvalidArgument);
  }
  auto s = snapshot::ParseSnapshot(*text);
  if (!s) return FailWrap(file, s.error());
  return s;
}

// The names users know from config.json and "zarn config".
std::string settingName(std::string_view key) {
  // The keys inside a snapshot are not the names the user types. A key without a case here is
  // shown as it stands, so a newly added setting needs a line of its own to get its familiar name.
  if (key == snapshot::kKeyGitHubProxy) return "github_proxy";
  if (key == snapshot::kKeyDownloadWorkers) return "download_workers";
  if (key == snapshot::kKeyBucketSyncMode) return "bucket_sync_mode";
  return std::string(key);
}

// An empty value means the setting is unset on that side, so a first-time change reads as (none)
// -> "value" instead of showing a pair of empty quotes.
std::string shown(std::string_view value) { return value.empty() ? "(none)" : Quote(value); }

// The install reference comes first and the state marks follow in parentheses: a version that is
// both current and locked ends in " (current, held)", and one with neither mark gets no
// parentheses.
std::string packageLine(const snapshot::PackageEntry& p) {
  std::string line = snapshot::InstallRef(p);
  std::vector<std::string> marks;
  if (p.Current) marks.push_back("current");
  if (p.VersionLocked) marks.push_back("held");
  if (!marks.empty()) line += " (" + Join(marks, ", ") + ")";
  return line;
}

// Where the snapshot came from, every text of it escaped: it is outside input.
void printOrigin(const snapshot::Snapshot& s) {
  const auto& d = s.Device;
  // Takes the first name that is not empty: the display name, then the host name, then the device
  // ID. A device with only a host name and an ID is therefore shown by its host name.
  std::string who = !d.DisplayName.empty() ? d.DisplayName : !d.Hostname.empty() ? d.Hostname : d.DeviceID;
  std::cout << "Snapshot " << EscapeControls(s.ID) << " of " << EscapeControls(who);
  if (!d.OS.empty()) std::cout << " (" << EscapeControls(d.OS) << "/" << EscapeControls(d.Arch) << ")";
  if (!s.CreatedAt.empty()) std::cout << ", " << EscapeControls(s.CreatedAt);
  std::cout << '\n';
  if (!s.Notes.empty()) std::cout << "  notes: " << EscapeControls(s.Notes) << '\n';
}

// Human-readable form only; with --json the callers print snapshot::ToJson of the plan instead. A
// section with no entries is left out, title included.
void printPlan(const snapshot::Plan& p) {
  if (p.Empty()) {
    std::cout << "Nothing to do: this root has everything the snapshot lists.\n";
    return;
  }
  auto section = [](std::string_view title, size_t n) { std::cout << title << " (" << n << "):\n"; };
  if (!p.BucketsToAdd.empty()) {
    section("Buckets to add", p.BucketsToAdd.size());
    for (const auto& b : p.BucketsToAdd) {
      // An entry without a URL is listed as a known bucket, as there is no address to show for it.
      std::cout << "  " << b.Name << "  " << (b.URL.empty() ? "(known bucket)" : EscapeControls(b.URL)) << '\n';
    }
  }
  if (!p.ConfigChanges.empty()) {
    section("Settings to change", p.ConfigChanges.size());
    for (const auto& c : p.ConfigChanges) {
      std::cout << "  " << settingName(c.Key) << ": " << shown(c.From) << " -> " << shown(c.To) << '\n';
    }
  }
  if (!p.PackagesToInstall.empty()) {
    section("Packages to install", p.PackagesToInstall.size());
    for (const auto& e : p.PackagesToInstall) std::cout << "  " << packageLine(e) << '\n';
  }
  if (!p.PackagesToActivate.empty()) {
    section("Versions to make current", p.PackagesToActivate.size());
    for (const auto& e : p.PackagesToActivate) {
      std::cout << "  " << e.Name << " " << e.Version << (e.VersionLocked ? " (held)" : "") << '\n';
    }
  }
  // Flushed so that the plan is on the screen before import asks its question on stderr or starts
  // work.
  std::cout.flush();
}

// The plan from this root to the snapshot; a root that does not exist yet
// has nothing, and is not created to find that out.
Result<snapshot::Plan> planFor(Session& s, const snapshot::Snapshot& snap) {
  // Two things are tested: the Result fails when opening went wrong, while a null engine inside a
  // good Result means there is no root yet.
  auto e = s.Engine(Open::Existing);
  if (!e) return Fail(e.error());
  // The empty second argument stands for a root with no packages, buckets or settings, so the
  // snapshot is compared against nothing. This gives diff and import --dry-run a plan without
  // creating a root.
  if (!*e) return snapshot::Diff(snapshot::kModeInstallMissing, {}, snap.Core);
  return (*e)->DiffCoreSnapshot(snap, {});
}

// The snapshot is built and turned into text before the target is written, so an export that fails
// earlier leaves an existing file as it was.
int runExport(Session& s, const SnapshotArgs& a) {
  auto e = s.Engine(Open::Existing);
  if (!e) return s.Failed(e.error());
  if (!*e) {
    // The root path is looked up only for the message, and a failure of that lookup falls back to
    // the words "the root" so that the real error is still reported.
    auto root = s.RootPath();
    return s.Failed(Error("nothing to export: " + (root ? root->string() : std::string("the root")) + " does not exist",
                          ErrorKind::NotExist));
  }
  auto snap = (*e)->ExportCoreSnapshot({a.id, a.source, a.notes});
  if (!snap) return s.Failed(snap.error());
  std::string text = DumpJson(snapshot::ToJson(*snap)) + "\n";
  // Returns before the summary below, even with --json, because standard output is the snapshot
  // itself here and an extra line would spoil it for whoever reads the pipe.
  if (a.file == "-") {
    std::cout << text;
    return 0;
  }
  if (auto st = platform::AtomicWriteFile(platform::PathFromUtf8(a.file), text); !st) {
    return s.Failed(Error::Wrap("write " + a.file, st.error()));
  }
  if (s.globals().json) {
    std::cout << DumpJson(Json{{"file", a.file},
                               {"id", snap->ID},
                               {"packages", snap->Core.Packages.size()},
                               {"buckets", snap->Core.Buckets.size()}})
              << '\n';
  } else {
    std::cout << "Exported " << snap->Core.Packages.size() << " package versions and " << snap->Core.Buckets.size()
              << " buckets to " << a.file << '\n';
  }
  return 0;
}

// Differences are a normal answer, not a failure: the exit status is 0 whether or not the plan is
// empty, and scripts have to look at the JSON plan to tell the two apart.
int runDiff(Session& s, const SnapshotArgs& a) {
  auto snap = readSnapshot(a.file);
  if (!snap) return s.Failed(snap.error());
  auto plan = planFor(s, *snap);
  if (!plan) return s.Failed(plan.error());
  if (s.globals().json) {
    std::cout << DumpJson(snapshot::ToJson(*plan)) << '\n';
  } else {
    printOrigin(*snap);
    printPlan(*plan);
  }
  return 0;
}

// A yes typed at the terminal for the new mirror prefix.
bool confirmProxy(const snapshot::ConfigChange& c) {
  // The question goes to stderr, so with --json standard output still carries nothing but JSON.
  // The value is escaped first because it comes from the snapshot and is printed to a terminal.
  std::cerr << "The snapshot sets github_proxy to " << shown(EscapeControls(c.To))
            << ": every GitHub download will go through it.\nApply it? [y/N] " << std::flush;
  std::string answer;
  // End of input counts as a no, as does a bare Enter. Only "y" and "yes" agree, whatever their
  // case and surrounding blanks, so " Yes " is accepted and "yep" is not.
  if (!std::getline(std::cin, answer)) return false;
  answer = ToLower(Trim(answer));
  return answer == "y" || answer == "yes";
}

// The order matters: read, plan, show, stop for a dry run or an empty plan, settle the proxy
// question, and only then open the root for writing. Each return before that last step leaves the
// root unchanged.
int runImport(Session& s, const SnapshotArgs& a) {
  const Globals& g = s.globals();
  auto snap = readSnapshot(a.file);
  if (!snap) return s.Failed(snap.error());
  auto plan = planFor(s, *snap);
  if (!plan) return s.Failed(plan.error());
  if (!g.json) {
    printOrigin(*snap);
    printPlan(*plan);
  }
  if (a.dry_run || plan->Empty()) {
    // This JSON has no "steps" or "ok" key, unlike the one printed after applying. With nothing to
    // do and no --dry-run, dryRun is false and the plan is empty.
    if (g.json) std::cout << DumpJson(Json{{"dryRun", a.dry_run}, {"plan", snapshot::ToJson(*plan)}}) << '\n';
    if (!g.json && a.dry_run && !plan->Empty()) std::cout << "Dry run: nothing changed.\n";
    return 0;
  }

  snapshot::ApplyOptions opts;
  // Starts out as the --yes flag. Without the flag it turns true only after a yes at the prompt
  // below, and a plan without a proxy change leaves it false.
  opts.ConfirmGitHubProxy = a.yes;
  if (const auto* proxy = plan->GitHubProxyChange(); proxy && !a.yes) {
    // A snapshot read from standard input leaves nobody there to answer.
    if (a.file == "-" || !StdinIsTerminal() || !confirmProxy(*proxy)) {
      // A refusal ends the whole import, not just the proxy setting: buckets and packages are not
      // applied either. The message repeats the address so that it can be checked before running
      // again with --yes.
      return s.Failed(Error(fmt::format("the snapshot changes github_proxy to {}; nothing was changed: check the "
                                        "address and run again with --yes to apply it",
                                        shown(EscapeControls(proxy->To))),
                            ErrorKind::InvalidArgument));
    }
    opts.ConfirmGitHubProxy = true;
  }

  Json steps = Json::array();
  int failures = 0;
  // Runs for each step ApplyCoreSnapshot reports. It captures steps and failures by reference, so
  // both must outlive that call, and they are read only after it has returned.
  opts.Observer = [&](std::string_view action, std::string_view subject, const Status& st) {
    // Progress output is ended first so that the step's own line does not land in the middle of
    // it.
    s.FinishProgress();
    Json step{{"action", action}, {"subject", subject}, {"ok", static_cast<bool>(st)}};
    if (!st) {
      // A failed step is counted and printed at once, also with --json, and its message goes into
      // the steps array as well. The count later decides whether the overall error still has to be
      // reported.
      step["error"] = st.error().Message();
      ++failures;
      PrintError(st.error());
    } else if (!g.json) {
      std::string what = std::string(subject);
      // These words must match the action names the engine passes. An action not listed here
      // prints no line but is still recorded in steps.
      if (action == "bucket") std::cout << "Added bucket " << what << '\n';
      if (action == "config") std::cout << "Set " << settingName(subject) << '\n';
      if (action == "install") std::cout << "Installed " << what << '\n';
      if (action == "activate") std::cout << "Made " << what << " current\n";
      if (action == "lock") std::cout << "Held " << what << '\n';
      std::cout.flush();
    }
    steps.push_back(std::move(step));
  };
  // The first place import may create the root, which is why it comes after the dry-run return and
  // the proxy question.
  auto e = s.Engine(Open::Create);
  if (!e) return s.Failed(e.error());
  // The engine is handed the snapshot rather than the plan shown above, and it returns the plan it
  // worked from; the JSON below reports that returned one.
  auto [applied, st] = (*e)->ApplyCoreSnapshot(s.Ctx(), *snap, opts, s.Reporter());
  s.FinishProgress();
  // Failures the steps did not report (a refusal, a cancellation) end the
  // command the usual way.
  if (!st && failures == 0) return s.Failed(st.error());
  if (g.json) {
    Json out{{"dryRun", false}, {"plan", snapshot::ToJson(applied)}, {"steps", std::move(steps)}, {"ok", bool(st)}};
    if (!st) out["error"] = st.error().Message();
    std::cout << DumpJson(out) << '\n';
  } else if (st) {
    std::cout << "Imported " << a.file << '\n';
  } else {
    std::cout << failures << " step" << (failures == 1 ? "" : "s") << " failed; the rest of the snapshot was applied\n";
  }
  // When steps failed, the exit status comes from the overall error, not from the number of
  // failures.
  return st ? 0 : ExitStatusFor(st.error());
}

// Builds one subcommand. CLI11 writes the parsed values into the fields of a, and the callback
// holds a copy of the shared pointer, so the fields are still there when g.run is called after
// registration has returned.
template <class Fn>
void command(CLI::App& app, Globals& g, const char* name, const char* help, std::shared_ptr<SnapshotArgs> a, Fn run) {
  auto* cmd = app.add_subcommand(name, help);
  cmd->fallthrough();
  cmd->add_option("FILE", a->file, "Snapshot file (- for standard input or output)")->required();
  // Compared as string_view because == on two const char* would compare addresses, not text.
  if (std::string_view(name) == "export") {
    cmd->add_option("--id", a->id, "Snapshot identifier (default: a new random one)");
    cmd->add_option("--source", a->source, "Who made it (default: manual)");
    cmd->add_option("--notes", a->notes, "Free text kept with the snapshot");
  }
  if (std::string_view(name) == "import") {
    cmd->add_flag("--dry-run", a->dry_run, "Show the plan and change nothing");
    cmd->add_flag("--yes", a->yes, "Apply a changed github_proxy without asking");
  }
  cmd->callback([&g, a, run] {
    // Parsing only stores the work to do; the Session is made when g.run is called, and lives
    // until the command returns.
    g.run = [&g, a, run] {
      Session s(g);
      return run(s, *a);
    };
  });
}

}  // namespace

// Each subcommand gets its own SnapshotArgs, so a default or a parsed value of one cannot show up
// in another.
void RegisterSnapshotCommands(CLI::App& app, Globals& g) {
  command(app, g, "export", "Write this root's packages, buckets and settings to a snapshot file",
          std::make_shared<SnapshotArgs>(), runExport);
  command(app, g, "diff", "Show what this root lacks of a snapshot", std::make_shared<SnapshotArgs>(), runDiff);
  command(app, g, "import", "Add what a snapshot has and this root lacks", std::make_shared<SnapshotArgs>(), runImport);
}

}  // namespace zarn::cli
