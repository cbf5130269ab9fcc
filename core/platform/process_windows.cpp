// Processes on Windows: CreateProcessW with a quoted command line, a job
// object holding the child and everything it starts (killed together on
// cancellation, time-out, or when we let go), pipes read by small threads.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cwctype>
#include <mutex>
#include <thread>

#include "core/base/strings.hpp"
#include "core/platform/platform.hpp"
#include "core/platform/win_util.hpp"

namespace zarn::platform {

using detail::Narrow;
using detail::UniqueHandle;
using detail::Widen;
using detail::WinError;

std::optional<Error> ProcessResult::Err() const {
  if (cancelled) return Error("context canceled", ErrorKind::Cancelled);
  if (timed_out) return Error("context deadline exceeded", ErrorKind::DeadlineExceeded);
  if (signaled) return Error("signal: " + std::to_string(term_signal));
  if (exit_code != 0) return Error("exit status " + std::to_string(exit_code));
  return std::nullopt;
}

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Output written by the child just before it ended is still collected; a
// descendant holding the pipe open longer is not waited for.
constexpr milliseconds kExitGrace{200};

// Variable names compare without case on Windows ("Path" is "PATH").
struct NoCase {
  bool operator()(const std::wstring& a, const std::wstring& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](wchar_t x, wchar_t y) { return std::towupper(x) < std::towupper(y); });
  }
};
using EnvMap = std::map<std::wstring, std::wstring, NoCase>;

EnvMap CurrentEnv() {
  EnvMap env;
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* p = block; p && *p; p += std::wcslen(p) + 1) {
    std::wstring_view kv(p);
    size_t eq = kv.find(L'=', 1);  // "=C:=C:\x" entries start with '='
    if (eq == std::wstring_view::npos || kv.front() == L'=') continue;
    env[std::wstring(kv.substr(0, eq))] = std::wstring(kv.substr(eq + 1));
  }
  if (block) ::FreeEnvironmentStringsW(block);
  return env;
}

Status CheckVar(const std::string& name, const std::string& value) {
  if (name.empty() || name.find('=') != std::string::npos || detail::HasNul(name) || detail::HasNul(value)) {
    return Fail("environment variable " + Quote(name) + ": invalid name or value", ErrorKind::InvalidArgument);
  }
  return {};
}

Result<EnvMap> ChildEnv(const ProcessSpec& spec) {
  EnvMap env;
  if (spec.env) {
    for (const auto& [k, v] : *spec.env) {
      if (auto st = CheckVar(k, v); !st) return Fail(st.error());
      env[Widen(k)] = Widen(v);
    }
  } else {
    env = CurrentEnv();
  }
  for (const auto& [k, v] : spec.env_overlay) {
    if (auto st = CheckVar(k, v); !st) return Fail(st.error());
    env.erase(Widen(k));
    env[Widen(k)] = Widen(v);
  }
  return env;
}

// The sorted "NAME=value\0...\0\0" block CreateProcessW takes.
std::wstring EnvBlock(const EnvMap& env) {
  std::wstring block;
  for (const auto& [k, v] : env) {
    block += k;
    block += L'=';
    block += v;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

// One argument as the C runtime's command-line parser reads it back.
void AppendQuoted(std::wstring& out, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    out += arg;
    return;
  }
  out += L'"';
  for (auto it = arg.begin();; ++it) {
    size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == arg.end()) {
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    out += *it;
  }
  out += L'"';
}

struct Launch {
  fs::path program;
  std::wstring command_line;
  std::wstring env_block;
  fs::path cwd;
};

Result<Launch> PrepareLaunch(const ProcessSpec& spec) {
  if (spec.argv.empty() || spec.argv[0].empty()) return Fail("start process: empty command", ErrorKind::InvalidArgument);
  for (const auto& a : spec.argv) {
    if (detail::HasNul(a)) return Fail("start process: argument holds a NUL byte", ErrorKind::InvalidArgument);
  }
  auto env = ChildEnv(spec);
  if (!env) return Fail(env.error());
  Launch launch;
  launch.cwd = spec.cwd;
  if (!spec.cwd.empty()) {
    DWORD a = ::GetFileAttributesW(spec.cwd.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return Fail(WinError("chdir", spec.cwd));
    if (!(a & FILE_ATTRIBUTE_DIRECTORY)) return Fail(WinError("chdir", spec.cwd, ERROR_DIRECTORY));
  }
  const std::string& name = spec.argv[0];
  if (name.find_first_of("/\\") != std::string::npos) {
    launch.program = fs::path(Widen(name));
    // CreateProcessW would take a relative name from our folder, not the child's.
    if (launch.program.is_relative() && !spec.cwd.empty()) launch.program = spec.cwd / launch.program;
  } else {
    auto path = env->find(L"PATH");
    auto found = FindExecutable(name, path != env->end() ? std::optional(Narrow(path->second)) : GetEnv("PATH"));
    if (!found) return Fail("exec: " + Quote(name) + ": executable file not found in %PATH%", ErrorKind::NotExist);
    launch.program = *found;
  }
  for (size_t i = 0; i < spec.argv.size(); ++i) {
    if (i) launch.command_line += L' ';
    AppendQuoted(launch.command_line, Widen(spec.argv[i]));
  }
  launch.env_block = EnvBlock(*env);
  return launch;
}

UniqueHandle OpenNul() {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return UniqueHandle(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                    OPEN_EXISTING, 0, nullptr));
}

// A pipe whose child end is inheritable and whose own end is not.
Status MakePipe(UniqueHandle& ours, UniqueHandle& child, bool child_reads) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, &sa, 0)) return Fail(WinError("pipe", "", ::GetLastError()));
  ours.Reset(child_reads ? w : r);
  child.Reset(child_reads ? r : w);
  ::SetHandleInformation(ours.Get(), HANDLE_FLAG_INHERIT, 0);
  return {};
}

