/*
 * Tests zip ingest, the member indexes it leaves behind and the sweep of stale sidecars, against
 * real stores in temporary folders. Most ingest tests build an archive, put it in the store,
 * ingest it by key and then look at the returned map, the index and the objects present. For
 * refused, damaged or cancelled archives the key list shows that the archive is the one object
 * left. The index tests write sidecar files directly, to reach states that saving would not
 * produce.
 */
#include "core/archmember/archmember.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <mutex>

#include "core/archmember/archive_fixture.hpp"
#include "core/progress/event.hpp"
#include "tests/support/process.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::archmember {
namespace {

using testing::ArchiveEntry;
using testing::MakeArchive;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

std::string objectText(const store::Store& s, const std::string& key) { return ReadFile(*s.ObjectPath(key)); }

// Works out the key of some content without a store, so an expected key can be named without
// adding the object under test.
std::string keyOf(std::string_view data) { return *store::Store::HashReader(store::BytesReader(data)); }

// Every object file in the store (shard folders only).
std::vector<std::string> objectKeys(const store::Store& s) {
  std::vector<std::string> keys;
  auto scan = s.ScanObjects();
  for (const auto& o : scan->Objects) keys.push_back(o.Key);
  // Sorted, so that comparisons do not depend on the order of the scan.
  std::sort(keys.begin(), keys.end());
  return keys;
}

// The folder is declared before the store because the store's path is built from it; destruction
// runs the other way, so the folder goes last.
struct Fixture {
  TempDir dir;
  store::Store st{dir / "store"};
  // EXPECT is used here and in storedZip because ASSERT needs a plain function returning void.
  Fixture() { EXPECT_TRUE(st.Prereqs()); }

  // Builds a zip and puts it in the store; returns its key.
  std::string storedZip(const std::vector<ArchiveEntry>& entries, bool zip64 = false) {
    auto path = dir / "a.zip";
    EXPECT_TRUE(MakeArchive(path, "zip", entries, zip64));
    auto reader = store::FileReader(path);
    auto key = st.Write(*reader);
    EXPECT_TRUE(key) << key.error().Message();
    return *key;
  }
};

TEST(MemberNames, Rules) {
  EXPECT_EQ(NormalizeMember("  a\\b.txt \t"), "a/b.txt");
  struct Case {
    std::string name;
    int64_t size;
    bool placeholder;
  };
  // The name decides before the size does: "dir\\" is a placeholder even with 5 bytes, since its
  // backslash counts as a separator. An empty file needs both a parent folder and a missing
  // extension to be taken for one.
  for (const auto& c : std::vector<Case>{{"bin/LICENSE", 0, true},
                                         {"bin/LICENSE", 10, false},
                                         {"bin/empty.txt", 0, false},
                                         {"LICENSE", 0, false},  // top level: a real empty file
                                         {"dir/", 0, true},
                                         {"dir\\", 5, true},
                                         {"  ", 0, true},
                                         {"a\\NOEXT", 0, true}}) {
    EXPECT_EQ(IsDirectoryPlaceholder(c.name, c.size), c.placeholder) << c.name << " " << c.size;
  }
  EXPECT_EQ(Depth("/a/b/"), 2);
  EXPECT_EQ(Depth(""), 0);
  EXPECT_EQ(Depth("a\\b\\c.txt"), 3);
}

// The parameter chooses whether the members are written in zip64 form; the expected results are
// the same for both.
class ZipIngest : public ::testing::TestWithParam<bool> {};

TEST_P(ZipIngest, WritesEveryMemberAndIndexesThem) {
  Fixture f;
  const std::string big(3 * 1024 * 1024 + 17, 'z');  // above the in-memory limit: hash, then write again
  // Six entries give four members: the folder and the empty, extension-less LICENSE are
  // placeholders. The backslash name comes back with slashes, and two members share the content
  // "tool" and so one key.
  auto key = f.storedZip({{"app/bin/tool.exe", "tool"},
                          {"app\\doc\\read me.txt", "docs"},
                          {"app/same.txt", "tool"},
                          {"app/emptydir/", "", "dir"},
                          {"app/bin/LICENSE", ""},
                          {"app/big.dat", big}},
                         GetParam());
  std::mutex mu;
  std::vector<std::pair<int64_t, int64_t>> calls;
  auto rep = std::make_shared<progress::CallbackReporter>([&](const progress::ProgressEvent& ev) {
    // The lock keeps the list whole should ingest workers report at the same time.
    std::lock_guard lock(mu);
    // For this kind of event the two byte fields carry file counts, which is why the checks below
    // expect 0 of 4 at the start and 4 of 4 at the end.
    if (ev.Kind == progress::EventKind::Files) calls.emplace_back(ev.Bytes, ev.TotalBytes);
  });
  auto ctx = Context::Background().WithReporter(rep);
  auto files = IngestZipFromStore(ctx, f.st, key, "", "");
  ASSERT_TRUE(files) << files.error().Message();
  MemberMap want{{"app/bin/tool.exe", keyOf("tool")},
                 {"app/doc/read me.txt", keyOf("docs")},
                 {"app/same.txt", keyOf("tool")},
                 {"app/big.dat", keyOf(big)}};
  EXPECT_EQ(*files, want);
  EXPECT_EQ(objectText(f.st, keyOf(big)), big);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), std::make_pair(int64_t{0}, int64_t{4}));
  EXPECT_EQ(calls.back(), std::make_pair(int64_t{4}, int64_t{4}));

  auto index = ResolveZipMemberIndex(f.st, key);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->Files, want);
  // Counts "tool" twice although both names share one object. The members add up to 12 + 3145745 =
  // 3145757 bytes, and the index total also includes the stored archive's own payload.
  int64_t members = 4 + 4 + 4 + static_cast<int64_t>(big.size());
  EXPECT_EQ(index->TotalBytes, members + f.st.PayloadSize(key, 0));

  // A second ingest finds every member present and changes nothing.
  auto again = IngestZipFromStore(Context::Background(), f.st, key, "", "");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, want);
}

