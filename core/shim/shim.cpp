/*
 * Creates, removes, lists and runs shims, each a configuration file in one folder paired with an
 * executable or script in another. NewManager prepares both folders and tries to keep a runner
 * copy in the root, so later lookups can stop at the first candidate. Create validates its input,
 * writes the configuration and then copies the runner, or writes a script that comes back through
 * shim-run when no runner is accepted. Run reads the same configuration, resolves the command
 * without the shims folder and passes it to the system layer. Writes go through an atomic replace,
 * and names are checked before they become paths.
 */
#include "core/shim/shim.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "core/base/log.hpp"
#include "core/base/strings.hpp"
#include "core/platform/platform.hpp"
#include "core/safepath/safepath.hpp"
#include "core/shim/os.hpp"

namespace zarn::shim {

namespace {

// Bounds the upward walk in StubCandidates, counting the program's own folder as the first level.
constexpr int kStubSearchDepth = 8;

// The cast parameter matters: tolower is undefined for negative char values, which bytes of
// non-ASCII UTF-8 text can be. Folding is per byte, not per character.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool SameElement(std::string_view a, std::string_view b) {
  if constexpr (platform::kCaseInsensitivePaths) return Lower(a) == Lower(b);
  return a == b;
}

// The executable of a shim: shims/<name> plus the platform's suffix.
fs::path ShimExePath(const fs::path& bin_dir, std::string_view name) {
  return bin_dir / (std::string(name) + std::string(platform::kExeSuffix));
}

// Must run before a name is joined to a folder. Remove and Run call it directly, Create through
// ValidateCreate.
Status CheckName(std::string_view name) { return safepath::ValidateSegment("shim name", name); }

Error invalid(std::string what) { return Error(std::move(what), ErrorKind::InvalidArgument); }

// A missing key and an explicit null both give an empty string; another non-string type is an
// error. Callers that need a value must therefore test for empty themselves, as Run does for the
// command.
Result<std::string> StringField(const Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(std::string("\"") + key + "\" is not a string");
  return it->get<std::string>();
}

// What a writer killed between its temporary file and the rename left of
// `target` ("<file>.tmp-<8 hex>"). Only files a minute old go: a younger one
// may be another program's write in flight.
void RemoveStaleTemps(const fs::path& target) {
  // For "tool.json" the prefix "tool.json.tmp-" has 14 characters, so only names of exactly 22
  // match. The length test keeps longer names that merely share the prefix.
  const std::string prefix = target.filename().string() + ".tmp-";
  const auto now = fs::file_time_type::clock::now();
  std::error_code ec;
  for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    std::string file = it->path().filename().string();
    if (!file.starts_with(prefix) || file.size() != prefix.size() + 8) continue;
    // A separate error code is used per file, so one that vanishes or cannot be removed does not
    // end the scan, which stops on ec.
    std::error_code tec;
    auto touched = fs::last_write_time(it->path(), tec);
    if (!tec && now - touched >= std::chrono::minutes(1)) fs::remove(it->path(), tec);
  }
}

Status WriteStub(const fs::path& stub, const fs::path& target) {
  auto bytes = platform::ReadFile(stub);
  if (!bytes) return FailWrap("read shim stub", bytes.error());
  // Replaced by rename, not rewritten in place: a running shim keeps its
  // old file and readers never see a torn one.
  if (auto st = platform::AtomicWriteFile(target, *bytes, fs::perms(0755)); !st) {
    return FailWrap("write shim", st.error());
  }
  return {};
}

// The program the fallback script calls: this program when it is zarn,
// otherwise whatever "zarn" the PATH offers.
std::string FallbackProgram(const StubSearch& search) {
  // A program that embeds this code under another name may not understand shim-run, so its path is
  // not used. The comparison ignores case, so "Zarn.exe" qualifies.
  if (search.self_exe && Lower(search.self_exe->filename().string()).starts_with("zarn")) {
    return search.self_exe->string();
  }
  return "zarn";
}

