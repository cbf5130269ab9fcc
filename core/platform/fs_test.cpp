/*
 * Exercises the file half of the platform layer on a real POSIX file system: links and copies,
 * removal, syncing, atomic and in-place writes, the file writer, temporary folders and reads. The
 * tests share no state; each builds its files in its own TempDir, calls the platform function,
 * then looks at the disk again through independent means such as lstat, inode identity and folder
 * listings. Setup and content checks go through the testing:: helpers, so they do not lean on the
 * platform functions of the same name. Results are asserted before their value is used, since a
 * failed ASSERT leaves the test at once.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <span>

#include "core/platform/platform.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::platform {
namespace {

using testing::TempDir;

// Uses lstat, so a link would report its own mode and not its target's. The mask 07777 drops the
// file type and keeps the permission, set-id and sticky bits. When lstat fails the test is marked
// failed and the zeroed struct yields 0.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Returns a set because directory iteration has no fixed order. Comparing the whole set, not
// looking for single names, is what exposes a leftover temporary file.
std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().native());
  return out;
}

// Follows links, and gives 0 when stat fails. Two failing paths would therefore compare as the
// same device.
dev_t DeviceOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_dev : 0;
}

TEST(HardLinkOrCopy, SameDeviceLinks) {
  TempDir tmp;
  testing::WriteFile(tmp / "src", "payload");
  auto r = HardLinkOrCopy(tmp / "src", tmp / "dst");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, LinkOutcome::Linked);
  // Equal identities show that both names stand for one inode; equal content alone would also fit
  // a copy.
  EXPECT_EQ(GetFileId(tmp / "src").value(), GetFileId(tmp / "dst").value());
  EXPECT_EQ(HardLinkCount(tmp / "src").value(), 2u);
}

TEST(HardLinkOrCopy, AcrossDevicesCopies) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  TempDir tmp;
  fs::path shm = fs::path("/dev/shm") / ("zarn-link-" + std::to_string(::getpid()));
  fs::create_directories(shm);
  // Declared before the skip and the assertions below, because both return from the test early and
  // the folder in /dev/shm lies outside TempDir's reach. The process id in its name keeps parallel
  // runs apart.
  struct Cleanup {
    fs::path p;
    ~Cleanup() { fs::remove_all(p); }
  } cleanup{shm};
  // On a shared device the hard link would simply succeed, and the Copied outcome expected below
  // could not occur.
  if (DeviceOf(shm) == DeviceOf(tmp.path())) GTEST_SKIP() << "/dev/shm and the temp folder share a device";

  testing::WriteFile(shm / "src", std::string(100000, 'z'));
  // An unusual mode, so finding 0751 on the copy shows that the bits came from the source and not
  // from a creation default.
  fs::permissions(shm / "src", fs::perms(0751));
  auto r = HardLinkOrCopy(shm / "src", tmp / "dst");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, LinkOutcome::Copied);
  EXPECT_EQ(testing::ReadFile(tmp / "dst"), std::string(100000, 'z'));
  EXPECT_EQ(ModeOf(tmp / "dst"), 0751u);
  EXPECT_NE(GetFileId(shm / "src").value(), GetFileId(tmp / "dst").value());
  EXPECT_EQ(Names(tmp.path()), std::set<std::string>{"dst"});  // no temporary left behind

  // The copy also refuses to replace an existing file.
  testing::WriteFile(tmp / "taken", "keep");
  // The source is still on the other device, so this takes the copy route, where refusing an
  // existing name is not a by-product of a successful link call.
  auto again = HardLinkOrCopy(shm / "src", tmp / "taken");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrorKind::Exist)) << again.error().Message();
  EXPECT_EQ(testing::ReadFile(tmp / "taken"), "keep");
}

TEST(HardLinkOrCopy, Errors) {
  TempDir tmp;
  testing::WriteFile(tmp / "src", "new");
  testing::WriteFile(tmp / "dst", "old");
  auto exists = HardLinkOrCopy(tmp / "src", tmp / "dst");
  ASSERT_FALSE(exists);
  EXPECT_TRUE(exists.error().Is(ErrorKind::Exist)) << exists.error().Message();
  EXPECT_EQ(testing::ReadFile(tmp / "dst"), "old");

  auto missing = HardLinkOrCopy(tmp / "nope", tmp / "other");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::NotExist)) << missing.error().Message();
}

TEST(CopyFile, ReplacesAndKeepsMode) {
  TempDir tmp;
  testing::WriteFile(tmp / "src", "fresh");
  fs::permissions(tmp / "src", fs::perms(0700));
  // The old content is longer than the five new bytes, so an overwrite without truncation would
  // leave a visible tail.
  testing::WriteFile(tmp / "dst", "stale content that is longer");
  ASSERT_TRUE(CopyFile(tmp / "src", tmp / "dst"));
  EXPECT_EQ(testing::ReadFile(tmp / "dst"), "fresh");
  EXPECT_EQ(ModeOf(tmp / "dst"), 0700u);
  EXPECT_NE(GetFileId(tmp / "src").value(), GetFileId(tmp / "dst").value());
  EXPECT_EQ(Names(tmp.path()), (std::set<std::string>{"src", "dst"}));

  auto dir = CopyFile(tmp.path(), tmp / "x");
  EXPECT_FALSE(dir);
}

TEST(DirLink, CreateReadRemoveKeepsTarget) {
  TempDir tmp;
  testing::WriteFile(tmp / "v1" / "bin" / "tool", "tool");
  fs::path link = tmp / "current";
  // A relative target is stored absolute.
  fs::path rel = fs::relative(tmp / "v1", fs::current_path());
  // The path in rel is relative to the working directory, while a symbolic link resolves a
  // relative target against its own folder. Stored unchanged, it would generally point to the
  // wrong place.
  ASSERT_TRUE(CreateDirLink(link, rel));
  EXPECT_TRUE(IsDirLink(link));
  auto target = ReadDirLink(link);
  ASSERT_TRUE(target) << target.error().Message();
  EXPECT_TRUE(target->is_absolute()) << *target;
  EXPECT_TRUE(PathsEqual(*target, tmp / "v1")) << *target;
  EXPECT_EQ(testing::ReadFile(link / "bin" / "tool"), "tool");

  auto twice = CreateDirLink(link, tmp / "v1");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().Is(ErrorKind::Exist));

  ASSERT_TRUE(RemoveDirLink(link));
  // symlink_status looks at the link itself. A plain exists follows links and would also report
  // false for a link left behind dangling.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_EQ(testing::ReadFile(tmp / "v1" / "bin" / "tool"), "tool");
  EXPECT_TRUE(RemoveDirLink(link)) << "a missing link is fine";
}

TEST(DirLink, DanglingAndNonLinks) {
  TempDir tmp;
  fs::create_directories(tmp / "empty");
  testing::WriteFile(tmp / "full" / "f", "x");
  testing::WriteFile(tmp / "file", "x");
  ASSERT_TRUE(CreateDirLink(tmp / "dangling", tmp / "gone"));

  EXPECT_TRUE(IsDirLink(tmp / "dangling"));
  EXPECT_FALSE(IsDirLink(tmp / "empty"));
  EXPECT_FALSE(IsDirLink(tmp / "file"));
  EXPECT_FALSE(IsDirLink(tmp / "missing"));

  // The two kinds let a caller tell a link that is not there from a path that is something else.
  EXPECT_TRUE(ReadDirLink(tmp / "missing").error().Is(ErrorKind::NotExist));
  EXPECT_TRUE(ReadDirLink(tmp / "empty").error().Is(ErrorKind::InvalidArgument));

  EXPECT_TRUE(RemoveDirLink(tmp / "dangling"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "dangling")));
  EXPECT_TRUE(RemoveDirLink(tmp / "empty"));  // an empty real folder may go
  EXPECT_FALSE(fs::exists(tmp / "empty"));
  EXPECT_FALSE(RemoveDirLink(tmp / "full"));  // a folder with content never does
  EXPECT_TRUE(fs::exists(tmp / "full" / "f"));
  EXPECT_FALSE(RemoveDirLink(tmp / "file"));
  EXPECT_TRUE(fs::exists(tmp / "file"));
}

TEST(FileId, FollowsLinksOnRequest) {
  TempDir tmp;
  testing::WriteFile(tmp / "f", "x");
  fs::create_symlink(tmp / "f", tmp / "l");
  auto file = GetFileId(tmp / "f").value();
  EXPECT_EQ(GetFileId(tmp / "l", true).value(), file);
  // Without following, the identity is that of the link's own inode, which differs from the
  // file's.
  EXPECT_NE(GetFileId(tmp / "l", false).value(), file);
  EXPECT_EQ(HardLinkCount(tmp / "f").value(), 1u);
  EXPECT_TRUE(GetFileId(tmp / "missing").error().Is(ErrorKind::NotExist));
}

TEST(ClearReadOnly, AddsOwnerWriteOnly) {
  TempDir tmp;
  testing::WriteFile(tmp / "file", "x");
  fs::permissions(tmp / "file", fs::perms(0444));
  fs::create_directories(tmp / "dir");
  fs::permissions(tmp / "dir", fs::perms(0555));
  testing::WriteFile(tmp / "target", "x");
  fs::permissions(tmp / "target", fs::perms(0444));
  fs::create_symlink(tmp / "target", tmp / "link");

  ASSERT_TRUE(ClearReadOnly(tmp / "file"));
  ASSERT_TRUE(ClearReadOnly(tmp / "dir"));
  // A link counts as success although nothing is changed; the target's mode is checked below.
  ASSERT_TRUE(ClearReadOnly(tmp / "link"));
  // Only the owner's write bit 0200 is added: 0444 becomes 0644 and 0555 becomes 0755, with group
  // and others as before.
  EXPECT_EQ(ModeOf(tmp / "file"), 0644u);
  EXPECT_EQ(ModeOf(tmp / "dir"), 0755u);
  EXPECT_EQ(ModeOf(tmp / "target"), 0444u) << "a link's target is left alone";
  EXPECT_TRUE(ClearReadOnly(tmp / "missing").error().Is(ErrorKind::NotExist));
}

TEST(RemoveFile, ReadOnlyAndMissing) {
  TempDir tmp;
  testing::WriteFile(tmp / "ro", "x");
  fs::permissions(tmp / "ro", fs::perms(0444));
  EXPECT_TRUE(RemoveFile(tmp / "ro"));
  EXPECT_FALSE(fs::exists(tmp / "ro"));
  // The name is already gone after the first call, so this covers the missing-file success.
  EXPECT_TRUE(RemoveFile(tmp / "ro"));
}

// A read-only descriptor is enough to sync a file; what cannot be synced
// says why instead of passing silently.
TEST(Sync, FilesAndFolders) {
  TempDir tmp;
  testing::WriteFile(tmp / "f", "data");
  fs::permissions(tmp / "f", fs::perms(0444));
  EXPECT_TRUE(SyncFile(tmp / "f"));
  EXPECT_TRUE(SyncDir(tmp.path()));
  std::FILE* open = std::fopen((tmp / "g").c_str(), "wb");
  ASSERT_NE(open, nullptr);
  std::fputs("buffered", open);
  // The text may still sit in the stdio buffer, which this overload flushes before syncing. The
  // stream stays open and remains the caller's to close.
  EXPECT_TRUE(SyncFile(open));
  std::fclose(open);
  EXPECT_EQ(testing::ReadFile(tmp / "g"), "buffered");

  auto missing = SyncFile(tmp / "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::NotExist)) << missing.error().Message();
  EXPECT_FALSE(SyncDir(tmp / "none"));
  EXPECT_FALSE(SyncDir(tmp / "f")) << "a file is not a folder";
}

// A tree with read-only parts and links that point out of it.
struct TreeFixture {
  // Must stay the first member: tree and outside are initialised from it, and members are
  // initialised in declaration order.
  TempDir tmp;
  fs::path tree = tmp / "tree";
  fs::path outside = tmp / "outside";

  TreeFixture() {
    testing::WriteFile(outside / "keep.txt", "keep");
    testing::WriteFile(outside / "sub" / "deep.txt", "deep");
    testing::WriteFile(tree / "a.txt", "a");
    testing::WriteFile(tree / "ro" / "inner" / "b.txt", "b");
    testing::WriteFile(tree / "closed" / "c.txt", "c");
    fs::create_symlink(outside, tree / "dir-link");
    fs::create_symlink(outside / "keep.txt", tree / "ro" / "file-link");
    fs::create_symlink(tmp / "nowhere", tree / "dangling");
    // Permissions are dropped only after every file and link exists, and from the inside out. For
    // an ordinary user a folder at 0555 accepts no new entries, so closing ro earlier would make
    // file-link impossible to create.
    fs::permissions(tree / "ro" / "inner" / "b.txt", fs::perms(0444));
    fs::permissions(tree / "ro" / "inner", fs::perms(0555));
    fs::permissions(tree / "ro", fs::perms(0555));
    // With no bits at all an ordinary user can neither list nor enter this folder, so removal has
    // to restore access before it can reach c.txt.
    fs::permissions(tree / "closed", fs::perms(0));
  }

  // Checks a file directly in the link's target and one a level deeper, so both a shallow and a
  // recursive deletion through dir-link would show.
  void ExpectOutsideIntact() const {
    EXPECT_EQ(testing::ReadFile(outside / "keep.txt"), "keep");
    EXPECT_EQ(testing::ReadFile(outside / "sub" / "deep.txt"), "deep");
  }
};

TEST(RemoveAll, NeverFollowsLinksAndHandlesReadOnly) {
  TreeFixture f;
  auto st = RemoveAll(f.tree);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.tree)));
  f.ExpectOutsideIntact();
}

TEST(RemoveAll, LinkAsRootRemovesOnlyTheLink) {
  TreeFixture f;
  // A trailing slash makes POSIX path lookup follow the link, so the second spelling could reach
  // the target folder if it were passed on as it is.
  for (const char* spelling : {"dir-link", "dir-link/"}) {
    // Puts the link back for each round. The first pass removes the fixture's link; on the second
    // there is nothing to remove, which fs::remove reports without an error.
    fs::remove(f.tree / "dir-link");
    fs::create_symlink(f.outside, f.tree / "dir-link");
    fs::path p = f.tree / "dir-link";
    if (std::string_view(spelling).ends_with('/')) p += "/";
    ASSERT_TRUE(RemoveAll(p)) << spelling;
    EXPECT_FALSE(fs::exists(fs::symlink_status(f.tree / "dir-link"))) << spelling;
    f.ExpectOutsideIntact();
  }
}

TEST(RemoveAll, MissingFileAndRefusals) {
  TempDir tmp;
  EXPECT_TRUE(RemoveAll(tmp / "missing"));
  // A missing parent counts as missing too, not as an error.
  EXPECT_TRUE(RemoveAll(tmp / "missing" / "deeper"));
  testing::WriteFile(tmp / "file", "x");
  EXPECT_TRUE(RemoveAll(tmp / "file"));
  EXPECT_FALSE(fs::exists(tmp / "file"));
  EXPECT_TRUE(RemoveAll("").error().Is(ErrorKind::InvalidArgument));
  EXPECT_TRUE(RemoveAll("/").error().Is(ErrorKind::InvalidArgument));
}

TEST(AtomicWriteFile, ReplacesByRename) {
  TempDir tmp;
  fs::path p = tmp / "state.json";
  testing::WriteFile(p, "old");
  // A second name for the old file shows whether it was replaced or rewritten.
  fs::create_hard_link(p, tmp / "old-name");
  // Under 077 a plain create with 0640 would end up as 0600. The umask belongs to the whole
  // process, so it is restored before the first assertion can leave the test.
  mode_t old_umask = ::umask(077);
  // The explicit length 11 counts 3 + 1 + 7 bytes; without it the string would end at the NUL
  // after "new".
  auto st = AtomicWriteFile(p, std::string("new\0content", 11), fs::perms(0640));
  ::umask(old_umask);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(testing::ReadFile(p), std::string("new\0content", 11));
  // The second name still leads to the old inode, so the new content arrived by rename and not by
  // rewriting the file.
  EXPECT_EQ(testing::ReadFile(tmp / "old-name"), "old");
  EXPECT_EQ(ModeOf(p), 0640u) << "the mode is exact, whatever the umask";
  EXPECT_EQ(Names(tmp.path()), (std::set<std::string>{"state.json", "old-name"}));
}

TEST(AtomicWriteFile, FailureLeavesNoTemporary) {
  TempDir tmp;
  fs::create_directories(tmp / "taken" / "child");  // renaming over a non-empty folder fails
  auto st = AtomicWriteFile(tmp / "taken", "data");
  ASSERT_FALSE(st);
  EXPECT_EQ(Names(tmp.path()), std::set<std::string>{"taken"});

  // The parent folder is not created here, unlike in FileWriter::Publish.
  auto missing_dir = AtomicWriteFile(tmp / "no" / "file", "data");
  ASSERT_FALSE(missing_dir);
  EXPECT_TRUE(missing_dir.error().Is(ErrorKind::NotExist)) << missing_dir.error().Message();
}

TEST(WriteFile, WritesInPlace) {
  TempDir tmp;
  fs::path p = tmp / "log.txt";
  ASSERT_TRUE(WriteFile(p, "first version, long", fs::perms(0600)));
  EXPECT_EQ(ModeOf(p), 0600u);
  fs::create_hard_link(p, tmp / "other-name");
  // Passes the default mode 0644, which must not touch the 0600 of the existing file.
  ASSERT_TRUE(WriteFile(p, "second"));
  EXPECT_EQ(testing::ReadFile(p), "second");
  EXPECT_EQ(testing::ReadFile(tmp / "other-name"), "second");  // same file, rewritten
  EXPECT_EQ(ModeOf(p), 0600u) << "an existing file keeps its mode";
}

// Names someone else placed first, links above all, are never written
// through or reused.
TEST(WriteNewFile, NeverWritesThroughWhatIsThere) {
  TempDir tmp;
  testing::WriteFile(tmp / "victim", "keep");
  fs::create_symlink(tmp / "victim", tmp / "link");
  fs::create_symlink(tmp / "missing", tmp / "dangling");
  testing::WriteFile(tmp / "plain", "old");
  for (const char* name : {"link", "dangling", "plain"}) {
    auto st = WriteNewFile(tmp / name, "new");
    ASSERT_FALSE(st) << name;
    EXPECT_TRUE(st.error().Is(ErrorKind::Exist)) << st.error().Message();
  }
  EXPECT_EQ(testing::ReadFile(tmp / "victim"), "keep");
  EXPECT_EQ(testing::ReadFile(tmp / "plain"), "old");
  // Creating through the dangling link would have made its target appear under this name.
  EXPECT_FALSE(fs::exists(tmp / "missing"));
  ASSERT_TRUE(WriteNewFile(tmp / "fresh", "new", fs::perms(0700)));
  EXPECT_EQ(testing::ReadFile(tmp / "fresh"), "new");
  // Only the owner's execute bit is compared, because the mode passed in is still subject to the
  // umask.
  EXPECT_EQ(ModeOf(tmp / "fresh") & 0100, 0100u);
}

// Views the characters without copying, so they must outlive the span; the callers here pass
// string literals.
std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

TEST(FileWriter, ModesOnAnExistingAndAMissingFile) {
  using Mode = FileWriter::Mode;
  // When error is set, Open itself must fail, and want is then the content that has to survive,
  // checked only if the file existed.
  struct Case {
    Mode mode;
    bool exists;
    std::string want;  // content after writing "new" at the start
    std::optional<ErrorKind> error;
  };
  // Writing the 3 bytes of "new" at offset 0 over the 11 bytes of "old-content" leaves
  // "new-content" where the mode keeps the file, and just "new" where it truncates.
  const Case cases[] = {
      {Mode::Truncate, true, "new", {}},          {Mode::Truncate, false, "new", {}},
      {Mode::Keep, true, "new-content", {}},      {Mode::Keep, false, "new", {}},
      {Mode::Existing, true, "new-content", {}},  {Mode::Existing, false, "", ErrorKind::NotExist},
      {Mode::Exclusive, true, "old-content", ErrorKind::Exist}, {Mode::Exclusive, false, "new", {}},
  };
  for (const auto& c : cases) {
    // The leading :: is needed: inside this namespace a bare testing finds the project's helpers,
    // not GoogleTest.
    SCOPED_TRACE(::testing::Message() << "mode " << static_cast<int>(c.mode)
                                      << (c.exists ? " on a file" : " on nothing"));
    TempDir tmp;
    fs::path file = tmp / "f";
    if (c.exists) testing::WriteFile(file, "old-content");
    auto w = FileWriter::Open(file, c.mode);
    if (c.error) {
      ASSERT_FALSE(w);
      EXPECT_TRUE(w.error().Is(*c.error)) << w.error().Message();
      // A refused open must neither create the missing file nor remove the existing one.
      EXPECT_EQ(fs::exists(file), c.exists);
      if (c.exists) {
        EXPECT_EQ(testing::ReadFile(file), c.want);
      }
      continue;
    }
    ASSERT_TRUE(w) << w.error().Message();
    ASSERT_TRUE(w->Write(Bytes("new")));
    ASSERT_TRUE(w->Close());
    EXPECT_EQ(testing::ReadFile(file), c.want);
  }
}

TEST(FileWriter, WritesAtAnOffsetKeepingWhatIsBefore) {
  TempDir tmp;
  testing::WriteFile(tmp / "part", "0123");
  auto w = FileWriter::Open(tmp / "part", FileWriter::Mode::Existing);
  ASSERT_TRUE(w);
  // Offset 4 is the end of "0123". The four bytes written there reach offset 8, where the next
  // Seek lands, so the result is ten bytes without a gap.
  ASSERT_TRUE(w->Seek(4));
  ASSERT_TRUE(w->Write(Bytes("4567")));
  ASSERT_TRUE(w->Seek(8));
  ASSERT_TRUE(w->Write(Bytes("89")));
  ASSERT_TRUE(w->Close(Durable::Yes));
  EXPECT_EQ(testing::ReadFile(tmp / "part"), "0123456789");
  EXPECT_FALSE(w->Publish(tmp / "other")) << "only temporary files are published";
}

TEST(FileWriter, TemporaryFilesAppearOnlyWhenPublished) {
  TempDir tmp;
  fs::path dir = tmp / "store";
  fs::create_directories(dir);
  {
    // The inner scope destroys the writer with neither Close nor Publish, which leaves the
    // clean-up to its destructor.
    auto dropped = FileWriter::CreateTemp(dir, ".tmp-");
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(dropped->Write(Bytes("never named")));
  }
  EXPECT_TRUE(Names(dir).empty()) << "an unpublished file leaves nothing";
  // Both rounds publish to the same target, so the second one meets a name that is already taken
  // and must still succeed.
  for (auto durable : {Durable::No, Durable::Yes}) {
    auto w = FileWriter::CreateTemp(dir, ".tmp-");
    ASSERT_TRUE(w) << w.error().Message();
    ASSERT_TRUE(w->Write(Bytes("payload")));
    ASSERT_TRUE(w->Close(durable));
    // The parent folder is made on first use; a name already there holds
    // the same bytes and stays.
    ASSERT_TRUE(w->Publish(dir / "ab" / "cdef")) << "publish";
  }
  // A named temporary file left over from either round would show up here beside "ab".
  EXPECT_EQ(Names(dir), (std::set<std::string>{"ab"}));
  EXPECT_EQ(Names(dir / "ab"), (std::set<std::string>{"cdef"}));
  EXPECT_EQ(testing::ReadFile(dir / "ab" / "cdef"), "payload");
  EXPECT_FALSE(FileWriter::CreateTemp(tmp / "missing", ".tmp-"));
}

TEST(MakeTempDir, FreshPrivateFolders) {
  TempDir tmp;
  std::set<fs::path> made;
  for (int i = 0; i < 20; ++i) {
    auto dir = MakeTempDir(tmp.path(), "work-");
    ASSERT_TRUE(dir) << dir.error().Message();
    EXPECT_EQ(dir->parent_path(), tmp.path());
    EXPECT_TRUE(dir->filename().native().starts_with("work-"));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(*dir)));
    EXPECT_EQ(ModeOf(*dir), 0700u);
    EXPECT_TRUE(made.insert(*dir).second) << "a folder is never handed out twice";
  }
  EXPECT_FALSE(MakeTempDir(tmp / "missing", "work-"));
  // A separator in the prefix would place the folder somewhere other than directly inside the
  // parent.
  EXPECT_FALSE(MakeTempDir(tmp.path(), "a/b"));
}

TEST(ReadFile, ContentAndErrors) {
  TempDir tmp;
  std::string big(3 << 20, '\0');
  // Since 7 is odd, the pattern runs through all 256 byte values before repeating, NUL and line
  // ends included; index 37 gives 259, stored as 3. Text handling or a stop at NUL would show.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  testing::WriteFile(tmp / "big", big);
  testing::WriteFile(tmp / "empty", "");
  EXPECT_EQ(ReadFile(tmp / "big").value(), big);
  EXPECT_EQ(ReadFile(tmp / "empty").value(), "");
  // Files that report no size still read fully.
  auto status = ReadFile("/proc/self/status");
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("Pid:"), std::string::npos);
  EXPECT_TRUE(ReadFile(tmp / "missing").error().Is(ErrorKind::NotExist));
  EXPECT_FALSE(ReadFile(tmp.path()));
  // A limit reads only the head, whether or not the size is known.
  for (size_t limit : {size_t{0}, size_t{1}, size_t{4096}, big.size(), big.size() + 1}) {
    // substr cuts its count at the end of the string, so the limit one past the size expects the
    // whole file, and limit 0 expects an empty result.
    EXPECT_EQ(ReadFile(tmp / "big", limit).value(), big.substr(0, limit)) << limit;
  }
  EXPECT_EQ(ReadFile("/proc/self/status", 5).value(), "Name:");
}

TEST(DirHasEntries, Cases) {
  TempDir tmp;
  fs::create_directories(tmp / "empty");
  // A name starting with a dot is still an entry; only "." and ".." do not count.
  testing::WriteFile(tmp / "hidden" / ".only", "");
  testing::WriteFile(tmp / "file", "x");
  EXPECT_FALSE(DirHasEntries(tmp / "missing"));
  EXPECT_FALSE(DirHasEntries(tmp / "empty"));
  EXPECT_FALSE(DirHasEntries(tmp / "file"));
  EXPECT_TRUE(DirHasEntries(tmp / "hidden"));
}

}  // namespace
}  // namespace zarn::platform
