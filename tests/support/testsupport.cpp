/*
 * Gives tests their scratch files, environment changes, capability probes and concurrency helpers,
 * with the Windows and POSIX variants chosen at compile time. Cleanup rests on object lifetime: a
 * temporary folder and a changed environment variable are undone by destructors. Setup failures
 * such as an unwritable file throw, while the probes return a reason text, empty when the feature
 * works. The environment and the working processes are shared by the whole test program, so those
 * helpers reach beyond the calling scope.
 */
#include "tests/support/testsupport.hpp"

#include "core/platform/platform.hpp"
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zarn::testing {

#ifdef _WIN32
TempDir::TempDir() {
  auto dir = platform::MakeTempDir(std::filesystem::temp_directory_path(), "zarn-test-");
  if (!dir) throw std::runtime_error("create temporary folder: " + dir.error().Message());
  path_ = *dir;
}

// Read-only entries and links included; a junction's target is never entered.
TempDir::~TempDir() { (void)platform::RemoveAll(path_); }
#else
TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zarn-test-XXXXXX").string();
  // mkdtemp replaces the X's inside the buffer it is given, so the template must be a mutable
  // string and path_ can only be taken from it afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only entries behind; make everything writable first.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Changing permissions follows links, so a link is skipped to keep its target, perhaps outside
    // this tree, untouched. A folder gets its rights before the iterator's next step descends into
    // it.
    if (!it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                   ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}
#endif

void WriteFile(const std::filesystem::path& p, std::string_view content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // A failed open also leaves the stream in a failed state, so it is reported here too.
  if (!out) throw std::runtime_error("write " + p.string());
}

void SetEnv(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  // Both copies: the system's (the platform layer reads it) and the C
  // runtime's (getenv).
  auto wide = [](const std::string& s) { return platform::PathFromUtf8(s).native(); };
  ::SetEnvironmentVariableW(wide(name).c_str(), value ? wide(*value).c_str() : nullptr);
  // With no value the entry is "NAME=", which the C runtime takes as a removal.
  std::string entry = name + "=" + (value ? *value : "");
  ::_putenv(entry.c_str());
#else
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
#endif
}

// The old value is copied before SetEnv runs, since the pointer from getenv may not survive the
// change. If the variable was unset, old_ stays empty and the destructor removes it again. Scopes
// on the same name must end in reverse order to restore the first state.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  SetEnv(name_, value);
}

ScopedEnv::~ScopedEnv() { SetEnv(name_, old_); }

std::string SymlinkProblem(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path target = dir / ".symlink-probe-target";
  fs::path link = dir / ".symlink-probe";
  WriteFile(target, "probe");
  fs::create_symlink(target, link, ec);
  // symlink_status looks at the link itself rather than its target, so a creation call that
  // reports success without leaving a link counts as failure.
  bool made = !ec && fs::is_symlink(fs::symlink_status(link, ec));
  fs::remove(link, ec);
  fs::remove(target, ec);
  return made ? "" : "symbolic links cannot be made here";
}

std::string DirLinkProblem(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path target = dir / ".dirlink-probe-target";
  fs::path link = dir / ".dirlink-probe";
  fs::create_directories(target, ec);
  auto made = platform::CreateDirLink(link, target);
  // Success from the call is not enough: the link must also be recognised afterwards. If only this
  // second check fails, the returned reason has no error detail to add.
  bool works = made && platform::IsDirLink(link);
  (void)platform::RemoveDirLink(link);
  fs::remove(target, ec);
  if (works) return "";
  return "directory links cannot be made here" + (made ? std::string() : ": " + made.error().Message());
}

std::filesystem::path TempDir::operator/(std::string_view rel) const { return path_ / platform::PathFromUtf8(rel); }

