/*
 * Starts real child processes through RunProcess and StartDetached and checks what comes back:
 * output bytes, exit state, error kinds and texts, and what is left in the process table. Sh turns
 * a shell script into a ProcessSpec, and MustRun runs a spec that is expected to start. Tests that
 * follow a process after the call have the script print or store its pid, then look that pid up in
 * /proc, so they need a system that has it. Time limits are checked with generous bounds that
 * still lie well below the sleep in the script.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <stop_token>
#include <thread>

#include "core/platform/platform.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testing::TempDir;

// The fourth word, "sh", becomes $0 of the script, so args start at $1 and "$@" expands to exactly
// args.
ProcessSpec Sh(std::string script, std::vector<std::string> args = {}) {
  ProcessSpec spec;
  spec.argv = {"/bin/sh", "-c", std::move(script), "sh"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  return spec;
}

// Fails the test only when the child could not be started. A non-zero exit, a signal or a time-out
// still counts as a run and is reported in the result. After a failed start the caller goes on
// with an empty ProcessResult.
ProcessResult MustRun(const ProcessSpec& spec, const Context& ctx = Context::Background()) {
  auto r = RunProcess(spec, ctx);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : ProcessResult{};
}

// Dead means gone from the table or a zombie nobody of ours has to reap.
bool ProcessDead(pid_t pid) {
  std::string stat = testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // An empty read is taken to mean that the entry is gone.
  if (stat.empty()) return true;
  // The name in parentheses may itself hold spaces or ')', so the last ')' is the one that ends
  // it. In "42 (sleep) Z 1" it is at index 9 and the state letter at 11.
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && stat.size() > paren + 2 && stat[paren + 2] == 'Z';
}

// Each NUL ends an item, so "a\0\0" gives "a" and "". Text after the last NUL is dropped.
std::vector<std::string> SplitNul(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\0') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

TEST(RunProcess, ArgumentsArriveUnchanged) {
  std::vector<std::string> args = {
      "plain", "with space", "\"double\" 'single'", "line1\nline2", "tab\there",
      "ünïcødé ✓ 日本", "", "$HOME `id` $(id)", "*", "a;b|c&d>e<f", "\\back\\slash\\",
  };
  // The shell's printf repeats its format for each argument. NUL is the separator because it is
  // the one byte an argument cannot hold, while newlines occur in the list.
  auto r = MustRun(Sh("printf '%s\\0' \"$@\"", args));
  EXPECT_TRUE(r.Ok());
  EXPECT_EQ(SplitNul(r.output), args);
}

TEST(RunProcess, Environment) {
  ::setenv("ZARN_TEST_BASE", "base", 1);
  ::setenv("ZARN_TEST_OVER", "from parent", 1);
  // "${NAME-unset}" without a colon falls back only when the variable is absent. The empty end of
  // the expected text therefore shows that an empty value was passed on as set.
  ProcessSpec inherit = Sh("printf '%s|%s|%s' \"$ZARN_TEST_BASE\" \"$ZARN_TEST_OVER\" \"${ZARN_TEST_EMPTY-unset}\"");
  inherit.env_overlay = {{"ZARN_TEST_OVER", "overlay"}, {"ZARN_TEST_EMPTY", ""}};
  EXPECT_EQ(MustRun(inherit).output, "base|overlay|");

  // A full replacement carries nothing of ours; env prints exactly what it got.
  ProcessSpec replaced;
  // Given by full path, as the replacement environment holds no PATH.
  replaced.argv = {"/usr/bin/env"};
  replaced.env = std::map<std::string, std::string>{{"ONLY", "1"}, {"ZARN_TEST_OVER", "replaced"}};
  // The overlay is applied after the replacement, so it wins there just as it does over inherited
  // variables.
  replaced.env_overlay = {{"ZARN_TEST_OVER", "overlay wins"}};
  EXPECT_EQ(MustRun(replaced).output, "ONLY=1\nZARN_TEST_OVER=overlay wins\n");
  ::unsetenv("ZARN_TEST_BASE");
  ::unsetenv("ZARN_TEST_OVER");
}

TEST(RunProcess, ProgramFoundOnChildPath) {
  TempDir tmp;
  testing::WriteFile(tmp / "bin" / "zarn-test-tool", "#!/bin/sh\necho tool ran \"$1\"\n");
  fs::permissions(tmp / "bin" / "zarn-test-tool", fs::perms(0755));
  ProcessSpec spec;
  spec.argv = {"zarn-test-tool", "x"};
  // The directory is only on the PATH given to the child, so a lookup with the parent's PATH would
  // not find the tool.
  spec.env_overlay = {{"PATH", (tmp / "bin").native() + ":/usr/bin:/bin"}};
  EXPECT_EQ(MustRun(spec).output, "tool ran x\n");

  // Now PATH comes from the full replacement instead of the overlay. The one directory is enough,
  // since the script names /bin/sh in full and echo is built into the shell.
  spec.env = std::map<std::string, std::string>{{"PATH", (tmp / "bin").native()}};
  spec.env_overlay.clear();
  EXPECT_EQ(MustRun(spec).output, "tool ran x\n");
}

TEST(RunProcess, WorkingDirectory) {
  TempDir tmp;
  fs::create_directories(tmp / "work dir");
  // -P prints the path with symbolic links resolved, which is why the expected value goes through
  // canonical.
  ProcessSpec spec = Sh("pwd -P");
  spec.cwd = tmp / "work dir";
  EXPECT_EQ(MustRun(spec).output, fs::canonical(tmp / "work dir").native() + "\n");

  // A missing directory is a failure to start, reported as an error of the call and not as an exit
  // status.
  spec.cwd = tmp / "missing";
  auto r = RunProcess(spec);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::NotExist)) << r.error().Message();
}

TEST(RunProcess, ExitStatusAndSignals) {
  // Every script prints its own pid first for the check at the end of the loop. exit_code is
  // compared only when signal is 0, so the -1 in the signal rows is never matched against the
  // result.
  struct Case {
    const char* script;
    int exit_code;
    int signal;
    const char* err;  // null: Ok()
  } cases[] = {
      {"echo $$; exit 0", 0, 0, nullptr},
      {"echo $$; exit 3", 3, 0, "exit status 3"},
      {"echo $$; exit 255", 255, 0, "exit status 255"},
      {"echo $$; kill -TERM $$", -1, SIGTERM, "signal: terminated"},
      {"echo $$; kill -KILL $$", -1, SIGKILL, "signal: killed"},
      {"echo $$; kill -SEGV $$", -1, SIGSEGV, "signal: segmentation fault"},
      {"echo $$; kill -USR1 $$", -1, SIGUSR1, nullptr},
  };
  for (const auto& c : cases) {
    auto r = MustRun(Sh(c.script));
    EXPECT_EQ(r.signaled, c.signal != 0) << c.script;
    if (c.signal) {
      EXPECT_EQ(r.term_signal, c.signal) << c.script;
    } else {
      EXPECT_EQ(r.exit_code, c.exit_code) << c.script;
    }
    auto err = r.Err();
    EXPECT_EQ(r.Ok(), c.exit_code == 0 && c.signal == 0) << c.script;
    if (c.err) {
      ASSERT_TRUE(err) << c.script;
      EXPECT_EQ(err->Message(), c.err);
    } else if (c.signal == SIGUSR1) {
      // SIGUSR1 has no fixed text in the table because its message carries the signal number,
      // which differs between platforms.
      ASSERT_TRUE(err);
      EXPECT_EQ(err->Message(), "signal: " + std::to_string(SIGUSR1));
    }
    // Reaped before RunProcess returned: not even a zombie is left.
    pid_t pid = std::stoi(r.output);
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << c.script;
  }
}

TEST(RunProcess, StdinData) {
  ProcessSpec spec = Sh("cat; echo end");
  // The length is explicit because the literal holds a NUL: 9 bytes for each line make 18, and
  // "end\n" brings the output to 22.
  spec.stdin_data = std::string("line one\nline\0two\n", 18);
  EXPECT_EQ(MustRun(spec).output, std::string("line one\nline\0two\nend\n", 22));

  // Without data the child reads an empty stdin instead of waiting on ours.
  EXPECT_EQ(MustRun(Sh("cat; echo end")).output, "end\n");

  // A child that never reads a large input neither blocks us nor kills us.
  ProcessSpec ignores = Sh("exec 0<&-; echo done");
  // 4 MiB is far more than a pipe holds by default, so the writer is still busy when the shell
  // closes its end and has to cope with the broken pipe.
  ignores.stdin_data = std::string(4 << 20, 'i');
  auto r = MustRun(ignores);
  EXPECT_TRUE(r.Ok());
  EXPECT_EQ(r.output, "done\n");
}

TEST(RunProcess, CombinedAndSeparateOutput) {
  const char* script = "echo one; echo two >&2; echo three; echo four >&2";
  std::string seen;
  ProcessSpec combined = Sh(script);
  combined.on_output = [&](std::string_view chunk) { seen += chunk; };
  // This order can only be relied on when both streams share one pipe; two pipes would lose the
  // order between them.
  EXPECT_EQ(MustRun(combined).output, "one\ntwo\nthree\nfour\n");
  EXPECT_EQ(seen, "one\ntwo\nthree\nfour\n");

  ProcessSpec split = Sh(script);
  std::string seen_err;
  split.separate_stderr = true;
  split.on_error_output = [&](std::string_view chunk) { seen_err += chunk; };
  auto r = MustRun(split);
  EXPECT_EQ(r.output, "one\nthree\n");
  EXPECT_EQ(r.error_output, "two\nfour\n");
  EXPECT_EQ(seen_err, "two\nfour\n");

  // Progress without keeping the text.
  ProcessSpec streamed = Sh(script);
  // Turning capture off affects only the stored text; the callback still gets every chunk.
  streamed.capture_output = false;
  seen.clear();
  streamed.on_output = [&](std::string_view chunk) { seen += chunk; };
  EXPECT_EQ(MustRun(streamed).output, "");
  EXPECT_EQ(seen, "one\ntwo\nthree\nfour\n");
}

TEST(RunProcess, LargeOutputBothWays) {
  auto r = MustRun(Sh("head -c 6000000 /dev/zero | tr '\\0' x; echo tail >&2"));
  EXPECT_TRUE(r.Ok());
  // Must stop the test on a mismatch, since substr below throws when the output is shorter than
  // 6000000 bytes. The expected size is that plus 5 for "tail\n".
  ASSERT_EQ(r.output.size(), 6000005u);
  EXPECT_EQ(r.output.substr(6000000), "tail\n");

  // Input and output both larger than a pipe at the same time.
  std::string data(5 << 20, '\0');
  // The period of 26 does not divide a power of two, so a lost 64 KiB block would shift the
  // letters by 16 and show up.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  ProcessSpec echo;
  echo.argv = {"cat"};
  echo.stdin_data = data;
  // cat writes while it still has input to read. Sending all the input before reading any output
  // would leave both sides blocked on full pipes.
  EXPECT_EQ(MustRun(echo).output, data);
}

TEST(RunProcess, TimeoutKillsTheWholeGroup) {
  // The background sleep is a grandchild, and wait keeps the shell alive beside it. Killing the
  // shell alone would leave the sleep running.
  ProcessSpec spec = Sh("sleep 30 & echo $!; wait");
  spec.timeout = milliseconds(300);
  auto start = Clock::now();
  auto r = MustRun(spec);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.Ok());
  auto err = r.Err();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "context deadline exceeded");
  EXPECT_TRUE(err->Is(ErrorKind::DeadlineExceeded));
  pid_t grandchild = std::stoi(r.output);
  // Polled, because the orphaned sleep is reaped by whichever process adopts it, at a time the
  // test does not control.
  EXPECT_TRUE(testing::WaitUntil([&] { return ProcessDead(grandchild); })) << "sleep " << grandchild << " survived";
}

TEST(RunProcess, ContextDeadline) {
  auto start = Clock::now();
  // Here the limit comes from the context and spec.timeout stays unset; the outcome must look the
  // same.
  auto r = MustRun(Sh("sleep 30"), Context::Background().WithTimeout(milliseconds(200)));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(r.timed_out);
  EXPECT_TRUE(r.Err()->Is(ErrorKind::DeadlineExceeded));
}

TEST(RunProcess, CancelledFromAnotherThread) {
  // Cancelled from the reading side once the child is running: its first
  // output names the grandchild it started.
  std::stop_source stop;
  ProcessSpec spec = Sh("sleep 30 & echo $!; wait");
  // Declared after stop, so it is joined before the source it uses is destroyed.
  std::jthread canceller;
  spec.on_output = [&](std::string_view) {
    // Output may arrive in several chunks; only the first starts the thread.
    if (!canceller.joinable()) canceller = std::jthread([&] { stop.request_stop(); });
  };
  auto start = Clock::now();
  auto r = MustRun(spec, Context::Background().WithStop(stop.get_token()));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(r.timed_out);
  auto err = r.Err();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "context canceled");
  EXPECT_TRUE(err->Is(ErrorKind::Cancelled));
  pid_t grandchild = std::stoi(r.output);
  EXPECT_TRUE(testing::WaitUntil([&] { return ProcessDead(grandchild); }));

  // A context that is already done starts nothing.
  auto done = RunProcess(Sh("echo never"), Context::Background().WithStop(stop.get_token()));
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().Is(ErrorKind::Cancelled));
}

TEST(RunProcess, BackgroundChildHoldingOutputDoesNotBlock) {
  auto start = Clock::now();
  // The sleep inherits the output pipe and keeps it open after the shell has exited, so waiting
  // for end of file would take the full 3 seconds.
  auto r = MustRun(Sh("sleep 3 & echo started $!"));
  EXPECT_LT(Clock::now() - start, milliseconds(2000));
  EXPECT_TRUE(r.Ok());
  // Guards the substr(8) below, 8 being the length of "started ".
  ASSERT_TRUE(r.output.starts_with("started "));
  ::kill(std::stoi(r.output.substr(8)), SIGKILL);
}

TEST(RunProcess, StartFailures) {
  ProcessSpec missing;
  missing.argv = {"zarn-no-such-prog", "arg"};
  auto r = RunProcess(missing);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::NotExist));
  EXPECT_EQ(r.error().Message(), "exec: \"zarn-no-such-prog\": executable file not found in $PATH");

  TempDir tmp;
  testing::WriteFile(tmp / "not-exec", "echo hi\n");
  // These rows cover a missing file, a file without execute permission, an empty command, a NUL
  // inside an argument, and variable names that hold '=' or are empty.
  struct Case {
    std::vector<std::string> argv;
    std::map<std::string, std::string> overlay;
    ErrorKind kind;
  } cases[] = {
      {{(tmp / "missing").native()}, {}, ErrorKind::NotExist},
      {{(tmp / "not-exec").native()}, {}, ErrorKind::Permission},
      {{}, {}, ErrorKind::InvalidArgument},
      {{"/bin/sh", std::string("a\0b", 3)}, {}, ErrorKind::InvalidArgument},
      {{"/bin/sh"}, {{"BAD=NAME", "x"}}, ErrorKind::InvalidArgument},
      {{"/bin/sh"}, {{"", "x"}}, ErrorKind::InvalidArgument},
  };
  for (const auto& c : cases) {
    ProcessSpec spec;
    spec.argv = c.argv;
    spec.env_overlay = c.overlay;
    auto res = RunProcess(spec);
    ASSERT_FALSE(res) << (c.argv.empty() ? "" : c.argv[0]);
    EXPECT_TRUE(res.error().Is(c.kind)) << res.error().Message();
  }
}

TEST(RunProcess, ChildGetsOnlyItsStandardStreams) {
  // An inheritable descriptor of ours must not reach the child.
  int leak = ::open("/dev/null", O_RDONLY);
  // Opened without O_CLOEXEC, so exec by itself would leave it open in the child.
  ASSERT_GE(leak, 0);
  auto r = MustRun(Sh("ls /proc/$$/fd"));
  ::close(leak);
  EXPECT_EQ(r.output, "0\n1\n2\n") << "leaked fd was " << leak;
}

TEST(RunProcess, ChildStartsInItsOwnProcessGroup) {
  // The unquoted $(...) lets the shell drop the padding ps puts before the number. Equal numbers
  // mean the child leads its group.
  auto r = MustRun(Sh("echo $$ $(ps -o pgid= -p $$)"));
  std::istringstream in(r.output);
  int pid = 0, pgid = 0;
  in >> pid >> pgid;
  EXPECT_EQ(pid, pgid) << r.output;
}

TEST(StartDetached, OwnSessionAndReaped) {
  TempDir tmp;
  fs::path marker = tmp / "pid";
  // The pid is written under another name and then moved, so once the marker exists it is
  // complete. The final sleep keeps the process alive long enough for getsid.
  ProcessSpec spec = Sh("echo $$ > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"; echo noise; sleep 0.2", {marker.native()});
  ASSERT_TRUE(StartDetached(spec));
  ASSERT_TRUE(testing::WaitUntil([&] { return fs::exists(marker); }));
  pid_t pid = std::stoi(testing::ReadFile(marker));
  EXPECT_EQ(::getsid(pid), pid) << "leads its own session";
  // Its exit status is collected for us: the entry disappears entirely.
  EXPECT_TRUE(testing::WaitUntil([&] { return !fs::exists("/proc/" + std::to_string(pid)); }));

  ProcessSpec missing;
  missing.argv = {"zarn-no-such-prog"};
  auto st = StartDetached(missing);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorKind::NotExist));
}

}  // namespace
}  // namespace zarn::platform
