#pragma once
// The environment doctor: seven independent checks of whether this root can
// do its job (the root is writable, the helper tools are there or will be
// fetched on first need, the shim folder is on PATH, GitHub answers). The
// checks run at the same time and each is reported the moment it ends, so a
// slow network probe never holds back the local checks.

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/apperr/error.hpp"
#include "core/base/context.hpp"
#include "core/base/json.hpp"
#include "core/config/config.hpp"

namespace zarn::cache {
class Index;
}
namespace zarn::tools {
struct ToolAvailability;
}

namespace zarn::doctor {

namespace fs = std::filesystem;

// The checks in their fixed order: the order of the report and of the start
// notifications.
inline constexpr std::array<std::string_view, 7> kCheckIDs = {"zarn_root", "git",      "seven_zip", "dark",
                                                              "innounp",   "shim_dir", "github"};

struct DoctorCheck {
  std::string ID;
  bool OK = false;
  std::string DetailKey;   // message catalog key
  std::string DetailText;  // a free text: a path, an HTTP status
  std::string HintKey;     // message catalog key
  std::string Hint;        // the English text of HintKey
  friend bool operator==(const DoctorCheck&, const DoctorCheck&) = default;
};

struct DoctorReport {
  std::vector<DoctorCheck> Checks;  // one slot per check; empty when it never ran
  bool OK = true;
};

// {"id", "ok", "detailKey"?, "detail"?, "hintKey"?, "hint"?}
Json ToJson(const DoctorCheck& c);
// {"checks": [...], "ok"}
Json ToJson(const DoctorReport& r);

struct Options {
  fs::path Root;
  config::GitHubHosts Hosts;              // the web host is the one probed
  std::vector<std::string> Proxies;       // mirror prefixes, in order
  std::string MainBucketURL;              // repository of the known bucket "main", no ".git"
  std::optional<std::string> SearchPath;  // PATH value for the shim check; the process's when unset
  std::chrono::milliseconds ProbeTimeout{std::chrono::seconds(8)};  // each of HEAD and GET
  std::chrono::seconds GitTimeout{300};
};
// The options of a root from its settings.
Options OptionsFor(const fs::path& root, const config::Settings& settings);

using OnStart = std::function<void(std::string_view id)>;
// Called from the task that ran the check, in completion order; may be
// called from several tasks at once.
using OnCheck = std::function<void(const DoctorCheck& check)>;

DoctorReport RunDoctorProgress(const Options& opts, const Context& ctx, const OnStart& on_start,
                               const OnCheck& on_check);
DoctorReport RunDoctor(const Options& opts, const Context& ctx);

// Writes the "doctor" activity record for a finished run.
Status RecordDoctorActivity(cache::Index& index, const DoctorReport& report);

// ---- the single checks, for the runner and for tests ----
DoctorCheck CheckRoot(const fs::path& root);
// The tool rows map a probe result to a check (id: git, seven_zip, dark, innounp).
DoctorCheck ToolCheck(std::string_view id, const tools::ToolAvailability& probe);
DoctorCheck CheckShimDir(const Options& opts);
DoctorCheck CheckGitHub(const Options& opts, const Context& ctx);

// The scheme and host of a URL ("https://github.com/" gives "https://github.com").
std::string BaseAddress(std::string_view url);
// What a mirror candidate is shown as (see CheckGitHub).
std::string MirrorLabel(std::string_view candidate, std::string_view base);
// HEAD, then GET: the status when the host answered (200-499).
Result<long> ProbeURL(const std::string& url, std::chrono::milliseconds timeout, const Context& ctx);

}  // namespace zarn::doctor
