// zarn config get|set|list: the settings in config.json, read and written
// through the same functions the engine and the desktop program use.
#include <cstdlib>
#include <iostream>
#include <memory>

#include "cli/cli.hpp"
#include "cli/session.hpp"
#include "core/base/json.hpp"
#include "core/base/strings.hpp"
#include "core/config/config.hpp"

namespace zarn::cli {
namespace {

namespace cfg = zarn::config;
namespace fs = std::filesystem;

// Answers the config subcommands by turning the stored settings into one JSON object and picking
// keys out of it. Reading goes from ReadConfig through effective to lookup, and the result is
// printed by show or runList. Writing goes through set, which parses the text for the key's type
// and hands it to that key's writer; runSet then reads the file again to show the outcome. The
// callbacks registered at the end only put a closure in g.run, so nothing is read or written while
// the command line is parsed.
constexpr std::string_view kDescriptionsPrefix = "bucket_descriptions.";

// Every key as callers see it: stored values with defaults and normalisation.
Json effective(const cfg::Config& c) {
  // The keys put in here are the ones lookup and runList know. A new setting must be added here to
  // be shown and in set to be changed, since neither is derived from the other.
  Json j = Json::object();
  j["github_proxy"] = c.GitHubProxy;
  // The default and a stored number both pass through the normaliser, so the figure shown can
  // differ from the one in the file.
  j["download_workers"] = cfg::NormalizeDownloadWorkers(c.DownloadWorkers.value_or(cfg::kDefaultDownloadWorkers));
  j["bucket_check_interval_minutes"] = c.BucketCheckIntervalMinutes.value_or(cfg::kDefaultBucketCheckInterval);
  j["bucket_sync_mode"] = c.BucketSyncMode.value_or(std::string(cfg::kSyncManual));
  // These three are taken from the serialised form. One that is absent there becomes an empty
  // object, so the key is present in the result whatever the file holds.
  Json file = cfg::ConfigToJson(c);
  for (const char* key : {"bucket_descriptions", "manifest_download_overrides", "manifest_json_overrides"}) {
    j[key] = file.value(key, Json::object());
  }
  j["hidden_catalog_packages"] = c.HiddenCatalogPackages;
  j["verbose"] = c.Verbose;
  j["parallel_download"] = c.ParallelDownload;
  j["color"] = c.Color;
  j["zip_max_expansion_ratio"] = c.ZipMaxExpansionRatio.value_or(cfg::kDefaultZipMaxExpansionRatio);
  j["script_interpreter"] = c.ScriptInterpreter;
  j["download_stall_timeout"] = c.DownloadStallTimeout.value_or(cfg::kDefaultDownloadStallTimeout);
  return j;
}

// A string is printed without its JSON quotes; other values keep their JSON form, such as true or
// 8.
std::string plain(const Json& v) { return v.is_string() ? v.get<std::string>() : DumpJsonCompact(v); }

// Looks a key up in the effective settings; "bucket_descriptions.NAME" names
// one description.
Result<Json> lookup(const Json& all, std::string_view key) {
  // The prefix ends in a dot, so "bucket_descriptions.main" asks for bucket "main", while plain
  // "bucket_descriptions" falls through to the search below and yields the whole object.
  if (key.starts_with(kDescriptionsPrefix)) {
    std::string bucket = Trim(key.substr(kDescriptionsPrefix.size()));
    // A bucket with no description gives an empty string, not an error. The const operator[] needs
    // the key to exist, which effective guarantees.
    return all["bucket_descriptions"].value(bucket, std::string());
  }
  auto it = all.find(key);
  if (it == all.end()) return Fail("unknown config key " + Quote(key), ErrorKind::InvalidArgument);
  return *it;
}

// Accepts a decimal number with blanks around it: " 8 " gives 8, while "8x" leaves end at the x
// and is refused. Values outside 32 bits are refused too, so the final cast loses nothing.
Result<int> parseInt(std::string_view key, std::string_view text) {
  std::string t = Trim(text);
  char* end = nullptr;
  // strtol sets errno on overflow but never clears it, so an older ERANGE would otherwise reject a
  // good number.
  errno = 0;
  long v = std::strtol(t.c_str(), &end, 10);
  // The empty test is needed on its own: with no text, end already points at the terminating zero
  // and the second test would pass.
  if (t.empty() || *end != '\0' || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) {
    return Fail(std::string(key) + ": not a whole number: " + Quote(text), ErrorKind::InvalidArgument);
  }
  return static_cast<int>(v);
}

// Case and surrounding blanks do not matter, so " Yes " is true. Empty text counts as false; any
// other word is an error.
Result<bool> parseBool(std::string_view key, std::string_view text) {
  std::string t = ToLower(TrimView(text));
  if (t == "true" || t == "1" || t == "yes" || t == "on") return true;
  if (t == "false" || t == "0" || t == "no" || t == "off" || t.empty()) return false;
  return Fail(std::string(key) + ": not true or false: " + Quote(text), ErrorKind::InvalidArgument);
}

// Picks the writer by exact key name. Text that does not parse returns an error before a writer is
// called, so the stored settings are left as they were.
Status set(const fs::path& root, std::string_view key, std::string_view value) {
  if (key.starts_with(kDescriptionsPrefix)) {
    return cfg::SetConfigBucketDescription(root, key.substr(kDescriptionsPrefix.size()), value);
  }
  if (key == "github_proxy") return cfg::WriteConfigGitHubProxy(root, Trim(value));
  if (key == "bucket_sync_mode") return cfg::WriteConfigBucketSyncMode(root, value);
  // Both keys share the parsing, but only the worker count is normalised before it is written; the
  // interval reaches its writer as parsed.
  if (key == "download_workers" || key == "bucket_check_interval_minutes") {
    auto n = parseInt(key, value);
    if (!n) return Fail(n.error());
    return key == "download_workers" ? cfg::WriteConfigDownloadWorkers(root, cfg::NormalizeDownloadWorkers(*n))
                                     : cfg::WriteConfigBucketCheckInterval(root, *n);
  }
  if (key == "verbose" || key == "parallel_download" || key == "color") {
    auto on = parseBool(key, value);
    if (!on) return Fail(on.error());
    if (key == "verbose") return cfg::WriteConfigVerbose(root, *on);
    if (key == "parallel_download") return cfg::WriteConfigParallelDownload(root, *on);
    return cfg::WriteConfigColor(root, *on);
  }
  // Fractions are allowed here, so strtod takes the place of parseInt. The whole text must be used
  // up: "1.5" passes, "1.5x" does not.
  if (key == "zip_max_expansion_ratio") {
    std::string t = Trim(value);
    char* end = nullptr;
    double v = std::strtod(t.c_str(), &end);
    if (t.empty() || *end != '\0') {
      return Fail(std::string(key) + ": not a number: " + Quote(value), ErrorKind::InvalidArgument);
    }
    return cfg::WriteConfigZipMaxExpansionRatio(root, v);
  }
  if (key == "script_interpreter") return cfg::WriteConfigScriptInterpreter(root, value);
  if (key == "download_stall_timeout") {
    auto n = parseInt(key, value);
    if (!n) return Fail(n.error());
    return cfg::WriteConfigDownloadStallTimeout(root, *n);
  }
  // These keys can be read with get, so they get a message of their own instead of being called
  // unknown. Only bucket_descriptions has a form that set accepts, and only its message names it.
  for (std::string_view other :
       {"bucket_descriptions", "manifest_download_overrides", "manifest_json_overrides", "hidden_catalog_packages"}) {
    if (key == other) {
      return Fail("config key " + Quote(key) + " cannot be set from the command line" +
                      (key == "bucket_descriptions" ? "; use bucket_descriptions.<bucket>" : ""),
                  ErrorKind::InvalidArgument);
    }
  }
  return Fail("unknown config key " + Quote(key), ErrorKind::InvalidArgument);
}

// Prints one key: its value alone, or {"key": value} with --json.
int show(const Globals& g, const fs::path& root, const std::string& key) {
  auto c = cfg::ReadConfig(root);
  if (!c) return Failed(g, c.error());
  auto v = lookup(effective(*c), key);
  if (!v) return Failed(g, v.error());
  if (g.json) {
    std::cout << DumpJson(Json{{key, *v}}) << '\n';
  } else {
    // Objects and arrays go through DumpJson here, whereas runList keeps them compact to hold each
    // setting on one line.
    std::cout << (v->is_structured() ? DumpJson(*v) : plain(*v)) << '\n';
  }
  return 0;
}

int runList(Session& s) {
  const Globals& g = s.globals();
  auto root = s.RootPath();
  if (!root) return s.Failed(root.error());
  auto c = cfg::ReadConfig(*root);
  if (!c) return s.Failed(c.error());
  Json all = effective(*c);
  if (g.json) {
    std::cout << DumpJson(all) << '\n';
    return 0;
  }
  for (auto it = all.begin(); it != all.end(); ++it) std::cout << it.key() << " = " << plain(it.value()) << '\n';
  return 0;
}

int runGet(Session& s, const std::string& key) {
  const Globals& g = s.globals();
  auto root = s.RootPath();
  if (!root) return s.Failed(root.error());
  return show(g, *root, key);
}

int runSet(Session& s, const std::string& key, const std::string& value) {
  const Globals& g = s.globals();
  auto root = s.RootPath();
  if (!root) return s.Failed(root.error());
  std::error_code ec;
  // A first set may come before the root folder exists. A folder that is already there leaves ec
  // clear, so this can run every time.
  fs::create_directories(*root, ec);
  if (ec) return s.Failed(Error::Wrap("create zarn root", Error::FromErrno("", ec.value())));
  if (auto st = set(*root, key, value); !st) return s.Failed(st.error());
  // Echo what is stored now: normalisation may have changed the value.
  return show(g, *root, key);
}

}  // namespace

// The closures keep a reference to g, which must therefore outlive them.
void RegisterConfigCommands(CLI::App& app, Globals& g) {
  auto* config = app.add_subcommand("config", "Read and change the settings in config.json");
  // Exactly one of list, get and set must follow. That also makes it harmless for get and set to
  // share one key string below.
  config->require_subcommand(1);
  // Lets an option that the subcommand does not know be tried on its parent, so it may be typed
  // after the subcommand.
  config->fallthrough();

  auto* list = config->add_subcommand("list", "Print every setting");
  list->fallthrough();
  list->callback([&g] { g.run = [&g] { Session s(g); return runList(s); }; });

  // CLI11 writes the parsed text into this string after the function has returned. The shared
  // pointer copied into the closures keeps it alive until the command runs.
  auto key = std::make_shared<std::string>();
  auto* get = config->add_subcommand("get", "Print one setting");
  get->fallthrough();
  get->add_option("KEY", *key, "Setting name, or bucket_descriptions.<bucket>")->required();
  get->callback([&g, key] { g.run = [&g, key] { Session s(g); return runGet(s, *key); }; });

  auto value = std::make_shared<std::string>();
  auto* setCmd = config->add_subcommand("set", "Change one setting");
  setCmd->fallthrough();
  setCmd->add_option("KEY", *key, "Setting name, or bucket_descriptions.<bucket>")->required();
  setCmd->add_option("VALUE", *value, "New value")->required();
  setCmd->callback([&g, key, value] { g.run = [&g, key, value] {
      Session s(g);
      return runSet(s, *key, *value);
    }; });
}

}  // namespace zarn::cli