bool UnderWine() {
#ifdef _WIN32
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  // Wine's ntdll exports this function and the Windows one does not, so finding its address is the
  // test.
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

std::string FileURL(const std::filesystem::path& p) {
  std::string text = platform::PathToUtf8(p.generic_string<std::filesystem::path::value_type>());
  if (!text.starts_with('/')) text.insert(0, "/");
  return "file://" + text;
}

// A file that cannot be opened gives an empty string, not an exception, so a caller cannot tell
// missing from empty.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

#ifdef _WIN32
// No fork here: each piece of work runs on a thread of its own. The file
// locks and files the tests share behave across threads as across
// processes (every lock has its own handle).
bool RunInProcesses(int n, const std::function<bool(int)>& work) {
  std::vector<std::thread> threads;
  // Elements are char because vector<bool> packs its bits, and threads writing neighbouring
  // results would then race. The size is fixed before any thread starts, so no element moves.
  std::vector<char> ok(static_cast<size_t>(n), 0);
  for (int i = 0; i < n; ++i) threads.emplace_back([&, i] { ok[static_cast<size_t>(i)] = work(i) ? 1 : 0; });
  for (auto& t : threads) t.join();
  return std::all_of(ok.begin(), ok.end(), [](char c) { return c != 0; });
}
#else
bool RunInProcesses(int n, const std::function<bool(int)>& work) {
  std::vector<pid_t> kids;
  for (int i = 0; i < n; ++i) {
    pid_t pid = fork();
    if (pid < 0) return false;
    // _exit skips destructors and exit handlers, so the child does not delete a TempDir copied
    // from the parent or flush the parent's buffered output a second time.
    if (pid == 0) _exit(work(i) ? 0 : 1);
    kids.push_back(pid);
  }
  bool ok = true;
  for (pid_t pid : kids) {
    int status = 0;
    // A child killed by a signal counts as failed, like one with a nonzero exit code. The loop
    // goes on after a failure so that the remaining children are still waited for.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ok = false;
  }
  return ok;
}
#endif

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The condition comes before the deadline, so it is tested at least once even with a zero
    // limit, and once more after the last sleep.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

#ifdef _WIN32
// No view into other processes' handles here; callers skip on -1.
int DescriptorsOpenOn(const std::filesystem::path&) { return -1; }
#else
int DescriptorsOpenOn(const std::filesystem::path& file) {
  struct stat want {};
  if (::stat(file.c_str(), &want) != 0) return 0;
  int n = 0;
  namespace fs = std::filesystem;
  // Processes come and go while we look: every step takes an error code.
  std::error_code ec;
  for (fs::directory_iterator proc("/proc", ec), end; !ec && proc != end; proc.increment(ec)) {
    const std::string name = proc->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A separate error code per process: a descriptor folder that cannot be read ends only this
    // inner loop, while the outer one moves on to the next process.
    std::error_code fd_ec;
    for (fs::directory_iterator fd(proc->path() / "fd", fd_ec); !fd_ec && fd != end; fd.increment(fd_ec)) {
      struct stat got {};
      // stat follows the descriptor's link to the open file, and device plus inode identify it
      // whatever path it was opened by. Descriptors are counted, not processes: one program
      // holding the file open twice adds 2.
      if (::stat(fd->path().c_str(), &got) == 0 && got.st_dev == want.st_dev && got.st_ino == want.st_ino) ++n;
    }
  }
  return n;
}

#endif

std::string OneFileMsiSource(std::string_view product, std::string_view folder, std::string_view file_id,
                             std::string_view file_name) {
  std::string out = R"(<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name="@P" Language="1033" Version="1.0.0" Manufacturer="Zarn Tests"
           UpgradeCode="12345678-1234-1234-1234-123456789012">
    <Package InstallerVersion="200" Compressed="yes" InstallScope="perUser"/>
    <Media Id="1" Cabinet="one.cab" EmbedCab="yes"/>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="ProgramFilesFolder">
        <Directory Id="APPDIR" Name="@D">
          <Component Id="Main" Guid="12345678-1234-1234-1234-123456789013">
            <File Id="@I" Name="@N" Source="@N"/>
          </Component>
        </Directory>
      </Directory>
    </Directory>
    <Feature Id="All" Level="1"><ComponentRef Id="Main"/></Feature>
  </Product>
</Wix>)";
  for (auto [mark, value] : {std::pair<std::string_view, std::string_view>{"@P", product},
                             {"@D", folder},
                             {"@I", file_id},
                             {"@N", file_name}}) {
    // The search resumes after the inserted text, so a value containing its own mark cannot loop
    // forever. "@N" occurs twice: "a.txt" becomes both Name and Source. Values go in unescaped, so
    // they must already be valid inside an XML attribute.
    for (size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + value.size())) {
      out.replace(at, mark.size(), value);
    }
  }
  return out;
}

}  // namespace zarn::testing
