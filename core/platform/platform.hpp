#pragma once
// The platform layer: every operating-system call of the library goes through
// here. POSIX is implemented and tested on Linux; Windows forms follow the
// same contracts (junctions for directory links, volume + file index, ...).

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/apperr/error.hpp"
#include "core/base/context.hpp"

namespace zarn::platform {

namespace fs = std::filesystem;

// ---- Constants -------------------------------------------------------------
#ifdef _WIN32
inline constexpr std::string_view kExeSuffix = ".exe";
inline constexpr char kPathListSep = ';';
inline constexpr bool kCaseInsensitivePaths = true;
#else
inline constexpr std::string_view kExeSuffix = "";
inline constexpr char kPathListSep = ':';
inline constexpr bool kCaseInsensitivePaths = false;
#endif

// Paths and the library's UTF-8 strings. On POSIX the bytes pass as they
// are; on Windows the path's UTF-16 is converted here, in one place (a
// path built from a std::string there would take the bytes in the ANSI
// code page). Also the form C libraries that take UTF-8 names want
// (SQLite, libzip).
std::string PathToUtf8(const fs::path& p);
fs::path PathFromUtf8(std::string_view s);

// The program's arguments as UTF-8. On POSIX argv as it is; on Windows
// read again from the UTF-16 command line (argv there is in the ANSI code
// page), and the console set to show the UTF-8 the program writes.
std::vector<std::string> ProgramArguments(int argc, char** argv);
// Columns of the terminal that stderr writes to; nullopt when it is none.
std::optional<int> StderrTerminalWidth();

// A stdio stream on a file, the name taken as a path on every system.
// Modes: "rb", "wb", "ab", "r+b", and "wbx" (create, failing with errno
// EEXIST when anything is there). Null with errno set on failure.
std::FILE* OpenFileStream(const fs::path& path, const char* mode);

// Path comparison where the system says case does not matter on Windows.
// On POSIX: byte equality after lexical normalisation, a trailing separator
// ignored ("/a/b/" equals "/a/./b").
bool PathsEqual(const fs::path& a, const fs::path& b);

// "linux", "windows", ...; "amd64", "arm64", "386" for the running build.
std::string_view HostOS();
std::string_view HostArch();
// The machine's host name; empty when it cannot be read.
std::string HostName();

// ---- Environment -----------------------------------------------------------
std::optional<std::string> GetEnv(std::string_view name);
// HOME on POSIX, USERPROFILE on Windows.
Result<fs::path> HomeDir();
// First match of `name` (plus kExeSuffix when it has none) on `path_list`
// (the PATH value when not given). A name with a separator is checked as
// given. Only executable regular files match. Empty and relative list entries
// are skipped, so a search never picks a program from the current folder.
std::optional<fs::path> FindExecutable(std::string_view name, std::optional<std::string> path_list = std::nullopt);

// ---- Files -----------------------------------------------------------------
enum class LinkOutcome { Linked, Copied };

// Hard-link src to dst; when the link fails across devices (or the file
// system refuses links, or the link count is at its limit), copy instead.
// dst must not exist (kind Exist otherwise, also for the copy).
Result<LinkOutcome> HardLinkOrCopy(const fs::path& src, const fs::path& dst);
// Copy contents and permission bits; dst is replaced atomically (a temporary
// file beside it is renamed over it). Not flushed to disk.
Status CopyFile(const fs::path& src, const fs::path& dst);

// Directory link ("current"): a junction on Windows, a symbolic link on POSIX.
// The target is stored absolute. The link must not exist yet.
Status CreateDirLink(const fs::path& link, const fs::path& target);
// Removes the link itself, never recursing into its target. A missing link
// is success. A real directory is removed only when empty.
Status RemoveDirLink(const fs::path& link);
// The stored target of a directory link; NotExist when the link is missing,
// InvalidArgument when the path is not a link.
Result<fs::path> ReadDirLink(const fs::path& link);
// True for a link itself (a dangling one included), false for anything else.
bool IsDirLink(const fs::path& path);

// File identity: volume serial + file index on Windows, st_dev + st_ino here.
struct FileId {
  uint64_t volume = 0;
  uint64_t index = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};
Result<FileId> GetFileId(const fs::path& path, bool follow_links = true);
// Link count of a file (1 for a file with no other hard links).
Result<uint64_t> HardLinkCount(const fs::path& path);

// One entry of a folder listing. Links are not followed: a link is
// reported as a symlink. Id and Size are filled for regular files only.
struct DirEntryInfo {
  std::string Name;
  fs::file_type Type = fs::file_type::unknown;
  FileId Id;
  int64_t Size = 0;
};
// The entries of a folder (without "." and ".."), each regular file's
// identity and size read relative to the open folder, so a scan of many
// files costs one short lookup each. A folder that cannot be listed is an
// error; an entry that vanishes meanwhile is left out.
Result<std::vector<DirEntryInfo>> ListDirWithIds(const fs::path& dir);

// A folder opened once, whose files are listed and read relative to it: a
// scan of many small files builds and walks no path per file.
class OpenDir {
 public:
  static Result<OpenDir> Open(const fs::path& dir);
  OpenDir(OpenDir&& o) noexcept;
  OpenDir& operator=(OpenDir&& o) noexcept;
  ~OpenDir();