// Starts the child suspended inside `job` (when given), with exactly the
// three standard handles inherited, then lets it run. Without handles the
// child inherits nothing and its streams are those of its own console.
Result<UniqueHandle> Spawn(Launch& launch, HANDLE in, HANDLE out, HANDLE err, HANDLE job, DWORD extra_flags) {
  const bool std_handles = in || out || err;
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  if (std_handles) {
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in;
    si.StartupInfo.hStdOutput = out;
    si.StartupInfo.hStdError = err;
  }
  // Only these handles reach the child, however many others are
  // inheritable in this process at the moment (other threads' pipes).
  HANDLE list[3] = {in, out, err};
  DWORD count = out == err ? 2 : 3;
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<std::byte> attr_buf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  bool have_list = std_handles && ::InitializeProcThreadAttributeList(attrs, 1, 0, &size) &&
                   ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list, count * sizeof(HANDLE),
                                               nullptr, nullptr);
  if (have_list) si.lpAttributeList = attrs;
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | extra_flags | (have_list ? EXTENDED_STARTUPINFO_PRESENT : 0);
  PROCESS_INFORMATION pi{};
  std::wstring cmd = launch.command_line;  // CreateProcessW may write to it
  BOOL ok = ::CreateProcessW(launch.program.c_str(), cmd.data(), nullptr, nullptr, std_handles ? TRUE : FALSE, flags,
                             launch.env_block.data(),
                             launch.cwd.empty() ? nullptr : launch.cwd.c_str(), &si.StartupInfo, &pi);
  DWORD code = ::GetLastError();
  if (have_list) ::DeleteProcThreadAttributeList(attrs);
  if (!ok) return Fail(WinError("fork/exec", launch.program, code));
  UniqueHandle process(pi.hProcess), thread(pi.hThread);
  if (job) ::AssignProcessToJobObject(job, process.Get());
  ::ResumeThread(thread.Get());
  return process;
}