Status WriteFallback(const fs::path& target, std::string_view name, const StubSearch& search) {
  std::string program = FallbackProgram(search);
  fs::path file = target;
  std::string text;
  // Where executables need a suffix, script text cannot run under that name, so the suffix is
  // exchanged: with ".exe", tool.exe becomes tool.bat. Remove deletes that second name too.
  if constexpr (!platform::kExeSuffix.empty()) {
    std::string s = target.string();
    if (s.ends_with(platform::kExeSuffix)) s.resize(s.size() - platform::kExeSuffix.size());
    file = s + ".bat";
    text = BatchFallbackText(program, name);
  } else {
    text = ShellFallbackText(program, name);
  }
  if (auto st = platform::AtomicWriteFile(file, text, fs::perms(0755)); !st) return FailWrap("write shim", st.error());
  return {};
}

}  // namespace

std::string StubFileName() { return layout::RootLayout::ShimStubFileName(); }

// ---- Configuration ---------------------------------------------------------

Json ConfigToJson(const Config& cfg) {
  Json j = Json::object();
  j["name"] = cfg.name;
  j["command"] = cfg.command;
  if (!cfg.args.empty()) j["args"] = cfg.args;
  if (!cfg.env.empty()) {
    Json env = Json::object();
    for (const auto& [k, v] : cfg.env) env[k] = v;
    j["env"] = std::move(env);
  }
  j["path"] = cfg.path;
  return j;
}

Result<std::string> EncodeConfig(const Config& cfg) {
  try {
    // The strict handler makes the library throw on invalid UTF-8, and the catch below turns that
    // into an ordinary error. The false argument keeps non-ASCII characters as they are instead of
    // escaping them.
    return ConfigToJson(cfg).dump(2, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception& e) {
    return Fail(e.what(), ErrorKind::InvalidArgument);
  }
}

Result<Config> DecodeConfig(std::string_view text) {
  auto doc = ParseJson(text);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail("not a JSON object");
  Config cfg;
  // Missing fields decode as empty and unknown keys are ignored, so a configuration without a
  // command still decodes: List returns it, while Run refuses it.
  for (auto [key, field] : {std::pair{"name", &cfg.name}, {"command", &cfg.command}, {"path", &cfg.path}}) {
    auto v = StringField(*doc, key);
    if (!v) return Fail(v.error());
    *field = std::move(*v);
  }
  if (auto it = doc->find("args"); it != doc->end() && !it->is_null()) {
    if (it->is_string()) {
      // Some tools write a lone argument as a plain string.
      cfg.args.push_back(it->get<std::string>());
    } else if (it->is_array()) {
      for (const auto& a : *it) {
        // One wrong element rejects the whole configuration; skipping it would shift the remaining
        // arguments.
        if (!a.is_string()) return Fail("an \"args\" element is not a string");
        cfg.args.push_back(a.get<std::string>());
      }
    } else {
      return Fail("\"args\" is not a list");
    }
  }
  if (auto it = doc->find("env"); it != doc->end() && !it->is_null()) {
    if (!it->is_object()) return Fail("\"env\" is not an object");
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string()) return Fail("an \"env\" value is not a string");
      cfg.env[k] = v.get<std::string>();
    }
  }
  return cfg;
}

// ---- Stub lookup -----------------------------------------------------------

StubSearch StubSearch::FromProcess() {
  StubSearch s;
  s.self_exe = detail::SelfExePath();
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  // The current folder may have been deleted or be unreadable; cwd then stays unset and
  // StubCandidates leaves out its entries.
  if (!ec && !cwd.empty()) s.cwd = cwd;
  s.program_data = platform::GetEnv("PROGRAMDATA");
  return s;
}