INSTANTIATE_TEST_SUITE_P(Zip64, ZipIngest, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "Zip64" : "Plain"; });

TEST(ZipIngestEdges, FoldersOnlyGiveAnEmptyMapAndTheArchiveStaysStored) {
  Fixture f;
  auto path = f.dir / "outside.zip";
  // Neither entry yields a member: one is a folder, the other an empty name without extension
  // below a folder.
  ASSERT_TRUE(MakeArchive(path, "zip", {{"top/", "", "dir"}, {"top/bin/NOTES", ""}}));
  auto key = store::Store::HashForPath(path);
  ASSERT_TRUE(key);
  // The md5 value is made up and does not match the file; it passes because the ingest uses it
  // just to name the alias. The alias must still be written when no member is found.
  auto files = IngestZipFile(Context::Background(), f.st, path, *key, "md5", std::string(32, 'a'));
  ASSERT_TRUE(files) << files.error().Message();
  EXPECT_TRUE(files->empty());
  EXPECT_TRUE(f.st.Has(*key));  // moved in from outside
  // An empty map is not saved, so there is no index to resolve.
  EXPECT_FALSE(ResolveZipMemberIndex(f.st, *key));
  auto alias = ReadFile(f.st.Path() / ".manifest-hash" / ("md5_" + std::string(32, 'a') + ".json"));
  EXPECT_THAT(alias, ::testing::HasSubstr(*key));
}