// Reads one pipe to its end on a thread of its own.
class Reader {
 public:
  Reader(UniqueHandle pipe, std::string* sink, const std::function<void(std::string_view)>* on_chunk, std::mutex& mu)
      : pipe_(std::move(pipe)), sink_(sink), on_chunk_(on_chunk), mu_(mu) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Reader() { Join(); }
  bool Done() const { return done_.load(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    std::vector<char> buf(1 << 16);
    for (;;) {
      DWORD got = 0;
      if (!::ReadFile(pipe_.Get(), buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr) || got == 0) break;
      std::lock_guard lock(mu_);
      std::string_view chunk(buf.data(), got);
      if (sink_) sink_->append(chunk);
      if (on_chunk_ && *on_chunk_) (*on_chunk_)(chunk);
    }
    done_ = true;
  }
  UniqueHandle pipe_;
  std::string* sink_;
  const std::function<void(std::string_view)>* on_chunk_;
  std::mutex& mu_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

UniqueHandle MakeJob() {
  UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.Valid()) return job;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  ::SetInformationJobObject(job.Get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
  return job;
}

}  // namespace

Result<ProcessResult> RunProcess(const ProcessSpec& spec, const Context& ctx) {
  if (auto err = ctx.Err()) return Fail(std::move(*err));
  auto launch = PrepareLaunch(spec);
  if (!launch) return Fail(launch.error());

  ProcessResult result;
  UniqueHandle nul = OpenNul();
  UniqueHandle in_ours, in_child, out_ours, out_child, err_ours, err_child;
  if (spec.stdin_data) {
    if (auto st = MakePipe(in_ours, in_child, true); !st) return Fail(st.error());
  }
  const bool want_out = spec.capture_output || spec.on_output;
  const bool want_err = spec.separate_stderr && (spec.capture_output || spec.on_error_output);
  if (want_out) {
    if (auto st = MakePipe(out_ours, out_child, false); !st) return Fail(st.error());
  }
  if (want_err) {
    if (auto st = MakePipe(err_ours, err_child, false); !st) return Fail(st.error());
  }
  HANDLE child_in = in_child.Valid() ? in_child.Get() : nul.Get();
  HANDLE child_out = out_child.Valid() ? out_child.Get() : nul.Get();
  HANDLE child_err = spec.separate_stderr ? (err_child.Valid() ? err_child.Get() : nul.Get()) : child_out;

  UniqueHandle job = MakeJob();
  DWORD flags = spec.hide_window ? CREATE_NO_WINDOW : 0;
  auto process = Spawn(*launch, child_in, child_out, child_err, job.Get(), flags);
  in_child.Reset();
  out_child.Reset();
  err_child.Reset();
  if (!process) return Fail(process.error());

  std::mutex mu;
  std::optional<Reader> out_reader, err_reader;
  if (out_ours.Valid()) {
    out_reader.emplace(std::move(out_ours), spec.capture_output ? &result.output : nullptr, &spec.on_output, mu);
  }
  if (err_ours.Valid()) {
    err_reader.emplace(std::move(err_ours), spec.capture_output ? &result.error_output : nullptr, &spec.on_error_output,
                       mu);
  }
  std::thread feeder;
  if (in_ours.Valid()) {
    feeder = std::thread([pipe = std::move(in_ours), &data = *spec.stdin_data]() mutable {
      std::string_view rest = data;
      while (!rest.empty()) {
        DWORD done = 0;
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(rest.size(), 1 << 16));
        if (!::WriteFile(pipe.Get(), rest.data(), chunk, &done, nullptr)) break;  // the child stopped reading
        rest.remove_prefix(done);
      }
    });
  }

  std::optional<Clock::time_point> deadline = ctx.Deadline();
  if (spec.timeout.count() > 0) {
    auto own = Clock::now() + spec.timeout;
    if (!deadline || own < *deadline) deadline = own;
  }
  auto kill = [&] {
    if (job.Valid()) ::TerminateJobObject(job.Get(), 1);
    ::TerminateProcess(process->Get(), 1);
  };
  for (;;) {
    if (::WaitForSingleObject(process->Get(), 20) == WAIT_OBJECT_0) break;
    if (ctx.StopRequested()) {
      result.cancelled = true;
    } else if (deadline && Clock::now() >= *deadline) {
      result.timed_out = true;
    } else {
      continue;
    }
    kill();
    ::WaitForSingleObject(process->Get(), INFINITE);
    break;
  }
  DWORD code = 1;
  ::GetExitCodeProcess(process->Get(), &code);
  result.exit_code = static_cast<int>(code);
  // Descendants that still hold the pipes after a short grace are ended
  // with the job, so the readers see the end of their streams.
  auto grace_end = Clock::now() + kExitGrace;
  auto readers_done = [&] { return (!out_reader || out_reader->Done()) && (!err_reader || err_reader->Done()); };
  while (!readers_done() && Clock::now() < grace_end) std::this_thread::sleep_for(milliseconds(2));
  if (!readers_done() && job.Valid()) ::TerminateJobObject(job.Get(), 1);
  if (out_reader) out_reader->Join();
  if (err_reader) err_reader->Join();
  if (feeder.joinable()) feeder.join();
  return result;
}

Status StartDetached(const ProcessSpec& spec) {
  auto launch = PrepareLaunch(spec);
  if (!launch) return Fail(launch.error());
  // Its own process group and out of any job we are in, so it outlives us.
  // A console program gets a console window of its own, its streams there;
  // anything else no console, its streams on NUL.
  UniqueHandle nul;
  if (!spec.new_console) nul = OpenNul();
  HANDLE std_handle = spec.new_console ? nullptr : nul.Get();
  DWORD flags = CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB |
                (spec.new_console ? CREATE_NEW_CONSOLE : DETACHED_PROCESS);
  auto process = Spawn(*launch, std_handle, std_handle, std_handle, nullptr, flags);
  if (!process && process.error().Is(ErrorKind::Permission)) {
    // A job that allows no breakaway: start inside it.
    process = Spawn(*launch, std_handle, std_handle, std_handle, nullptr, flags & ~DWORD{CREATE_BREAKAWAY_FROM_JOB});
  }
  if (!process) return Fail(process.error());
  return {};
}

}  // namespace zarn::platform