std::vector<fs::path> StubCandidates(const layout::RootLayout& root, const StubSearch& search) {
  const std::string stub = StubFileName();
  std::vector<fs::path> out;
  auto add = [&](const fs::path& p) {
    // Cleaning is done on the text alone, without touching the disk, so a/./b and a/b count as one
    // candidate. The first occurrence keeps its place, which preserves the lookup order.
    fs::path clean = p.lexically_normal();
    for (const auto& seen : out) {
      if (platform::PathsEqual(seen, clean)) return;
    }
    out.push_back(std::move(clean));
  };
  if (!root.Root().empty()) add(root.ShimStub());
  if (search.self_exe && !search.self_exe->empty()) {
    std::error_code ec;
    // Links are resolved so that the walk starts in the folder where the program really lives, not
    // the one holding a link to it. If that fails, the path is used as given.
    fs::path self = fs::weakly_canonical(*search.self_exe, ec);
    if (ec) self = *search.self_exe;
    fs::path dir = self.parent_path();
    // Added before the loop so that a stub beside the program comes ahead of one in its "shim"
    // subfolder; the loop's repeat is dropped by add. With the stub named "shim",
    // /opt/zarn/bin/zarn gives /opt/zarn/bin/shim, /opt/zarn/bin/shim/shim, /opt/zarn/shim/shim,
    // /opt/zarn/shim and so on upwards.
    add(dir / stub);
    for (int i = 0; i < kStubSearchDepth && !dir.empty(); ++i) {
      add(dir / "shim" / stub);
      add(dir / stub);
      // The parent of a root folder is the folder itself, so without this stop the walk would
      // repeat it until the depth ran out.
      if (dir == dir.root_path() || dir.parent_path() == dir) break;
      dir = dir.parent_path();
    }
  }
  if (search.cwd && !search.cwd->empty()) {
    add(*search.cwd / "shim" / stub);
    add(*search.cwd / stub);
  }
  if (search.program_data && !search.program_data->empty()) {
    add(platform::PathFromUtf8(*search.program_data) / "zarn" / stub);
  }
  return out;
}

std::optional<fs::path> FindStub(const layout::RootLayout& root, const StubSearch& search) {
  // Normalized the same way as the candidates, so the comparison below recognizes the root's own
  // copy.
  const fs::path own = root.ShimStub().lexically_normal();
  for (const auto& cand : StubCandidates(root, search)) {
    std::error_code ec;
    // A folder called "shim" is a place to look in, not the stub itself.
    if (!fs::is_regular_file(cand, ec)) continue;
    // Shared and inherited places (the current folder, PROGRAMDATA, folders
    // above the program) are used only when no other user can have put the
    // file there; the root's own copy is this user's by definition.
    if (!platform::PathsEqual(cand, own) && !detail::PlacedByTrustedUser(cand)) {
      // A refused candidate does not end the search; a later one may still be accepted.
      log::Debug("  ignoring shim stub " + cand.string() + ": other users can write to it or its folder");
      continue;
    }
    return cand;
  }
  return std::nullopt;
}

// ---- Fallback scripts ------------------------------------------------------

std::string BatchFallbackText(std::string_view program, std::string_view name) {
  auto escape = [](std::string_view s) {
    std::string out;
    for (char c : s) {
      // A program path holding "50%" is written as "50%%", which cmd.exe reads back as a single
      // percent sign.
      if (c == '%') out += '%';
      out += c;
    }
    return out;
  };
  return "@echo off\r\n\"" + escape(program) + "\" shim-run \"" + escape(name) + "\" %*\r\n";
}

std::string ShellFallbackText(std::string_view program, std::string_view name) {
  // exec replaces the shell, so the program gets signals directly and its exit status is the
  // script's. The quoted "$@" keeps arguments with spaces whole and passes empty ones on.
  return "#!/bin/sh\nexec " + ShellQuote(program) + " shim-run " + ShellQuote(name) + " \"$@\"\n";
}

// ---- Manager ---------------------------------------------------------------

Status ValidateCreate(std::string_view name, const CreateOpts& opts) {
  if (auto st = CheckName(name); !st) return st;
  // front() is undefined on an empty string, so this test has to stay after CheckName.
  if (name.front() == '-') return Fail(invalid("invalid shim name " + Quote(name) + ": it starts with '-'"));
  for (const auto& [key, value] : opts.env) {
    if (key.empty()) return Fail(invalid("invalid environment variable name: it is empty"));
    // The explicit length 4 brings the NUL into the set; built from the bare literal, the view
    // would end before it and NUL would go unnoticed.
    if (key.find_first_of(std::string_view("=\r\n\0", 4)) != std::string::npos) {
      return Fail(invalid("invalid environment variable name " + Quote(key) +
                          ": it holds '=', a NUL character or a line break"));
    }
    // Line breaks are allowed in values, unlike in names; only NUL is refused, because it would
    // end the entry early.
    if (value.find('\0') != std::string::npos) {
      return Fail(invalid("invalid value of environment variable " + Quote(key) + ": it holds a NUL character"));
    }
  }
  for (const auto& arg : opts.args) {
    if (arg.find('\0') != std::string::npos) {
      return Fail(invalid("invalid argument " + Quote(arg) + ": it holds a NUL character"));
    }
  }
  return {};
}

