// The running-process lookup. Paths are compared in one normalised form:
// absolute, cleaned, forward slashes, lower case. A watched folder that
// resolves through links is watched under its resolved name too, since the
// system reports the files a process holds by their real paths.
#include "core/procutil/procutil.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "core/base/strings.hpp"
#include "core/platform/platform.hpp"

#ifdef _WIN32
#include "core/platform/win_util.hpp"
// After windows.h, which it needs.
#include <tlhelp32.h>
#endif

namespace zarn::procutil {

namespace fs = std::filesystem;

namespace {

std::string normalise(std::string_view p) {
  std::string s(p);
  std::replace(s.begin(), s.end(), '\\', '/');
  // Through the platform's UTF-8 conversion: a path made from a narrow
  // string on Windows would go through the ANSI code page.
  s = platform::PathToUtf8(platform::PathFromUtf8(s).lexically_normal());
  std::replace(s.begin(), s.end(), '\\', '/');
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

Result<std::vector<std::string>> watched(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    if (p.empty()) continue;
    std::error_code ec;
    fs::path abs = fs::absolute(platform::PathFromUtf8(p), ec);
    if (ec) return Fail(Error::FromErrno("absolute " + p, ec.value()));
    out.push_back(normalise(platform::PathToUtf8(abs)));
    fs::path real = fs::weakly_canonical(abs, ec);
    if (!ec) out.push_back(normalise(platform::PathToUtf8(real)));
  }
  return out;
}

bool underAny(const std::string& path, const std::vector<std::string>& folders) {
  for (const auto& f : folders) {
    if (PathUnder(path, f)) return true;
  }
  return false;
}

std::string baseName(std::string_view path) {
  auto cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

#ifndef _WIN32

// A file unlinked while mapped reads "<path> (deleted)".
std::string stripDeleted(std::string s) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (s.ends_with(kDeleted)) s.resize(s.size() - kDeleted.size());
  return s;
}

std::vector<int> allPids() {
  std::vector<int> pids;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); })) {
      continue;
    }
    int pid = std::stoi(name);
    if (pid != 0) pids.push_back(pid);
  }
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  return pids;
}

// The program name the process list shows, else the executable's base name.
std::string processName(int pid, const std::string& exe) {
  std::string exe_name = baseName(exe);
  if (!exe_name.empty()) return exe_name;
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string comm;
  std::getline(in, comm);
  return comm;
}

// The executable of a process; empty when it cannot be queried (another
// user's process, a kernel thread, one that just ended).
std::string exePath(int pid) {
  std::error_code ec;
  fs::path target = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return {};
  return stripDeleted(target.string());
}

// The file paths mapped into a process, each once.
std::vector<std::string> modulePaths(int pid) {
  std::vector<std::string> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> seen;
  std::string line;
  while (std::getline(in, line)) {
    auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    std::string path = stripDeleted(line.substr(slash));
    if (seen.insert(path).second) out.push_back(std::move(path));
  }
  return out;
}

#else

struct ProcessEntry {
  DWORD pid = 0;
  std::string name;  // the executable's file name as the process list gives it
};

// Every process of the system once, from a Tool Help snapshot.
Result<std::vector<ProcessEntry>> allProcesses() {
  platform::detail::UniqueHandle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.Valid()) return Fail(platform::detail::WinError("list processes", {}));
  std::vector<ProcessEntry> out;
  std::set<DWORD> seen;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = ::Process32FirstW(snap.Get(), &e); more; more = ::Process32NextW(snap.Get(), &e)) {
    if (e.th32ProcessID == 0 || !seen.insert(e.th32ProcessID).second) continue;
    out.push_back({e.th32ProcessID, platform::detail::Narrow(e.szExeFile)});
  }
  return out;
}

// The full executable path of a process; empty when it cannot be asked
// (protected and system processes, one that just ended).
std::string exePath(DWORD pid) {
  platform::detail::UniqueHandle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!h.Valid()) return {};
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = static_cast<DWORD>(buf.size());
    if (::QueryFullProcessImageNameW(h.Get(), 0, buf.data(), &n)) {
      buf.resize(n);
      return platform::detail::Narrow(buf);
    }
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || buf.size() >= 32768) return {};
    buf.resize(buf.size() * 2);
  }
}

// The modules (the executable and every DLL, 32- and 64-bit) a process has
// loaded; empty when its module list cannot be read.
std::vector<std::string> modulePaths(DWORD pid) {
  platform::detail::UniqueHandle snap;
  // A process that is starting or loading answers ERROR_BAD_LENGTH for a
  // moment.
  for (int tries = 0; tries < 5; ++tries) {
    snap.Reset(::CreateToolhelp32Snapshot(TH32CS_SNAPMODULE | TH32CS_SNAPMODULE32, pid));
    if (snap.Valid() || ::GetLastError() != ERROR_BAD_LENGTH) break;
  }
  std::vector<std::string> out;
  if (!snap.Valid()) return out;
  MODULEENTRY32W m{};
  m.dwSize = sizeof m;
  for (BOOL more = ::Module32FirstW(snap.Get(), &m); more; more = ::Module32NextW(snap.Get(), &m)) {
    out.push_back(platform::detail::Narrow(m.szExePath));
  }
  return out;
}