TEST(ZipIngestEdges, HostileArchivesFailAndLeaveNoMembers) {
  struct Case {
    std::string what;
    std::vector<ArchiveEntry> entries;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"climbing name", {{"ok.txt", "fine"}, {"../evil.txt", "x"}}, "path traversal"},
      {"climbing backslashes", {{"a\\..\\..\\evil.txt", "x"}}, "path traversal"},
      {"absolute name", {{"/etc/evil", "x"}}, "absolute path"},
      {"drive name", {{"C:/Windows/evil.dll", "x"}}, "absolute path"},
      {"symbolic link", {{"ok.txt", "fine"}, {"link", "", "symlink", "/etc/passwd"}}, "links and special files"},
      {"device", {{"dev/tty0", "", "chr"}}, "links and special files"},
      // Which of two members naming one file gets recorded must not depend
      // on which worker finishes last.
      {"one path in both separators",
       {{"app\\bin\\tool.exe", "one"}, {"app/bin/tool.exe", "two"}},
       R"(zip member "app/bin/tool.exe": names the same file as member "app\\bin\\tool.exe")"},
      {"one path twice", {{"a.txt", "one"}, {"b.txt", "b"}, {"a.txt", "two"}}, "zip member \"a.txt\": names the same"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new store for each case, so the key list below cannot contain objects from an earlier one.
    Fixture f;
    auto key = f.storedZip(c.entries);
    auto files = IngestZipFromStore(Context::Background(), f.st, key, "", "");
    ASSERT_FALSE(files);
    EXPECT_THAT(files.error().Message(), ::testing::HasSubstr(c.message));
    // Valid members next to the bad one, such as ok.txt, must be absent too, and no index may
    // claim that the ingest succeeded.
    EXPECT_EQ(objectKeys(f.st), std::vector<std::string>{key});
    EXPECT_FALSE(fs::exists(ZipIndexDir(f.st.Path()) / (key + ".json")));
  }
}

// A stored zip whose members each hold "abc" but declare `size` bytes in
// their zip64 fields, written byte by byte: no archiver makes such a file.
std::string forgedZip64(uint64_t size, int members) {
  std::string out, central;
  // Appends the low n bytes of v, lowest first, as zip fields are stored.
  auto put = [](std::string& s, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) s += static_cast<char>(v >> (8 * i));
  };
  const std::string data = "abc";
  const uint32_t crc = 0x352441c2;  // CRC-32 of "abc"
  for (int i = 0; i < members; ++i) {
    const std::string name = "m" + std::to_string(i) + ".txt";
    // Taken before the local header is appended, since the central directory must point at the
    // start of that header.
    const uint64_t offset = out.size();
    std::string extra;
    // The zip64 extra field: id 1, a length of 16, then the declared size and the true stored size
    // of 3 bytes, 8 bytes each.
    put(extra, 1, 2), put(extra, 16, 2), put(extra, size, 8), put(extra, data.size(), 8);
    put(out, 0x04034b50, 4), put(out, 45, 2), put(out, 0, 2), put(out, 0, 2), put(out, 0, 4), put(out, crc, 4);
    // All ones in both 32-bit size fields send the reader to the zip64 extra field for the real
    // values.
    put(out, 0xffffffff, 4), put(out, 0xffffffff, 4), put(out, name.size(), 2), put(out, extra.size(), 2);
    out += name + extra + data;
    // The central entry repeats the same declared sizes, so the two headers agree and the size
    // itself is what has to be refused.
    put(central, 0x02014b50, 4), put(central, 45, 2), put(central, 45, 2), put(central, 0, 2), put(central, 0, 2);
    put(central, 0, 4), put(central, crc, 4), put(central, 0xffffffff, 4), put(central, 0xffffffff, 4);
    put(central, name.size(), 2), put(central, extra.size(), 2), put(central, 0, 2), put(central, 0, 2);
    put(central, 0, 2), put(central, 0, 4), put(central, offset, 4);
    central += name + extra;
  }
  const uint64_t dir = out.size();
  out += central;
  // The ordinary end record is enough, because the member count and the directory's size and
  // offset are small; the sizes of single members are the part that needs zip64.
  put(out, 0x06054b50, 4), put(out, 0, 2), put(out, 0, 2), put(out, members, 2), put(out, members, 2);
  put(out, central.size(), 4), put(out, dir, 4), put(out, 0, 2);
  return out;
}