Result<Manager> NewManager(const layout::RootLayout& root) { return NewManager(root, StubSearch::FromProcess()); }

Result<Manager> NewManager(const layout::RootLayout& root, StubSearch search) {
  Manager m;
  m.root_ = root;
  m.bin_dir_ = root.Shims();
  m.meta_dir_ = root.ShimsMeta();
  m.search_ = std::move(search);
  std::error_code ec;
  // Folders that already exist are no error, so a manager can be opened repeatedly on the same
  // root.
  fs::create_directories(m.bin_dir_, ec);
  if (ec)
    return FailWrap("failed to create shims directory", Error::FromErrno("mkdir " + m.bin_dir_.string(), ec.value()));
  fs::create_directories(m.meta_dir_, ec);
  if (ec) {
    return FailWrap("failed to create shims-meta directory",
                    Error::FromErrno("mkdir " + m.meta_dir_.string(), ec.value()));
  }
  fs::path own = root.ShimStub();
  // When the root already has a usable copy it is found first and left as it is, so nothing is
  // copied. Otherwise the stub found elsewhere is stored there, and the next lookup stops at the
  // first candidate.
  if (auto stub = FindStub(root, m.search_); stub && !platform::PathsEqual(*stub, own)) {
    // A failed copy only costs a lookup later.
    if (auto st = WriteStub(*stub, own); !st) log::Debug("  cannot cache shim stub: " + st.error().Message());
  }
  return m;
}

bool Manager::InPath(std::optional<std::string> path_list) const {
  // An explicitly given list wins even when it is empty; PATH is read only when no list was
  // passed.
  std::string list = path_list ? *path_list : platform::GetEnv("PATH").value_or("");
  const std::string want = bin_dir_.string();
  std::string_view rest = list;
  for (;;) {
    size_t sep = rest.find(platform::kPathListSep);
    // When no separator is left, sep is npos and substr takes the whole remainder, so the last
    // element is tested before the loop ends.
    if (SameElement(rest.substr(0, sep), want)) return true;
    if (sep == std::string_view::npos) return false;
    rest.remove_prefix(sep + 1);
  }
}

Status Manager::Create(std::string_view name, std::string_view command, const CreateOpts& opts) const {
  if (auto st = ValidateCreate(name, opts); !st) return st;
  // The command is stored twice on purpose: the last field is the path that tells which package
  // owns the shim.
  Config cfg{std::string(name), std::string(command), opts.args, opts.env, std::string(command)};
  auto text = EncodeConfig(cfg);
  if (!text) return FailWrap("marshal config", text.error());
  // By rename: a program stopped mid-write leaves the old configuration or
  // the new one, never a torn file the shim cannot read.
  const fs::path config = meta_dir_ / (cfg.name + ".json");
  // Leftovers are cleared for this target only, just before its new write; files of other shims
  // are not touched.
  RemoveStaleTemps(config);
  if (auto st = platform::AtomicWriteFile(config, *text, fs::perms(0644)); !st) {
    return FailWrap("write config", st.error());
  }
  fs::path target = ShimExePath(bin_dir_, name);
  RemoveStaleTemps(target);
  Status written = {};
  // The lookup is repeated for each shim, so a runner that appeared after the manager was opened
  // is still used. The configuration is already in place at this point, so the new executable has
  // something to read as soon as it exists.
  if (auto stub = FindStub(root_, search_)) {
    written = WriteStub(*stub, target);
  } else {
    written = WriteFallback(target, name, search_);
  }
  if (!written) return FailWrap("create shim", written.error());
  return {};
}

Status Manager::Remove(std::string_view name) const {
  if (auto st = CheckName(name); !st) return st;
  // The program first, its configuration last (the reverse of Create): a
  // removal stopped halfway never leaves a shim on PATH that cannot run.
  std::error_code ec;
  fs::remove(ShimExePath(bin_dir_, name), ec);
  RemoveStaleTemps(ShimExePath(bin_dir_, name));
  // A shim made without the runner program is a batch file on Windows.
  if constexpr (!platform::kExeSuffix.empty()) fs::remove(bin_dir_ / (std::string(name) + ".bat"), ec);
  fs::remove(meta_dir_ / (std::string(name) + ".json"), ec);
  RemoveStaleTemps(meta_dir_ / (std::string(name) + ".json"));
  return {};
}

