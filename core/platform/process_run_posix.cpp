// RunProcess: start a child, feed its stdin, collect its output, enforce the
// time limit and the context, and always reap it.

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "core/platform/platform.hpp"
#include "core/platform/posix_util.hpp"
#include "core/platform/process_posix.hpp"

namespace zarn::platform {

using detail::RetryEintr;
using detail::UniqueFd;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// How often the context is looked at while nothing else happens.
constexpr milliseconds kTick{20};
// After the child ended, how long output still held open by its own
// children is waited for.
constexpr milliseconds kExitGrace{100};

// Writing to a pipe whose reader is gone must give EPIPE, not kill us. The
// signal is blocked for this thread only and a SIGPIPE we caused is eaten.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeBlock() {
    if (!was_pending_) {
      timespec zero{};
      while (sigtimedwait(&set_, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t set_;
  sigset_t old_;
  bool was_pending_ = false;
};

// The started child: killed with its whole group and reaped on every way out.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (reaped_) return;
    KillGroup();
    int status = 0;
    RetryEintr([&] { return ::waitpid(pid_, &status, 0); });
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }
  bool Reaped() const { return reaped_; }
  int Status() const { return status_; }
  // Only while unreaped: the group id is still ours then.
  void KillGroup() {
    if (!reaped_) ::kill(-pid_, SIGKILL);
  }
  bool TryReap() {
    if (reaped_) return true;
    pid_t r = RetryEintr([&] { return ::waitpid(pid_, &status_, WNOHANG); });
    if (r == pid_) reaped_ = true;
    return reaped_;
  }

 private:
  pid_t pid_;
  int status_ = 0;
  bool reaped_ = false;
};

// One output pipe of the child and where its bytes go.
struct OutStream {
  UniqueFd fd;
  std::string* sink = nullptr;
  const std::function<void(std::string_view)>* on_chunk = nullptr;
};

// Descriptors for both ends of the child's standard streams.
struct Plumbing {
  UniqueFd child_in, child_out, child_err;  // handed to the child, closed after spawn
  UniqueFd stdin_writer;
  OutStream out, err;
};

Status MakePipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error::FromErrno("pipe", errno));
  read_end.Reset(detail::AboveStdio(fds[0]));
  write_end.Reset(detail::AboveStdio(fds[1]));
  if (!read_end.Valid() || !write_end.Valid()) return Fail(Error::FromErrno("pipe", errno));
  ::fcntl(read_end.Get(), F_SETFL, O_NONBLOCK);
  ::fcntl(write_end.Get(), F_SETFL, O_NONBLOCK);
  return {};
}

Status OpenNull(UniqueFd& fd, int flags) {
  fd.Reset(detail::AboveStdio(::open("/dev/null", flags | O_CLOEXEC)));
  if (!fd.Valid()) return Fail(Error::FromErrno("open /dev/null", errno));
  return {};
}

Status SetUpStdin(const ProcessSpec& spec, Plumbing& p) {
  if (!spec.stdin_data) return OpenNull(p.child_in, O_RDONLY);
  auto st = MakePipe(p.child_in, p.stdin_writer);
  // The child's end must block like any ordinary stdin.
  if (st) ::fcntl(p.child_in.Get(), F_SETFL, 0);
  return st;
}

// An output pipe when somebody wants the bytes, else /dev/null.
Status SetUpOutput(bool wanted, UniqueFd& child_end, OutStream& stream) {
  if (!wanted) return OpenNull(child_end, O_WRONLY);
  auto st = MakePipe(stream.fd, child_end);
  if (st) ::fcntl(child_end.Get(), F_SETFL, 0);
  return st;
}

Status SetUp(const ProcessSpec& spec, ProcessResult& result, Plumbing& p) {
  if (auto st = SetUpStdin(spec, p); !st) return st;
  p.out.sink = spec.capture_output ? &result.output : nullptr;
  p.out.on_chunk = spec.on_output ? &spec.on_output : nullptr;
  if (auto st = SetUpOutput(p.out.sink || p.out.on_chunk, p.child_out, p.out); !st) return st;
  if (!spec.separate_stderr) return {};
  p.err.sink = spec.capture_output ? &result.error_output : nullptr;
  p.err.on_chunk = spec.on_error_output ? &spec.on_error_output : nullptr;
  return SetUpOutput(p.err.sink || p.err.on_chunk, p.child_err, p.err);
}

std::optional<Clock::time_point> EffectiveDeadline(const ProcessSpec& spec, const Context& ctx, Clock::time_point start) {
  std::optional<Clock::time_point> deadline = ctx.Deadline();
  if (spec.timeout.count() > 0) {
    auto own = start + spec.timeout;
    if (!deadline || own < *deadline) deadline = own;
  }
  return deadline;
}

}  // namespace

namespace {

// The wait loop for one started child.
class Waiter {
 public:
  Waiter(const ProcessSpec& spec, const Context& ctx, Plumbing& p, Child& child, ProcessResult& result)
      : ctx_(ctx), p_(p), child_(child), result_(result) {
    if (spec.stdin_data) pending_ = *spec.stdin_data;
    deadline_ = EffectiveDeadline(spec, ctx, Clock::now());
    // Direct syscall: the glibc 2.36 header lacks C linkage for C++.
    pidfd_.Reset(static_cast<int>(::syscall(SYS_pidfd_open, child.Pid(), 0)));
    if (pending_.empty()) p_.stdin_writer.Reset();
  }