#endif

}  // namespace

bool PathUnder(std::string_view path, std::string_view folder) {
  std::string p = normalise(path);
  std::string f = normalise(folder);
  if (p.empty() || f.empty()) return false;
  if (p == f) return true;
  if (f == "/") return p.starts_with('/');
  return p.size() > f.size() && p.starts_with(f) && p[f.size()] == '/';
}

#ifndef _WIN32

Result<std::vector<RunningProcess>> ProcessesBlockingRemove(const std::vector<std::string>& paths) {
  auto folders = watched(paths);
  if (!folders) return Fail(folders.error());
  std::vector<RunningProcess> out;
  if (folders->empty()) return out;
  for (int pid : allPids()) {
    std::string exe = exePath(pid);
    if (exe.empty() || !underAny(exe, *folders)) continue;
    out.push_back({pid, processName(pid, exe), exe});
  }
  return out;
}

Result<std::vector<RunningProcess>> ProcessesWithModulesFrom(const std::vector<std::string>& paths) {
  auto folders = watched(paths);
  if (!folders) return Fail(folders.error());
  std::vector<RunningProcess> out;
  if (folders->empty()) return out;
  for (int pid : allPids()) {
    for (const auto& mod : modulePaths(pid)) {
      if (!underAny(mod, *folders)) continue;
      out.push_back({pid, processName(pid, exePath(pid)), mod});
      break;
    }
  }
  return out;
}

#else

// The processes with a file under one of the watched folders among the
// paths `files_of` gives for them (first match named).
template <class FilesOf>
Result<std::vector<RunningProcess>> processesWithFileUnder(const std::vector<std::string>& paths, FilesOf files_of) {
  auto folders = watched(paths);
  if (!folders) return Fail(folders.error());
  std::vector<RunningProcess> out;
  if (folders->empty()) return out;
  auto procs = allProcesses();
  if (!procs) return Fail(procs.error());
  for (const auto& p : *procs) {
    for (const auto& file : files_of(p.pid)) {
      if (!underAny(file, *folders)) continue;
      out.push_back({static_cast<int>(p.pid), p.name.empty() ? baseName(file) : p.name, file});
      break;
    }
  }
  return out;
}

Result<std::vector<RunningProcess>> ProcessesBlockingRemove(const std::vector<std::string>& paths) {
  return processesWithFileUnder(paths, [](auto pid) {
    std::string exe = exePath(pid);
    return exe.empty() ? std::vector<std::string>{} : std::vector<std::string>{std::move(exe)};
  });
}

Result<std::vector<RunningProcess>> ProcessesWithModulesFrom(const std::vector<std::string>& paths) {
  return processesWithFileUnder(paths, [](auto pid) { return modulePaths(pid); });
}

#endif

Result<std::vector<RunningProcess>> ProcessesBlockingUninstall(const std::vector<std::string>& paths) {
  auto exes = ProcessesBlockingRemove(paths);
  if (!exes) return Fail(exes.error());
  auto mods = ProcessesWithModulesFrom(paths);
  if (!mods) return Fail(mods.error());
  std::map<int, RunningProcess> by_pid;
  for (auto& p : *exes) by_pid.emplace(p.PID, std::move(p));
  for (auto& p : *mods) by_pid.emplace(p.PID, std::move(p));
  std::vector<RunningProcess> out;
  for (auto& [pid, p] : by_pid) out.push_back(std::move(p));
  return out;
}

std::vector<std::string> ExplorerRestartArgs() {
  return {"-NoProfile", "-NonInteractive", "-Command",
          "Get-Process explorer -ErrorAction SilentlyContinue | Stop-Process -Force; Start-Sleep -Milliseconds 300; "
          "Start-Process explorer"};
}

Status RestartExplorer(const std::string& powershell, const Context& ctx) {
  platform::ProcessSpec spec;
  spec.argv = {powershell};
  for (auto& a : ExplorerRestartArgs()) spec.argv.push_back(std::move(a));
  spec.hide_window = true;
  // Explorer is back in well under a minute; a hung interpreter must not
  // hold the uninstall forever.
  spec.timeout = std::chrono::minutes(1);
  auto ran = platform::RunProcess(spec, ctx);
  if (!ran) return FailWrap("restart explorer", ran.error());
  if (auto err = ran->Err()) {
    std::string out(TrimView(ran->output));
    if (out.empty()) return FailWrap("restart explorer", *err);
    return Fail(Error::WrapText("restart explorer: " + err->Message() + ": " + out, *err));
  }
  // Explorer reloads its extensions as it starts: give it a moment before
  // the caller looks at who holds files.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return ctx.Check();
}

}  // namespace zarn::procutil