Result<std::vector<Config>> Manager::List() const {
  std::error_code ec;
  fs::directory_iterator it(meta_dir_, ec);
  if (ec) return Fail(Error::FromErrno("open " + meta_dir_.string(), ec.value()));
  std::vector<fs::path> files;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    // A folder named like a configuration is passed over. The error code is separate, so a failed
    // type check does not end the scan.
    if (it->is_directory(type_ec)) continue;
    // Temporary files such as tool.json.tmp-1234abcd end differently and are left out here.
    if (!it->path().filename().string().ends_with(".json")) continue;
    files.push_back(it->path());
  }
  // A scan that breaks off fails the whole call, since a partial list would look complete. A
  // single file that cannot be read or decoded is only skipped below.
  if (ec) return Fail(Error::FromErrno("read " + meta_dir_.string(), ec.value()));
  // Directory order is unspecified, so sorting by file name keeps the result stable between calls.
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  std::vector<Config> out;
  for (const auto& f : files) {
    auto text = platform::ReadFile(f);
    if (!text) continue;
    auto cfg = DecodeConfig(*text);
    if (cfg) out.push_back(std::move(*cfg));
  }
  return out;
}

Result<int> Manager::Run(std::string_view name, const std::vector<std::string>& extra) const {
  if (auto st = CheckName(name); !st) return Fail(st.error());
  auto text = platform::ReadFile(meta_dir_ / (std::string(name) + ".json"));
  if (!text) return FailWrap("shim config not found", text.error());
  auto cfg = DecodeConfig(*text);
  if (!cfg) return FailWrap("invalid shim config", cfg.error());
  // Decoding accepts a missing command as empty, so it has to be caught here before anything is
  // started.
  if (cfg->command.empty()) return FailWrap("invalid shim config", Error("\"command\" is missing"));

  std::string program = cfg->command;
  // A command holding a separator is used as a path and skips the PATH search. The backslash
  // counts as a separator only on platforms with an executable suffix; elsewhere it is an ordinary
  // file name character.
  if (program.find('/') == std::string::npos &&
      (platform::kExeSuffix.empty() || program.find('\\') == std::string::npos)) {
    // A bare name is looked up on PATH without the shims folder: there it
    // would find this very shim (or its fallback script calling us again).
    const std::string path = platform::GetEnv("PATH").value_or("");
    std::string list;
    std::string_view rest = path;
    for (;;) {
      size_t sep = rest.find(platform::kPathListSep);
      std::string_view elem = rest.substr(0, sep);
      // With the shims folder at /r/shims, the list /a:/r/shims:/b becomes /a:/b. Empty elements
      // are dropped as well; on POSIX systems they would mean the current folder.
      if (!elem.empty() && !platform::PathsEqual(platform::PathFromUtf8(elem), bin_dir_)) {
        if (!list.empty()) list += platform::kPathListSep;
        list += elem;
      }
      if (sep == std::string_view::npos) break;
      rest.remove_prefix(sep + 1);
    }
    auto found = platform::FindExecutable(program, list);
    if (!found) {
      return FailWrap("run command",
                      Error("exec " + program + ": executable file not found in $PATH", ErrorKind::NotExist));
    }
    program = found->string();
  }
  std::vector<std::string> argv;
  argv.reserve(1 + cfg->args.size() + extra.size());
  // argv[0] stays the command as configured, even when the program started is the full path found
  // on PATH. Configured arguments come before the caller's: args {"-v"} with extra {"x"} gives
  // command, -v, x.
  argv.push_back(cfg->command);
  argv.insert(argv.end(), cfg->args.begin(), cfg->args.end());
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto status = detail::RunAttached(program, argv, cfg->env);
  // Only a failure to start or wait is an error here; a program that ran and ended with a nonzero
  // status is returned as a normal result.
  if (!status) return FailWrap("run command", status.error());
  return *status;
}

}  // namespace zarn::shim
