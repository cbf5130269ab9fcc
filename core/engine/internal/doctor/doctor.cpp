/*
 * Finds out whether a root can work by trying things: it writes a file, probes the tools and
 * contacts GitHub. RunDoctorProgress gives each check a thread and a fixed slot, runCheck maps the
 * slot to its check function, and the finished report can go to ToJson or RecordDoctorActivity. A
 * check puts trouble into its DoctorCheck instead of ending the run, so one bad result does not
 * stop the others. A slot skipped by a cancelled run keeps its defaults and is known by its empty
 * id.
 */
#include "core/engine/internal/doctor/doctor.hpp"

#include <mutex>
#include <thread>

#include "core/bucket/bucket.hpp"
#include "core/cache/activity.hpp"
#include "core/cache/index.hpp"
#include "core/engine/internal/tools/tools.hpp"
#include "core/git/git.hpp"
#include "core/layout/layout.hpp"
#include "core/message/message.hpp"
#include "core/net/net.hpp"
#include "core/platform/platform.hpp"
#include "core/shim/shim.hpp"

namespace zarn::doctor {
namespace {

constexpr std::string_view kUserAgent = "Zarnkit-Doctor/1.0";
constexpr std::string_view kWriteTestFile = ".doctor-write-test";

struct ToolRow {
  std::string_view id;
  std::string_view missing_key;
  std::string_view hint_key;
  std::string_view in_path_key;  // empty: none
  std::string_view will_bootstrap_key;
  // ToolCheck reads this flag without testing the platform; together with a will_bootstrap_key it
  // turns a missing tool into a pass.
  bool bootstraps_on_windows;
  std::string_view startup_note_key;  // carried for the desktop's start-up notes
};

constexpr std::array<ToolRow, 4> kToolRows = {{
    {"git", "doctor.git.missing", "doctor.hint.git_install", "doctor.git.in_path", "doctor.git.will_bootstrap", true,
     "doctor.startup.git_note"},
    {"seven_zip", "doctor.seven_zip.missing", "doctor.hint.seven_zip", "", "doctor.seven_zip.will_bootstrap", true,
     "doctor.startup.seven_zip_note"},
    {"dark", "doctor.dark.missing", "doctor.hint.dark", "", "doctor.dark.will_bootstrap", true, ""},
    {"innounp", "doctor.innounp.missing", "doctor.hint.innounp", "", "doctor.innounp.will_bootstrap", true, ""},
}};

void setHint(DoctorCheck& c, std::string_view key) {
  c.HintKey = std::string(key);
  c.Hint = message::FormatEN(key);
}

// The check of one slot; the tool checks probe here so each runs on its task.
DoctorCheck runCheck(size_t slot, const Options& opts, const Context& ctx) {
  // The case numbers are positions in kCheckIDs, with github, slot 6, falling to the default.
  // Adding or moving a check means changing both places, or results land in the wrong slot.
  switch (slot) {
    case 0:
      return CheckRoot(opts.Root);
    case 1:
      return ToolCheck("git", tools::ProbeGit(opts.Root));
    case 2:
      return ToolCheck("seven_zip", tools::ProbeSevenZip(opts.Root));
    case 3:
      return ToolCheck("dark", tools::ProbeDark(opts.Root));
    case 4:
      return ToolCheck("innounp", tools::ProbeInnounp(opts.Root));
    case 5:
      return CheckShimDir(opts);
    default:
      return CheckGitHub(opts, ctx);
  }
}

}  // namespace

Json ToJson(const DoctorCheck& c) {
  // These two are written even for a check that never ran, as an empty id and false; the other
  // fields appear just when they hold text.
  Json j{{"id", c.ID}, {"ok", c.OK}};
  if (!c.DetailKey.empty()) j["detailKey"] = c.DetailKey;
  if (!c.DetailText.empty()) j["detail"] = c.DetailText;
  if (!c.HintKey.empty()) j["hintKey"] = c.HintKey;
  if (!c.Hint.empty()) j["hint"] = c.Hint;
  return j;
}

Json ToJson(const DoctorReport& r) {
  Json checks = Json::array();
  for (const auto& c : r.Checks) checks.push_back(ToJson(c));
  return Json{{"checks", std::move(checks)}, {"ok", r.OK}};
}

Options OptionsFor(const fs::path& root, const config::Settings& settings) {
  Options o;
  o.Root = root;
  o.Hosts = settings.Hosts;
  o.Proxies = settings.GitHubProxies;
  // Without a known "main" this is empty, and CheckGitHub then goes straight to the HTTP probes.
  o.MainBucketURL = bucket::GetKnownBucketURL(settings.File.KnownBucketURLs, "main").value_or("");
  return o;
}

DoctorCheck CheckRoot(const fs::path& root) {
  DoctorCheck c{.ID = "zarn_root"};
  if (root.empty()) {
    c.DetailKey = "doctor.zarn_root.unknown";
    setHint(c, "doctor.hint.zarn_root_access");
    return c;
  }
  Status st = [&]() -> Status {
    std::error_code ec;
    // Creates the root, parents included, as a side effect of the check; a folder already there is
    // no error.
    fs::create_directories(root, ec);
    if (ec) return Fail(Error::FromErrno("mkdir " + root.string(), ec.value()));
    const fs::path probe = root / kWriteTestFile;
    if (auto w = platform::WriteFile(probe, "ok", fs::perms(0644)); !w) return w;
    fs::remove(probe, ec);
    if (ec) return Fail(Error::FromErrno("remove " + probe.string(), ec.value()));
    return {};
  }();
  if (st) {
    c.OK = true;
    c.DetailText = root.string();
    return c;
  }
  c.DetailKey = "doctor.zarn_root.not_writable";
  c.DetailText = root.string() + ": " + st.error().Message();
  setHint(c, "doctor.hint.zarn_root_access");
  return c;
}

DoctorCheck ToolCheck(std::string_view id, const tools::ToolAvailability& probe) {
  DoctorCheck c{.ID = std::string(id)};
  const ToolRow* row = nullptr;
  for (const auto& r : kToolRows) {
    if (r.id == id) row = &r;
  }
  if (!row) {
    c.DetailText = "unknown tool check";
    return c;
  }
  if (probe.OK) {
    c.OK = true;
    // Git on PATH is described by its key alone. A git found elsewhere shows its path, as do the
    // other tools even when they are on PATH, because their in_path_key is empty.
    if (!row->in_path_key.empty() && probe.InSystemPath) {
      c.DetailKey = std::string(row->in_path_key);
    } else {
      c.DetailText = probe.Path.string();
    }
    return c;
  }
  // The bootstrapper fetches every one of these tools on first need, so a
  // missing tool is no failure as long as the row says so.
  if (row->bootstraps_on_windows && !row->will_bootstrap_key.empty()) {
    c.OK = true;
    c.DetailKey = std::string(row->will_bootstrap_key);
    return c;
  }
  c.DetailKey = std::string(row->missing_key);
  setHint(c, row->hint_key);
  return c;
}

DoctorCheck CheckShimDir(const Options& opts) {
  DoctorCheck c{.ID = "shim_dir"};
  auto mgr = shim::NewManager(layout::RootLayout(opts.Root));
  if (!mgr) {
    c.DetailText = mgr.error().Message();
    return c;
  }
  c.DetailText = mgr->BinDir().string();
  if (mgr->InPath(opts.SearchPath)) {
    c.OK = true;
    c.DetailKey = "doctor.shim.in_path";
    return c;
  }
  c.DetailKey = "doctor.shim.not_in_path";
  setHint(c, "doctor.hint.shim_path");
  return c;
}

std::string BaseAddress(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  // For the GitHub address with a final slash, the scheme mark is at 5, the search starts at 8 and
  // finds the slash at 18, so 18 characters are kept. With no slash, path is npos and substr keeps
  // the whole URL.
  const size_t path = url.find('/', scheme + 3);
  return std::string(url.substr(0, path));
}

std::string MirrorLabel(std::string_view candidate, std::string_view base) {
  // The empty test matters because every string ends with an empty base, which would return long
  // candidates unshortened.
  if (!base.empty() && candidate.ends_with(base)) {
    std::string_view prefix = candidate.substr(0, candidate.size() - base.size());
    if (prefix.ends_with('/')) prefix.remove_suffix(1);
    return std::string(prefix);
  }
  // 80 characters pass whole; 81 become the first 77 plus three dots, 80 again.
  if (candidate.size() >= 81) return std::string(candidate.substr(0, 77)) + "...";
  return std::string(candidate);
}

Result<long> ProbeURL(const std::string& url, std::chrono::milliseconds timeout, const Context& ctx) {
  net::FetchOptions fo;
  fo.user_agent = std::string(kUserAgent);
  fo.timeout = timeout;
  fo.connect_timeout = timeout;
  fo.follow_redirects = true;
  // A 404 still proves that the host answered, while a 503 does not count.
  auto reachable = [](long s) { return s >= 200 && s <= 499; };
  // HEAD and GET each get the full time limit, so one probe may take about twice the timeout: 16
  // seconds for the default of 8.
  if (auto head = net::Response::Open(url, net::Method::Head, fo, ctx.WithTimeout(timeout))) {
    if (reachable(head->StatusCode())) return head->StatusCode();
  }
  // Looks at the caller's context, not the timed one: a HEAD that ran out of time still gets its
  // GET, a cancelled run does not.
  if (auto err = ctx.Err()) return Fail(std::move(*err));
  auto get = net::Response::Open(url, net::Method::Get, fo, ctx.WithTimeout(timeout));
  if (!get) return Fail(get.error());
  // The body is dropped unread with the response.
  if (!reachable(get->StatusCode())) return Fail("probe failed");
  return get->StatusCode();
}

DoctorCheck CheckGitHub(const Options& opts, const Context& ctx) {
  DoctorCheck c{.ID = "github"};
  // Git first: bucket updates need it, and it needs no HTTP probe when it works.
  if (auto git = tools::ProbeGit(opts.Root); git.OK && !opts.MainBucketURL.empty()) {
    git::Runner runner(git.Path.string(), opts.GitTimeout);
    // A failed ls-remote is no verdict yet: control falls through to the HTTP probes.
    if (runner.LsRemote(ctx, opts.MainBucketURL + ".git")) {
      c.OK = true;
      c.DetailKey = "doctor.github.git_ok";
      return c;
    }
  }
  const std::string base = BaseAddress(opts.Hosts.Web);
  if (!base.empty()) {
    if (auto st = ProbeURL(base, opts.ProbeTimeout, ctx)) {
      c.OK = true;
      c.DetailKey = "doctor.github.direct_ok";
      c.DetailText = "HTTP " + std::to_string(*st);
      return c;
    }
  }
  for (const auto& prefix : opts.Proxies) {
    std::string p = prefix;
    // One trailing slash is dropped so the join below adds the only one: prefixes ending in /gh/
    // and /gh give the same candidate.
    if (p.ends_with('/')) p.pop_back();
    const std::string candidate = p + "/" + base;
    if (auto st = ProbeURL(candidate, opts.ProbeTimeout, ctx)) {
      c.OK = true;
      c.DetailKey = "doctor.github.mirror_ok";
      c.DetailText = "HTTP " + std::to_string(*st) + ": " + MirrorLabel(candidate, base);
      return c;
    }
  }
  if (!opts.Proxies.empty()) {
    c.DetailKey = "doctor.github.all_failed";
    setHint(c, "doctor.hint.github_mirror");
  } else {
    c.DetailKey = "doctor.github.direct_failed";
    setHint(c, "doctor.hint.github_proxy");
  }
  return c;
}

DoctorReport RunDoctorProgress(const Options& opts, const Context& ctx, const OnStart& on_start,
                               const OnCheck& on_check) {
  DoctorReport report;
  // Sized before a thread starts, so the slots stay in place while the tasks write to them.
  report.Checks.resize(kCheckIDs.size());
  if (on_start) {
    for (auto id : kCheckIDs) on_start(id);
  }
  std::mutex mu;
  {
    // Leaving this block joins the threads. That keeps report, mu and the other captured
    // references valid inside the tasks, and makes the report complete before it is returned.
    std::vector<std::jthread> tasks;
    tasks.reserve(kCheckIDs.size());
    for (size_t slot = 0; slot < kCheckIDs.size(); ++slot) {
      tasks.emplace_back([&, slot] {
        // A cancelled task leaves its slot at the defaults, does not lower report.OK and does not
        // call on_check.
        if (ctx.Done()) return;
        DoctorCheck c = runCheck(slot, opts, ctx);
        {
          std::lock_guard lock(mu);
          report.Checks[slot] = c;
          if (!c.OK) report.OK = false;
        }
        // Called outside the lock so a slow callback does not hold up the other tasks. It must not
        // throw: an exception that leaves a thread ends the program.
        if (on_check) on_check(c);
      });
    }
  }
  return report;
}

DoctorReport RunDoctor(const Options& opts, const Context& ctx) { return RunDoctorProgress(opts, ctx, {}, {}); }

Status RecordDoctorActivity(cache::Index& index, const DoctorReport& report) {
  int64_t passed = 0;
  Json failed = Json::array();
  for (const auto& c : report.Checks) {
    // A slot that never ran has no id and counts in the total, but neither as passed nor as
    // failed. One pass, a failed shim_dir and one empty slot give passed 1, total 3 and shim_dir
    // alone in failedChecks.
    if (c.OK) {
      ++passed;
    } else if (!c.ID.empty()) {
      failed.push_back(c.ID);
    }
  }
  Json details{{"passed", passed}, {"total", report.Checks.size()}, {"ok", report.OK}};
  if (!failed.empty()) details["failedChecks"] = std::move(failed);
  return index.RecordActivity(cache::kOpDoctor, "", "", report.OK ? cache::kStatusSuccess : cache::kStatusFailed,
                              details);
}

}  // namespace zarn::doctor
