// What is installed and whether it is current: zarn list, zarn status,
// zarn versions, and holding a package at its version (hold / unhold).
#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <sstream>

#include "cli/cli.hpp"
#include "cli/session.hpp"
#include "cli/table.hpp"
#include "core/apps/apps.hpp"
#include "core/base/json.hpp"
#include "core/base/strings.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/versions.hpp"
#include "core/humanize/humanize.hpp"

namespace zarn::cli {
namespace {

// Reports on installed packages and sets or lifts their version lock, all through the engine. Each
// command opens the engine with Open::Existing and must cope with a null one: the listings and the
// status then show nothing, while hold, unhold and versions answer with this error. The two
// listings compare the names asked for with those found through checkNamed, after collecting their
// rows. Output is either one JSON value or text.
Error notInstalled(std::string_view name) {
  return Error(fmt::format("{} is not installed", name), ErrorKind::PackageNotInstalled);
}

// The detected version worth showing: one that says something else than
// the recorded version.
std::string shownDetected(const types::Package& p) {
  // Both versions are normalised before they are compared, so a mere difference in spelling leaves
  // the column blank.
  if (p.DetectedVersion.empty() || engine::normalizeVersion(p.DetectedVersion) == engine::normalizeVersion(p.Version))
    return {};
  return p.DetectedVersion;
}

// Names the user asked for that the listing does not hold.
Status checkNamed(const std::vector<std::string>& named, const std::vector<std::string>& found) {
  // Stops at the first name without a match, so only that one is reported. With no names given the
  // loop does not run and the result is success.
  for (const auto& n : named) {
    if (std::none_of(found.begin(), found.end(), [&](const std::string& f) { return apps::SamePackageName(f, n); }))
      return Fail(notInstalled(n));
  }
  return {};
}

// An empty names list means no restriction.
struct ListArgs {
  std::vector<std::string> names;
  bool all_versions = false;
};

int listAllVersions(Session& s, engine::Engine* e, const ListArgs& a) {
  std::vector<engine::InstalledPackageVersions> list;
  // Stays empty when e is null, and the rest of the function then works without the engine.
  if (e) {
    auto got = e->ListInstalledAllVersions(a.names);
    if (!got) return s.Failed(got.error());
    list = std::move(*got);
  }
  std::vector<std::string> found;
  Json out = Json::array();
  std::vector<std::vector<std::string>> rows;
  for (const auto& v : list) {
    found.push_back(v.Name);
    out.push_back(engine::ToJson(v));
    std::vector<std::string> shown;
    // Marks the current version: 1.2 and 1.1 with 1.1 current are shown as "1.2 1.1*".
    for (const auto& ver : v.Versions) shown.push_back(ver == v.Current ? ver + "*" : ver);
    rows.push_back({v.Name, Join(shown, " ")});
  }
  // Read this with care: a Status is true on success, so missing is true when no name is missing.
  auto missing = checkNamed(a.names, found);
  if (s.globals().json) {
    // With --json a missing name suppresses the listing, leaving only the failure. The text form
    // below still prints the packages that were found.
    if (missing) std::cout << DumpJson(out) << '\n';
  } else if (!rows.empty()) {
    PrintTable(std::cout, {"Name", "Versions (* current)"}, rows);
  } else if (missing) {
    std::cout << "No packages installed.\n";
  }
  return missing ? 0 : s.Failed(missing.error());
}

int runList(Session& s, const ListArgs& a) {
  auto e = s.Engine(Open::Existing);
  if (!e) return s.Failed(e.error());
  if (a.all_versions) return listAllVersions(s, *e, a);
  std::vector<types::Package> list;
  if (*e) {
    engine::ListOptions opts;
    opts.Filter = a.names;
    auto got = (*e)->ListInstalledPackages(s.Ctx(), opts, nullptr);
    if (!got) return s.Failed(got.error());
    list = std::move(*got);
  }
  std::vector<std::string> found;
  Json out = Json::array();
  std::vector<std::vector<std::string>> rows;
  for (auto& p : list) {
    found.push_back(p.Name);
    // Using *e without a test is sound here, because the list has entries only if the engine was
    // there to fill it.
    bool locked = (*e)->IsPackageVersionLocked(p.Name);
    p.Manifest.reset();  // the summary is for the desktop's detail pane
    Json j = types::ToJson(p);
    j["locked"] = locked;
    out.push_back(std::move(j));
    // A size of zero or less leaves its column blank.
    rows.push_back({p.Name, p.Version, shownDetected(p), p.Bucket,
                    p.InstalledSize > 0 ? humanize::Size(p.InstalledSize) : "", locked ? "held" : ""});
  }
  auto missing = checkNamed(a.names, found);
  if (s.globals().json) {
    if (missing) std::cout << DumpJson(out) << '\n';
  } else if (!rows.empty()) {
    PrintTable(std::cout, {"Name", "Version", "Detected", "Bucket", "Size", "Lock"}, rows);
  } else if (missing) {
    std::cout << "No packages installed.\n";
  }
  return missing ? 0 : s.Failed(missing.error());
}

// Updates, copies updated outside zarn and broken installs on one screen.
int runStatus(Session& s) {
  auto e = s.Engine(Open::Existing);
  if (!e) return s.Failed(e.error());
  std::vector<engine::PackageUpdate> updates;
  std::vector<engine::UncheckedPackage> unchecked;
  std::vector<types::Package> drifted;
  std::vector<engine::BrokenInstall> broken;
  // Without an engine the four lists stay empty, which ends in an empty JSON report or the
  // up-to-date message.
  if (*e) {
    auto u = (*e)->CheckInstalledUpdates();
    if (!u) return s.Failed(u.error());
    updates = std::move(u->Updates);
    unchecked = std::move(u->Unchecked);
    auto list = (*e)->ListInstalledPackages(s.Ctx(), {}, nullptr);
    if (!list) return s.Failed(list.error());
    // Only packages marked as updated outside zarn are moved out; the rest of the list is dropped.
    for (auto& p : *list) {
      if (p.ExternallyUpdated) drifted.push_back(std::move(p));
    }
    auto b = (*e)->ListBrokenInstalls();
    if (!b) return s.Failed(b.error());
    broken = std::move(*b);
  }
  // All four keys are present even when their arrays are empty, and this branch comes before the
  // up-to-date message so that --json yields the same shape each time.
  if (s.globals().json) {
    Json j{{"updates", Json::array()},
           {"unchecked", Json::array()},
           {"externallyUpdated", Json::array()},
           {"broken", Json::array()}};
    for (const auto& u : updates) {
      j["updates"].push_back({{"name", u.Name},
                              {"installedVersion", u.InstalledVersion},
                              {"latestVersion", u.LatestVersion},
                              {"bucket", u.Bucket}});
    }
    for (const auto& u : unchecked) {
      j["unchecked"].push_back(
          {{"name", u.Name}, {"installedVersion", u.InstalledVersion}, {"bucket", u.Bucket}, {"reason", u.Reason}});
    }
    for (const auto& p : drifted) {
      j["externallyUpdated"].push_back({{"name", p.Name},
                                        {"version", p.Version},
                                        {"detectedVersion", p.DetectedVersion},
                                        {"versionDetectSrc", p.VersionDetectSrc}});
    }
    for (const auto& b : broken) j["broken"].push_back(engine::ToJson(b));
    std::cout << DumpJson(j) << '\n';
    return 0;
  }
  if (updates.empty() && unchecked.empty() && drifted.empty() && broken.empty()) {
    std::cout << "Everything is up to date.\n";
    return 0;
  }
  // Prints a titled table with its lines indented. The table is first written to a string, since
  // PrintTable itself is not told about the indent.
  auto section = [](std::string_view title, size_t n, const std::vector<std::vector<std::string>>& rows) {
    // Must come before rows.front() below, which is undefined for an empty vector.
    if (n == 0) return;
    std::cout << title << " (" << n << "):\n";
    std::ostringstream table;
    // The number of columns is taken from the first row, so the rows of one section need the same
    // width.
    PrintTable(table, std::vector<std::string>(rows.front().size(), ""), rows);
    std::istringstream lines(table.str());
    std::string line;
    std::getline(lines, line);  // the empty header
    while (std::getline(lines, line)) std::cout << "  " << line << '\n';
  };
  std::vector<std::vector<std::string>> rows;
  for (const auto& u : updates) rows.push_back({u.Name, u.InstalledVersion, "->", u.LatestVersion, u.Bucket});
  section("Updates available", updates.size(), rows);
  // The same vector serves every section and has to be emptied first, or earlier rows would turn
  // up again under the next title.
  rows.clear();
  for (const auto& u : unchecked) rows.push_back({u.Name, u.InstalledVersion, "could not check: " + u.Reason});
  section("Not checked", unchecked.size(), rows);
  rows.clear();
  for (const auto& p : drifted) {
    rows.push_back({p.Name, p.Version, "->", p.DetectedVersion, "(" + p.VersionDetectSrc + ")"});
  }
  section("Updated outside zarn", drifted.size(), rows);
  rows.clear();
  for (const auto& b : broken) rows.push_back({b.Name, b.Reason});
  section("Broken installs", broken.size(), rows);
  return 0;
}

// Serves both hold and unhold; locked is the state wanted.
int runHold(Session& s, const std::string& name, bool locked) {
  auto e = s.Engine(Open::Existing);
  if (!e) return s.Failed(e.error());
  if (!*e) return s.Failed(notInstalled(name));
  if (auto st = (*e)->SetPackageVersionLock(name, locked); !st) return s.Failed(st.error());
  // The lock is already stored at this point. This lookup only supplies the version and name for
  // the message, so its failure leaves the version empty and does not fail the command.
  auto v = (*e)->GetPackageVersions(name);
  std::string version = v ? v->ActiveVersion : "";
  const std::string& shown = v ? v->Name : name;  // the package's own spelling
  if (s.globals().json) {
    std::cout << DumpJson(Json{{"name", shown}, {"version", version}, {"locked", locked}}) << '\n';
  } else if (locked) {
    // Gives "NAME is held at 1.2", or just "NAME is held" when the version could not be read.
    std::cout << shown << " is held" << (version.empty() ? "" : " at " + version) << '\n';
  } else {
    std::cout << shown << " is no longer held\n";
  }
  return 0;
}

int runVersions(Session& s, const std::string& name) {
  auto e = s.Engine(Open::Existing);
  if (!e) return s.Failed(e.error());
  if (!*e) return s.Failed(notInstalled(name));
  auto v = (*e)->GetPackageVersions(name);
  if (!v) return s.Failed(v.error());
  if (s.globals().json) {
    std::cout << DumpJson(engine::ToJson(*v)) << '\n';
    return 0;
  }
  for (const auto& entry : v->Versions) {
    std::cout << entry.Version;
    // The lock belongs to the package as a whole but is shown beside the active version only: "1.2
    // (active, held)".
    if (entry.Active) std::cout << " (active" << (v->VersionLocked ? ", held" : "") << ")";
    std::cout << '\n';
  }
  return 0;
}

}  // namespace

void RegisterListCommands(CLI::App& app, Globals& g) {
  // CLI11 fills this after the function has returned, so the closure shares ownership. The other
  // commands that take a name do the same with a string of their own.
  auto a = std::make_shared<ListArgs>();
  auto* list = app.add_subcommand("list", "List installed packages (with the version found on disk)");
  list->fallthrough();
  list->add_option("NAME", a->names, "Only these packages");
  list->add_flag("--all-versions", a->all_versions, "Every version kept side by side");
  list->callback([&g, a] {
    g.run = [&g, a] {
      Session s(g);
      return runList(s, *a);
    };
  });

  auto* status = app.add_subcommand("status", "Packages with updates, updated outside zarn, or broken");
  status->fallthrough();
  status->callback([&g] {
    g.run = [&g] {
      Session s(g);
      return runStatus(s);
    };
  });

  auto hold_name = std::make_shared<std::string>();
  auto* hold = app.add_subcommand("hold", "Keep a package at its version: updates pass it by");
  hold->fallthrough();
  hold->add_option("NAME", *hold_name, "Package name")->required();
  hold->callback([&g, hold_name] {
    g.run = [&g, hold_name] {
      Session s(g);
      return runHold(s, *hold_name, true);
    };
  });

  auto unhold_name = std::make_shared<std::string>();
  auto* unhold = app.add_subcommand("unhold", "Let updates reach a held package again");
  unhold->fallthrough();
  unhold->add_option("NAME", *unhold_name, "Package name")->required();
  unhold->callback([&g, unhold_name] {
    g.run = [&g, unhold_name] {
      Session s(g);
      // The false is the only difference from hold: it lifts the lock through the same path.
      return runHold(s, *unhold_name, false);
    };
  });

  auto versions_name = std::make_shared<std::string>();
  auto* versions = app.add_subcommand("versions", "Versions of a package kept side by side, newest first");
  versions->fallthrough();
  versions->add_option("NAME", *versions_name, "Package name")->required();
  versions->callback([&g, versions_name] {
    g.run = [&g, versions_name] {
      Session s(g);
      return runVersions(s, *versions_name);
    };
  });
}

}  // namespace zarn::cli