TEST(ZipIngestEdges, ForgedZip64SizesAreRefused) {
  struct Case {
    const char* what;
    uint64_t size;
    int members;
    const char* message;
  } cases[] = {
      // Beyond int64: it must not turn negative and size a buffer.
      {"size above 2^63", (uint64_t{1} << 63) + 5, 1, "size 9223372036854775813 out of range"},
      // Four times 2^62: the total must not wrap round to zero.
      {"sizes summing past 2^64", uint64_t{1} << 62, 4, "zip bomb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    auto key = *f.st.Write(store::BytesReader(forgedZip64(c.size, c.members)));
    auto files = IngestZipFromStore(Context::Background(), f.st, key, "", "");
    // In the second case each size fits in an int64 by itself. A total kept in 64 bits without an
    // overflow check would come to 0 and pass the expansion limit.
    ASSERT_FALSE(files);
    EXPECT_THAT(files.error().Message(), ::testing::HasSubstr(c.message));
    EXPECT_EQ(objectKeys(f.st), std::vector<std::string>{key});
  }
}

TEST(ZipIngestEdges, ZipBombIsRefusedBeforeAnythingIsWritten) {
  Fixture f;
  // Eight MiB of zeros deflate to a few KiB, far beyond the ratio of 10 set below.
  auto key = f.storedZip({{"zeros.bin", std::string(8 * 1024 * 1024, '\0')}});
  IngestOptions opt;
  opt.max_expansion_ratio = 10;
  // With the default floor of 256 MiB this archive would be let through whatever its ratio.
  opt.expansion_floor = 0;
  auto files = IngestZipFromStore(Context::Background(), f.st, key, "", "", opt);
  ASSERT_FALSE(files);
  EXPECT_THAT(files.error().Message(), ::testing::HasSubstr("zip bomb"));
  EXPECT_EQ(objectKeys(f.st), std::vector<std::string>{key});
  opt.max_expansion_ratio = 0;  // no limit
  // The same archive and store now succeed, which shows that the refusal came from the limit and
  // left nothing behind that blocks a later ingest.
  EXPECT_TRUE(IngestZipFromStore(Context::Background(), f.st, key, "", "", opt));
}

TEST(ZipIngestEdges, CancelledIngestLeavesNoMembers) {
  Fixture f;
  std::vector<ArchiveEntry> entries;
  for (int i = 0; i < 50; ++i) entries.push_back({"f" + std::to_string(i) + ".txt", std::to_string(i)});
  auto key = f.storedZip(entries);
  std::stop_source stop;
  // The stop is requested before the ingest begins, so the outcome does not depend on timing.
  stop.request_stop();
  auto files = IngestZipFromStore(Context::Background().WithStop(stop.get_token()), f.st, key, "", "");
  ASSERT_FALSE(files);
  EXPECT_TRUE(files.error().Is(ErrorKind::Cancelled)) << files.error().Message();
  EXPECT_EQ(objectKeys(f.st), std::vector<std::string>{key});
}

// Archives the direct reader must hand to libzip, and damage it must catch.
TEST(ZipIngestEdges, ReaderFallbackAndDamagedMembers) {
  ZARN_SKIP_ON_WINDOWS("damages its archives with a Python script (none for Windows here)");
  // Builds the zip with Python; "mode" picks the variant.
  static constexpr const char* kScript = R"PY(
import io, sys, zipfile
out, mode = sys.argv[1], sys.argv[2]
text = b"alpha beta gamma delta " * 400
buf = io.BytesIO()
comp = {"bzip2": zipfile.ZIP_BZIP2, "stored-bad": zipfile.ZIP_STORED}.get(mode, zipfile.ZIP_DEFLATED)
with zipfile.ZipFile(buf, "w", comp) as z:
    z.writestr("dir/a.txt", text)
    z.writestr("b.txt", b"bee")
    if mode == "bzip2":  # more members than workers: libzip handles are shared out
        for i in range(40):
            z.writestr("many/%d.txt" % i, b"n%d" % i)
data = bytearray(buf.getvalue())
if mode in ("stored-bad", "deflated-bad"):
    start = 30 + data[26] + (data[27] << 8) + data[28] + (data[29] << 8)
    data[start + 40] ^= 0x55
open(out, "wb").write(bytes(data))
)PY";
  // Must match the script's text byte for byte: 23 characters repeated 400 times, 9200 bytes.
  const std::string text = [] {
    std::string t;
    for (int i = 0; i < 400; ++i) t += "alpha beta gamma delta ";
    return t;
  }();
  struct Case {
    std::string mode;
    std::string error;  // empty: ingests
  };
  // Both damaged variants flip bits in one data byte of the first member. Stored data keeps its
  // length, so the checksum has to reveal it; for deflated data the error must name the member and
  // the read that failed.
  const Case cases[] = {
      {"bzip2", ""},
      {"stored-bad", "CRC-32 mismatch"},
      {"deflated-bad", "write dir/a.txt to cache store: read: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Fixture f;
    ASSERT_TRUE(testing::RunOk({"python3", "-c", kScript, (f.dir / "a.zip").string(), c.mode}));
    auto key = *f.st.Write(*store::FileReader(f.dir / "a.zip"));
    auto files = IngestZipFromStore(Context::Background(), f.st, key, "", "");
    if (c.error.empty()) {
      ASSERT_TRUE(files) << files.error().Message();
      EXPECT_EQ(objectText(f.st, files->at("dir/a.txt")), text);
      EXPECT_EQ(objectText(f.st, files->at("b.txt")), "bee");
      // The two fixed members plus the 40 small ones.
      ASSERT_EQ(files->size(), 42u);
      for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(objectText(f.st, files->at("many/" + std::to_string(i) + ".txt")), "n" + std::to_string(i));
      }
    } else {
      ASSERT_FALSE(files);
      EXPECT_THAT(files.error().Message(), ::testing::HasSubstr(c.error));
      EXPECT_EQ(objectKeys(f.st), std::vector<std::string>{key}) << "no member of a damaged zip stays";
    }
  }
}