  // The entries (without "." and ".."), types as the listing gives them:
  // a link is a symlink, and `none` when the file system does not say.
  // Id and Size are not filled.
  Result<std::vector<DirEntryInfo>> List() const;
  // The regular file `name` (one segment, listed as a regular file or a
  // link to one) into `out`, its storage reused: at most `limit` bytes. A
  // file that fits the buffer takes one read and no stat, since a read that
  // comes short has reached the end of a regular file.
  Status ReadFile(const std::string& name, std::string& out, size_t limit = SIZE_MAX) const;

 private:
#ifdef _WIN32
  // The folder's handle (kept open so the folder stays what was opened) and
  // its name, which files are opened under.
  OpenDir(void* handle, fs::path dir) : handle_(handle), dir_(std::move(dir)) {}
  void* handle_ = nullptr;
  fs::path dir_;
#else
  explicit OpenDir(int fd) : fd_(fd) {}
  int fd_ = -1;
#endif
};

// Make a file or directory writable by its owner (the read-only attribute).
Status ClearReadOnly(const fs::path& path);
// Removes a file, clearing read-only and retrying briefly on transient errors.
// A missing file is success.
Status RemoveFile(const fs::path& path);
// Removes a tree: never follows links (a link is removed, not its target),
// clears read-only entries and retries on access and sharing errors.
// A missing path is success; an empty path and "/" are refused.
Status RemoveAll(const fs::path& path);

// Writes to a temporary file in the same folder, flushes it, then renames it
// over `path`: readers see the old or the new content, never a torn file.
// The file ends up with exactly `mode` (no umask); the temporary file is
// removed on failure.
// With Durable::No the content and the name are not forced to disk: for files
// a crash may lose (a download's sidecar) but that are written often.
enum class Durable { Yes, No };
Status AtomicWriteFile(const fs::path& path, std::string_view data, fs::perms mode = fs::perms(0644),
                       Durable durable = Durable::Yes);
// Writes in place (truncate + write), for files that are written in place.
// `mode` (less the umask) applies only when the file is created.
Status WriteFile(const fs::path& path, std::string_view data, fs::perms mode = fs::perms(0644));
// Creates `path` and writes `data`; anything already there (a link
// included) is an error of kind Exist, so nothing is written through a name
// someone else placed.
Status WriteNewFile(const fs::path& path, std::string_view data, fs::perms mode = fs::perms(0644));
// Reads the whole file, or only its first `limit` bytes when it is longer
// (callers that refuse large files pass their bound plus one and check).
Result<std::string> ReadFile(const fs::path& path, size_t limit = SIZE_MAX);

// Durability: a file renamed or linked into place survives a power loss with
// its content only when its data reached the disk first, and its name only
// when the folder did too.
// The data of a file (and what reading it back needs, such as its length):
// fdatasync on POSIX; on Windows FlushFileBuffers on a handle opened for
// writing (the stream's handle from _get_osfhandle(_fileno(file))).
Status SyncFile(const fs::path& path);
// The same for an open stream, flushed out of the process first.
Status SyncFile(std::FILE* file);
// The entries of a folder (names just made by rename or link): fsync of the
// folder on POSIX. NTFS journals its names itself; on Windows this is a
// no-op.
Status SyncDir(const fs::path& dir);

// The one file writer: a file written front to back or at chosen offsets,
// unbuffered (callers hand over large blocks, and readers on other threads
// may read the bytes back at once). Also the temporary file that becomes a
// named file only once it is complete.
class FileWriter {
 public:
  // Truncate creates or empties; Keep opens in place, creating when missing;
  // Existing opens in place and never creates (a missing file is NotExist);
  // Exclusive creates and never opens what is there (kind Exist).
  enum class Mode { Truncate, Keep, Existing, Exclusive };
  static Result<FileWriter> Open(const fs::path& path, Mode mode);
  // A temporary file in `dir`: unnamed (Linux O_TMPFILE) where the file
  // system offers one, so a killed writer leaves nothing behind; else
  // "<dir>/<prefix><16 hex>" created exclusively.
  static Result<FileWriter> CreateTemp(const fs::path& dir, std::string_view prefix);
  // Closes; a temporary file never published is removed.
  ~FileWriter();
  FileWriter(FileWriter&& o) noexcept;
  FileWriter& operator=(FileWriter&&) = delete;
  FileWriter(const FileWriter&) = delete;