  void Run() {
    for (;;) {
      if (!exited_ && child_.TryReap()) {
        exited_ = true;
        exit_time_ = Clock::now();
        p_.stdin_writer.Reset();
      }
      if (!exited_) EnforceLimits();
      if (exited_ && ((!Open(p_.out) && !Open(p_.err)) || Clock::now() >= exit_time_ + kExitGrace)) break;
      WaitOnce();
    }
    // Whatever is still buffered was written before we stopped waiting.
    for (OutStream* s : {&p_.out, &p_.err}) {
      if (Open(*s)) Drain(*s);
    }
  }

 private:
  static bool Open(const OutStream& s) { return s.fd.Valid(); }

  void EnforceLimits() {
    if (killed_) return;
    if (ctx_.StopRequested()) {
      result_.cancelled = true;
    } else if (deadline_ && Clock::now() >= *deadline_) {
      result_.timed_out = true;
    } else {
      return;
    }
    killed_ = true;
    child_.KillGroup();
    p_.stdin_writer.Reset();
  }

  int PollTimeoutMs() const {
    auto now = Clock::now();
    milliseconds wait = kTick;
    if (exited_) {
      wait = std::chrono::ceil<milliseconds>(exit_time_ + kExitGrace - now);
    } else if (!pidfd_.Valid()) {
      wait = milliseconds(5);  // without a pidfd the exit is noticed only by looking
    }
    if (deadline_ && !exited_ && !killed_) wait = std::min(wait, std::chrono::ceil<milliseconds>(*deadline_ - now));
    return static_cast<int>(std::max<milliseconds::rep>(wait.count(), 0));
  }

  void WaitOnce() {
    std::array<pollfd, 4> fds{};
    size_t n = 0;
    auto add = [&](int fd, short events) { fds[n++] = pollfd{fd, events, 0}; };
    add(p_.out.fd.Get(), POLLIN);  // -1 entries are ignored by poll
    add(p_.err.fd.Get(), POLLIN);
    add(p_.stdin_writer.Get(), POLLOUT);
    add(exited_ ? -1 : pidfd_.Get(), POLLIN);
    if (RetryEintr([&] { return ::poll(fds.data(), n, PollTimeoutMs()); }) <= 0) return;
    if (fds[0].revents) Drain(p_.out);
    if (fds[1].revents) Drain(p_.err);
    if (fds[2].revents) FeedStdin();
  }

  // Reads what is there now (bounded, so the loop keeps watching the child);
  // EOF or an error closes the stream.
  void Drain(OutStream& s) {
    for (int round = 0; round < 16; ++round) {
      ssize_t n = RetryEintr([&] { return ::read(s.fd.Get(), buf_.data(), buf_.size()); });
      if (n > 0) {
        std::string_view chunk(buf_.data(), static_cast<size_t>(n));
        if (s.sink) s.sink->append(chunk);
        if (s.on_chunk) (*s.on_chunk)(chunk);
        continue;
      }
      if (n < 0 && errno == EAGAIN) return;
      s.fd.Reset();
      return;
    }
  }


  void FeedStdin() {
    while (written_ < pending_.size()) {
      size_t len = std::min<size_t>(pending_.size() - written_, 1 << 16);
      ssize_t n = RetryEintr([&] { return ::write(p_.stdin_writer.Get(), pending_.data() + written_, len); });
      if (n < 0 && errno == EAGAIN) return;
      if (n <= 0) break;  // EPIPE: the child stopped reading, which is its business
      written_ += static_cast<size_t>(n);
    }
    p_.stdin_writer.Reset();
  }

  const Context& ctx_;
  Plumbing& p_;
  Child& child_;
  ProcessResult& result_;
  std::string_view pending_;
  size_t written_ = 0;
  std::optional<Clock::time_point> deadline_;
  UniqueFd pidfd_;
  bool exited_ = false;
  bool killed_ = false;
  Clock::time_point exit_time_;
  std::array<char, 1 << 16> buf_;
};

void FillStatus(int status, ProcessResult& result) {
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signaled = true;
    result.term_signal = WTERMSIG(status);
  }
}

}  // namespace

Result<ProcessResult> RunProcess(const ProcessSpec& spec, const Context& ctx) {
  if (auto err = ctx.Err()) return Fail(std::move(*err));
  auto launch = detail::PrepareLaunch(spec);
  if (!launch) return Fail(launch.error());

  ProcessResult result;
  Plumbing p;
  if (auto st = SetUp(spec, result, p); !st) return Fail(st.error());
  SigpipeBlock no_sigpipe;
  int child_err = p.child_err.Valid() ? p.child_err.Get() : p.child_out.Get();
  auto pid = detail::SpawnChild(*launch, {p.child_in.Get(), p.child_out.Get(), child_err}, false);
  if (!pid) return Fail(pid.error());
  // Our copies of the child's ends must go, or EOF never comes.
  p.child_in.Reset();
  p.child_out.Reset();
  p.child_err.Reset();

  Child child(*pid);
  Waiter(spec, ctx, p, child, result).Run();
  FillStatus(child.Status(), result);
  return result;
}

}  // namespace zarn::platform