TEST(ZipIngestEdges, BrokenArchiveAndMissingObject) {
  Fixture f;
  // Begins with a local header signature but has no central directory, so the store accepts the
  // bytes and opening them as a zip fails.
  auto key = *f.st.Write(store::BytesReader("PK\x03\x04 not really a zip"));
  auto files = IngestZipFromStore(Context::Background(), f.st, key, "", "");
  ASSERT_FALSE(files);
  EXPECT_THAT(files.error().Message(), ::testing::HasSubstr("open zip"));
  // Has the length of a real key, but no object is stored under it.
  auto missing = IngestZipFromStore(Context::Background(), f.st, std::string(64, 'c'), "", "");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), ::testing::HasSubstr("open zip from store"));
}

TEST(ZipIndexFiles, ValidityTotalsAndRemoval) {
  Fixture f;
  auto a = *f.st.Write(store::BytesReader("a"));
  auto b = *f.st.Write(store::BytesReader("b"));
  auto archive = *f.st.Write(store::BytesReader("archive"));
  // The total is an arbitrary number, unrelated to the one-byte members, so reading 1234 back
  // shows that it is the saved value and not a new sum.
  ASSERT_TRUE(SaveZipMemberIndex(f.st.Path(), archive, {{"x/a", a}, {"b", b}}, 1234));
  EXPECT_EQ(ZipIndexTotalBytes(f.st.Path(), archive), 1234);
  ASSERT_TRUE(ResolveZipMemberIndex(f.st, archive));

  // Nothing written for an empty map or key.
  ASSERT_TRUE(SaveZipMemberIndex(f.st.Path(), "", {{"a", a}}, 1));
  ASSERT_TRUE(SaveZipMemberIndex(f.st.Path(), b, {}, 1));
  EXPECT_FALSE(fs::exists(ZipIndexDir(f.st.Path()) / (b + ".json")));

  // An older index with only sizes reports their sum.
  WriteFile(ZipIndexDir(f.st.Path()) / (a + ".json"), R"({"files":{"m":")" + b + R"("},"sizes":{"m":5,"n":7}})");
  // 5 + 7. The size of "n" counts although the file map does not list it.
  EXPECT_EQ(ZipIndexTotalBytes(f.st.Path(), a), 12);
  // Forged sizes: negative ones count as nothing, the sum saturates.
  struct Case {
    const char* sizes;
    int64_t want;
  } forged[] = {
      {R"("total_bytes":-3,"sizes":{"m":5})", 5},
      {R"("sizes":{"m":-5,"n":7})", 7},
      {R"("sizes":{"m":9223372036854775807,"n":1,"o":9223372036854775807})", std::numeric_limits<int64_t>::max()},
      {R"("sizes":{"m":18446744073709551615})", 0},
  };
  // A negative total is passed over in favour of the sizes. The third case would overflow at its
  // second addition, so the sum stays at the int64 maximum; 2^64 - 1 does not fit an int64 and
  // adds 0. Each round overwrites the same index file.
  for (const auto& c : forged) {
    WriteFile(ZipIndexDir(f.st.Path()) / (a + ".json"), R"({"files":{"m":")" + b + R"("},)" + c.sizes + "}");
    EXPECT_EQ(ZipIndexTotalBytes(f.st.Path(), a), c.want) << c.sizes;
  }

  // A member object gone: not valid, and the index file goes too.
  ASSERT_TRUE(f.st.Delete(b));
  // The archive and the other member are still stored; one missing member is enough to drop the
  // whole index.
  EXPECT_FALSE(ResolveZipMemberIndex(f.st, archive));
  EXPECT_FALSE(fs::exists(ZipIndexDir(f.st.Path()) / (archive + ".json")));
}