  Status Seek(int64_t offset);
  Status Write(std::span<const std::byte> data);
  // Flushes the written bytes out of the process; with Durable::Yes forces
  // them to the disk first, so a name given afterwards never stands for
  // bytes a power loss took away. A file with a name is closed; an unnamed
  // temporary file stays open until Publish names it.
  Status Close(Durable durable = Durable::No);
  // After Close, temporary files only: gives the file the name `target`,
  // making a missing parent folder. A file already there is taken to hold
  // the same bytes (callers name files by their content): an unnamed file
  // leaves it in place, so its hard links keep sharing it; a named one
  // replaces it by rename. The folder is not synced: only the caller knows
  // whether a name it did not make counts.
  Status Publish(const fs::path& target);
  // The file, or the folder of an unnamed temporary file.
  const fs::path& Path() const { return path_; }

 private:
  FileWriter(fs::path path, std::FILE* file, bool temp, bool unnamed)
      : path_(std::move(path)), file_(file), temp_(temp), unnamed_(unnamed) {}
  Status publishUnnamed(const fs::path& target);
  fs::path path_;
  std::FILE* file_ = nullptr;
  bool temp_ = false;
  bool unnamed_ = false;
  bool published_ = false;
};

// A folder that did not exist before, made by this call inside `parent` and
// named `prefix` plus random characters; only its owner may enter it.
Result<fs::path> MakeTempDir(const fs::path& parent, std::string_view prefix);
// Directory with at least one entry; false for a missing or empty folder or
// a non-directory.
bool DirHasEntries(const fs::path& path);

// ---- File locks ------------------------------------------------------------
// An advisory lock on a whole file, shared or exclusive, held until Release
// or destruction. Every FileLock has its own open file, so two of them
// exclude each other inside one process just as they do across processes.
class FileLock {
 public:
  enum class Mode { Shared, Exclusive };

  FileLock() = default;
  ~FileLock() { Release(); }
  FileLock(FileLock&& o) noexcept : handle_(o.handle_) { o.handle_ = kNoHandle; }
  FileLock& operator=(FileLock&& o) noexcept {
    if (this != &o) {
      Release();
      handle_ = o.handle_;
      o.handle_ = kNoHandle;
    }
    return *this;
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Opens (creating) the file and waits until the lock is granted. Waiting
  // ends with the context's error when it is cancelled or its deadline passes.
  static Result<FileLock> Acquire(const fs::path& path, Mode mode, const Context& ctx = Context::Background());
  // Nothing (and no error) when a conflicting lock is held elsewhere.
  static Result<std::optional<FileLock>> TryAcquire(const fs::path& path, Mode mode);

  bool Held() const { return handle_ != kNoHandle; }
  void Release();

 private:
  static constexpr intptr_t kNoHandle = -1;  // also INVALID_HANDLE_VALUE
  explicit FileLock(intptr_t handle) : handle_(handle) {}
  intptr_t handle_ = kNoHandle;
};

// ---- Processes -------------------------------------------------------------
struct ProcessSpec {
  std::vector<std::string> argv;  // argv[0] is resolved on PATH when it has no separator
  // Full environment when set; otherwise the current one. `env_overlay` is
  // applied on top either way (an empty value still sets the variable).
  std::optional<std::map<std::string, std::string>> env;
  std::map<std::string, std::string> env_overlay;
  fs::path cwd;                          // empty: inherit
  std::chrono::milliseconds timeout{0};  // 0: none (the context may still have a deadline)
  // stdout + stderr combined into `output`. Without capture and without
  // `on_output` the child's output is discarded.
  bool capture_output = true;
  // stderr goes to `error_output` (and `on_error_output`) instead of joining
  // stdout, for callers that parse standard output.
  bool separate_stderr = false;
  std::optional<std::string> stdin_data;  // fed then closed; else stdin is /dev/null
  bool hide_window = true;                // no console window on Windows
  // StartDetached on Windows: a console program gets a console window of its
  // own (its standard streams are that console) instead of none at all.
  // Nothing changes elsewhere.
  bool new_console = false;
  // Called with each chunk of output as it arrives (progress parsing): the
  // combined streams, or stdout alone with separate_stderr.
  std::function<void(std::string_view)> on_output;
  std::function<void(std::string_view)> on_error_output;  // only with separate_stderr
};

struct ProcessResult {
  int exit_code = -1;     // valid when !signaled
  bool signaled = false;  // ended by a signal (term_signal)
  int term_signal = 0;
  bool timed_out = false;
  bool cancelled = false;
  std::string output;
  std::string error_output;  // only with separate_stderr

  bool Ok() const { return !signaled && !timed_out && !cancelled && exit_code == 0; }
  // "exit status N", "signal: killed", "context canceled" (kind Cancelled),
  // "context deadline exceeded" (kind DeadlineExceeded; also when `timeout`
  // ran out); nothing when Ok().
  std::optional<Error> Err() const;
};

// Starts the program in its own process group and waits for it. A program
// that cannot be found or started is an error (kind NotExist when missing),
// as is a context that is already done; the program's own failure is in
// ProcessResult::Err(). argv[0] without a separator is looked up on the
// child's PATH (the current PATH when the child environment has none); with
// a separator and a relative form it is taken relative to `cwd`. Arguments,
// names and values holding a NUL byte, and variable names that are empty or
// hold '=', are rejected (InvalidArgument). On cancellation or time-out the
// whole process group is killed. The child never inherits other descriptors.
Result<ProcessResult> RunProcess(const ProcessSpec& spec, const Context& ctx = Context::Background());
// Starts a program for the user and does not wait for it: its own session,
// standard streams on /dev/null (on Windows, with `new_console`, a console
// of its own instead); a small thread reaps it when it ends.
Status StartDetached(const ProcessSpec& spec);

}  // namespace zarn::platform