TEST(ZipIndexFiles, ClearStaleSidecars) {
  Fixture f;
  auto a = *f.st.Write(store::BytesReader("a"));
  auto archive = *f.st.Write(store::BytesReader("archive"));
  auto gone = std::string(64, 'd');
  // Each folder gets one sidecar that must stay, beside several that must go for different
  // reasons.
  auto idx = ZipIndexDir(f.st.Path());
  auto alias = ManifestHashDir(f.st.Path());
  ASSERT_TRUE(SaveZipMemberIndex(f.st.Path(), archive, {{"a", a}}, 1));    // stays
  ASSERT_TRUE(SaveZipMemberIndex(f.st.Path(), a, {{"a", gone}}, 1));       // member missing
  WriteFile(idx / (gone + ".json"), R"({"files":{"a":")" + a + R"("}})");  // archive missing
  WriteFile(idx / "zip-index-123.tmp", "partial");
  WriteFile(idx / "notes.txt", "x");
  fs::create_directories(idx / "subdir");
  SaveManifestHashAlias(f.st.Path(), "sha1", std::string(40, 'a'), archive);  // stays
  SaveManifestHashAlias(f.st.Path(), "md5", std::string(32, 'b'), gone);
  // An alias that cannot be parsed names no object, so it counts as stale.
  WriteFile(alias / ("md5_" + std::string(32, 'c') + ".json"), "not json");

  auto stats = ClearStaleSidecarIndexes(f.st);
  ASSERT_TRUE(stats) << stats.error().Message();
  // Four from the index folder (the missing member, the missing archive, the temporary file and
  // the notes) and two aliases (the missing object and the unreadable one).
  EXPECT_EQ(stats->Files, 6);
  EXPECT_GT(stats->Bytes, 0);
  std::vector<std::string> left;
  for (const auto& d : {idx, alias}) {
    for (const auto& e : fs::directory_iterator(d)) left.push_back(e.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  // The subfolder survives, as the sweep removes files. Keys are hexadecimal, so the index name
  // sorts before the two names starting with "s".
  EXPECT_EQ(left, (std::vector<std::string>{archive + ".json", "sha1_" + std::string(40, 'a') + ".json", "subdir"}));

  TempDir empty;
  // The store's folder was not created; having nothing to sweep is a success with zero counts, not
  // an error.
  auto none = ClearStaleSidecarIndexes(store::Store(empty / "nostore"));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Files, 0);
}

}  // namespace
}  // namespace zarn::archmember
