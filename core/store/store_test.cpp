/*
 * Runs the content store against real temporary folders and checks both what its calls return and
 * what they leave on disk. Most tests share a fixture that makes a new store with its shard
 * folders; the last two build their own, one of them because the shards must be missing at the
 * start. Contents go in through readers, byte spans or existing files, and the tests then look at
 * keys, file identities, object counts and leftovers in the store root. Identity tells a hard link
 * from a copy, which equal bytes could not.
 */
#include "core/store/store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>

#include "tests/support/testsupport.hpp"

namespace zarn::store {
namespace {

using zarn::testing::ReadFile;
using zarn::testing::TempDir;
using zarn::testing::WriteFile;

constexpr std::string_view kEmptyKey = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// The key that the three bytes "abc" must get. It is written out and not computed, so a hashing
// mistake cannot agree with itself.
constexpr std::string_view kAbcKey = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// The store member is built from a path alone and touches no disk; SetUp then makes the folder and
// the shards. That work sits in SetUp because ASSERT macros return from the enclosing function,
// which a constructor does not allow. tmp must stay declared before store, whose initialiser reads
// it.
struct StoreFixture : ::testing::Test {
  TempDir tmp;
  Store store{tmp / "store"};
  void SetUp() override {
    auto s = NewStore(tmp / "store");
    ASSERT_TRUE(s) << s.error().Message();
    store = *s;
    ASSERT_TRUE(store.Prereqs());
  }
  // Names in the store root other than the 256 shards.
  std::vector<std::string> rootExtras() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(store.Path())) {
      std::string n = e.path().filename().string();
      // Any two-character directory passes as a shard. A two-character regular file, a temporary
      // file or an object lying directly in the root is reported.
      if (!(n.size() == 2 && e.is_directory())) out.push_back(n);
    }
    return out;
  }
  // Counts regular files below the root whatever their names, so a stray file inside a shard
  // raises the count too. Files in the root itself are left to rootExtras.
  size_t objectCount() const {
    size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(store.Path())) {
      if (e.is_regular_file() && e.path().parent_path() != store.Path()) ++n;
    }
    return n;
  }
};

// A reader that yields `data` in small pieces and then fails, or ends early.
Reader brokenReader(std::string data, bool fail) {
  // A Reader is a std::function and may be copied; the shared position makes all copies continue
  // the same stream. It also means a reader is used up after one pass.
  auto pos = std::make_shared<size_t>(0);
  return [data, pos, fail](std::span<std::byte> buf) -> Result<size_t> {
    if (*pos >= data.size()) {
      if (fail) return Fail("connection reset");
      return size_t{0};
    }
    // At most 7 bytes a call, so callers have to cope with short reads: the 13 bytes of "partial
    // bytes" arrive as 7 and 6, and only the third call fails or reports the end.
    size_t n = std::min<size_t>({buf.size(), 7, data.size() - *pos});
    std::memcpy(buf.data(), data.data() + *pos, n);
    *pos += n;
    return n;
  };
}

TEST_F(StoreFixture, PrereqsMakesAllShards) {
  EXPECT_TRUE(fs::is_directory(store.Path() / "00"));
  EXPECT_TRUE(fs::is_directory(store.Path() / "a7"));
  EXPECT_TRUE(fs::is_directory(store.Path() / "ff"));
  EXPECT_TRUE(store.Prereqs()) << "existing shards are not an error";

  // A shard folder that went missing is made again by the next write.
  fs::remove_all(store.Path() / "ba");
  auto streamed = store.Write(BytesReader("abc"));
  ASSERT_TRUE(streamed) << streamed.error().Message();
  // "ba" is the shard of the key of "abc", so this removes the object as well. The next WriteBytes
  // therefore has to make both folder and object, and must report created as true.
  fs::remove_all(store.Path() / "ba");
  bool created = false;
  auto buffered = store.WriteBytes(std::as_bytes(std::span<const char>("abc", 3)), &created);
  ASSERT_TRUE(buffered) << buffered.error().Message();
  EXPECT_TRUE(created);
  EXPECT_EQ(*buffered, kAbcKey);
  EXPECT_EQ(ReadFile(*store.ObjectPath(kAbcKey)), "abc");
  // created still holds true from the call before, so the check below passes only if WriteBytes
  // sets it to false itself.
  ASSERT_TRUE(store.WriteBytes(std::as_bytes(std::span<const char>("abc", 3)), &created));
  EXPECT_FALSE(created) << "a present object is not written again";
}

TEST_F(StoreFixture, WriteKnownContentAndDeduplicates) {
  struct Case {
    std::string data;
    std::string_view key;
  } cases[] = {{"", kEmptyKey}, {"abc", kAbcKey}};
  for (const auto& c : cases) {
    auto k1 = store.Write(BytesReader(c.data));
    ASSERT_TRUE(k1);
    // Taken before the second write, so that a replaced object would show up as a different file
    // even though its bytes are equal.
    auto first = platform::GetFileId(*store.ObjectPath(*k1));
    auto k2 = store.Write(BytesReader(c.data));
    ASSERT_TRUE(k2);
#ifdef __linux__
    // The object stays the same file, so installed links keep sharing it.
    EXPECT_EQ(*platform::GetFileId(*store.ObjectPath(*k2)), *first);
#endif
    EXPECT_EQ(*k1, c.key);
    EXPECT_EQ(*k2, c.key);
    EXPECT_EQ(ReadFile(*store.ObjectPath(c.key)), c.data);
  }
  // Four writes of two distinct contents must leave two files.
  EXPECT_EQ(objectCount(), 2u);
  EXPECT_TRUE(rootExtras().empty()) << "no temporary file is left";
  EXPECT_EQ(*store.ObjectPath(kAbcKey), store.Path() / "ba" / std::string(kAbcKey.substr(2)));
}

TEST_F(StoreFixture, WriteLargerThanOneChunk) {
  // 3 MiB and 17 bytes is above kSyncThreshold, and the odd length leaves a partial last piece for
  // any even buffer size. The loop stamps every 4096th byte with its block number, cut to one
  // byte, so neighbouring blocks differ.
  std::string data(3 * 1024 * 1024 + 17, 'x');
  for (size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<char>(i / 4096);
  auto key = store.Write(BytesReader(data));
  ASSERT_TRUE(key);
  WriteFile(tmp / "copy", data);
  EXPECT_EQ(*key, *Store::HashForPath(tmp / "copy"));
  // The fallback of -1 can never equal a real size, so an object that cannot be stat'ed fails the
  // check.
  EXPECT_EQ(store.PayloadSize(*key, -1), static_cast<int64_t>(data.size()));
}

TEST_F(StoreFixture, FailedOrCancelledWriteLeavesNothing) {
  std::stop_source stop;
  // The stop is requested before any write starts, so the cancelled case does not depend on
  // timing.
  stop.request_stop();
  struct Case {
    const char* name;
    Reader reader;
    Context ctx;
    std::string_view want;
  } cases[] = {
      {"reader error", brokenReader("partial bytes", true), Context::Background(), "failed to write data: connection reset"},
      {"cancelled", BytesReader("some bytes"), Context::Background().WithStop(stop.get_token()), "failed to write data: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = store.Write(c.reader, c.ctx);
    ASSERT_FALSE(key);
    EXPECT_TRUE(key.error().Message().starts_with(c.want)) << key.error().Message();
  }
  // The table compares only the message prefix; this checks that the Cancelled kind survives the
  // added "failed to write data" text.
  EXPECT_TRUE(store.Write(BytesReader("x"), Context::Background().WithStop(stop.get_token())).error().Is(ErrorKind::Cancelled));
  EXPECT_EQ(objectCount(), 0u);
  EXPECT_TRUE(rootExtras().empty());
}

// Covers both sides of the size limit: exactly 2097152 bytes is still buffered, one byte more is
// not. Only the combination of over the limit, absent and skip asks for a retry.
TEST_F(StoreFixture, WriteMemberBufferRule) {
  const int64_t limit = kMemberBufferLimit;
  struct Case {
    const char* name;
    int64_t size;
    bool stored_before;
    bool skip;
    bool want_retry;
    bool want_object;
  } cases[] = {
      {"at limit, new, skip: buffered and stored", limit, false, true, false, true},
      {"over limit, new, skip: hashed only", limit + 1, false, true, true, false},
      {"over limit, present, skip: nothing written", limit + 1, true, true, false, true},
      {"over limit, new, no skip: streamed", limit + 1, false, false, false, true},
      {"small, present, skip", 10, true, true, false, true},
      {"small, new, no skip", 10, false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data(static_cast<size_t>(c.size), 'm');
    // All cases share one store, so each needs its own content, or an earlier case would make a
    // later object present. The first byte follows the size (47 at the limit, 48 one above) and
    // the last byte separates cases of equal size.
    data[0] = static_cast<char>(c.size % 251);
    data.back() = c.stored_before ? 'p' : (c.skip ? 's' : 'n');
    std::string key(*Store::HashReader(BytesReader(data)));
    if (c.stored_before) {
      ASSERT_TRUE(store.Write(BytesReader(data)));
    }
    // The placeholder time for absent objects is never compared; the check further down runs only
    // for cases stored before.
    auto before = c.stored_before ? fs::last_write_time(*store.ObjectPath(key)) : fs::file_time_type{};
    auto got = store.WriteMember(BytesReader(data), c.size, c.skip);
    if (c.want_retry) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(IsReaderRetryRequired(got.error()));
      EXPECT_EQ(got.error().Message(), kReaderRetryRequiredText);
      // Callers may add context to the error before anyone looks at it, so the key must still be
      // found through the wrapping.
      EXPECT_EQ(RetryKey(Error::Wrap("reopen x in zip", got.error())), key) << "the key survives wrapping";
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, key);
    }
    EXPECT_EQ(store.Has(key), c.want_object);
    if (c.stored_before) {
      EXPECT_EQ(fs::last_write_time(*store.ObjectPath(key)), before) << "existing object kept";
    }
  }
  EXPECT_TRUE(rootExtras().empty());
}

TEST_F(StoreFixture, WriteMemberShortStreamStoresNothing) {
  // The stream ends normally after 9 bytes though 100 were announced. The reader reports no error,
  // so WriteMember itself has to notice the mismatch.
  auto got = store.WriteMember(brokenReader("only nine", false), 100, false);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("read member: ")) << got.error().Message();
  EXPECT_EQ(objectCount(), 0u);
  EXPECT_TRUE(rootExtras().empty());
}

TEST_F(StoreFixture, KeysAreCheckedBeforeTheyBecomePaths) {
  WriteFile(tmp / "secret", "do not touch");
  // Twelve characters plus 52 make exactly 64, so a length check alone would accept this key; only
  // the check of the characters refuses it.
  const std::string traversal = "../../secret" + std::string(52, 'a');
  const char* bad[] = {"", "ab", "../../secret", "BA7684446E0BCB012D62784FB209533A2F64ABB3F60A81CB822C81F7BB11AE55",
                       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015a",
                       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad0",
                       "zz7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", traversal.c_str()};
  for (std::string_view key : bad) {
    SCOPED_TRACE(std::string(key));
    EXPECT_FALSE(ValidKey(key));
    auto p = store.ObjectPath(key);
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().Is(ErrorKind::InvalidArgument));
    EXPECT_FALSE(store.Has(key));
    EXPECT_FALSE(store.Delete(key));
    EXPECT_FALSE(store.Link(key, tmp / "out"));
    // A refused key gives the fallback, as PayloadSize has no error to return.
    EXPECT_EQ(store.PayloadSize(key, 42), 42);
  }
  EXPECT_EQ(ReadFile(tmp / "secret"), "do not touch");
  EXPECT_FALSE(fs::exists(tmp / "out"));
  // Entry 3 is the key of "abc" in upper case: refused as it stands, valid once lower-cased.
  EXPECT_EQ(NormalizeKey(bad[3]), kAbcKey);
  EXPECT_TRUE(ValidKey(NormalizeKey(bad[3])));
}

TEST_F(StoreFixture, LinkReplacesTargetAndSharesIdentity) {
  auto key = *store.Write(BytesReader("payload"));
  fs::path target = tmp / "apps" / "pkg" / "1.0" / "bin" / "tool.exe";
  fs::create_directories(target.parent_path());
  WriteFile(target, "old content");
  ASSERT_TRUE(store.Link(key, target));
  EXPECT_EQ(ReadFile(target), "payload");
  // Equal identity proves a hard link; a copy would have passed the content check above as well.
  EXPECT_EQ(*platform::GetFileId(target), *platform::GetFileId(*store.ObjectPath(key)));

  ASSERT_TRUE(store.Link(key, tmp / "fresh" / "dir" / "f"));  // parents are made
  EXPECT_EQ(ReadFile(tmp / "fresh" / "dir" / "f"), "payload");
}

TEST_F(StoreFixture, LinkOfMissingObjectLeavesTargetAlone) {
  WriteFile(tmp / "target", "keep me");
  // The key is well formed but nothing is stored under it, so the error must be NotExist and not
  // InvalidArgument. The old target has to survive, which rules out removing it before the source
  // is known to exist.
  auto st = store.Link(kAbcKey, tmp / "target");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("source object not found: " + std::string(kAbcKey) + ": "));
  EXPECT_TRUE(st.error().Is(ErrorKind::NotExist));
  EXPECT_EQ(ReadFile(tmp / "target"), "keep me");
}

TEST_F(StoreFixture, AdoptLinksOrKeepsExisting) {
  WriteFile(tmp / "installed.dll", "library bytes");
  auto key = store.Adopt(tmp / "installed.dll");
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(*key, *Store::HashForPath(tmp / "installed.dll"));
  EXPECT_EQ(*platform::GetFileId(tmp / "installed.dll"), *platform::GetFileId(*store.ObjectPath(*key)));

  // Same content elsewhere: the stored object is kept, the file stays separate.
  WriteFile(tmp / "other.dll", "library bytes");
  auto again = store.Adopt(tmp / "other.dll");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *key);
  EXPECT_NE(*platform::GetFileId(tmp / "other.dll"), *platform::GetFileId(*store.ObjectPath(*key)));
  // A link count of 1 shows that the second file was not tied to the object behind the caller's
  // back.
  EXPECT_EQ(*platform::HardLinkCount(tmp / "other.dll"), 1u);

  auto missing = store.Adopt(tmp / "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("hash " + (tmp / "nope").string() + ": "));
}

// Hard links cannot cross file systems; /dev/shm is usually another one.
TEST_F(StoreFixture, CrossDeviceFallsBackToCopy) {
  std::error_code ec;
  fs::path other = "/dev/shm";
  // The order matters: the identity of /dev/shm is dereferenced only once it is known to be a
  // directory. Equal volumes mean a hard link would work and the fallback would not be reached.
  if (!fs::is_directory(other, ec) || platform::GetFileId(other)->volume == platform::GetFileId(tmp.path())->volume) {
    GTEST_SKIP() << "no second file system to link across";
  }
  fs::path dir = other / ("zarn-store-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                          std::to_string(reinterpret_cast<uintptr_t>(this)));
  fs::create_directories(dir);
  // The folder lies outside tmp, so it needs its own removal. A destructor does this even when a
  // failed ASSERT returns early.
  struct Cleanup {
    fs::path p;
    ~Cleanup() { fs::remove_all(p); }
  } cleanup{dir};

  auto key = *store.Write(BytesReader("cross device"));
  ASSERT_TRUE(store.Link(key, dir / "copy"));
  EXPECT_EQ(ReadFile(dir / "copy"), "cross device");
  EXPECT_NE(*platform::GetFileId(dir / "copy"), *platform::GetFileId(*store.ObjectPath(key)));

  WriteFile(dir / "foreign", "adopted across devices");
  auto adopted = store.Adopt(dir / "foreign");
  ASSERT_TRUE(adopted) << adopted.error().Message();
  EXPECT_EQ(ReadFile(*store.ObjectPath(*adopted)), "adopted across devices");
  EXPECT_TRUE(fs::exists(dir / "foreign"));
}

TEST_F(StoreFixture, DeleteAndPayloadSizeOfAbsentObject) {
  EXPECT_TRUE(store.Delete(kAbcKey));
  EXPECT_EQ(store.PayloadSize(kAbcKey, 99), 99);
  auto key = *store.Write(BytesReader("abc"));
  EXPECT_EQ(store.PayloadSize(key, 99), 3);
  EXPECT_TRUE(store.Delete(key));
  EXPECT_FALSE(store.Has(key));
}

TEST_F(StoreFixture, ScanFindsOnlyObjects) {
  auto a = *store.Write(BytesReader("first"));
  auto b = *store.Write(BytesReader("second"));
  WriteFile(store.Path() / ".tmp-deadbeef", "in flight");
  // The name has the 62 characters of a real object file, but it sits one folder too deep; depth
  // alone must exclude it.
  WriteFile(store.Path() / "00" / "nested" / std::string(62, '0'), "too deep");
  WriteFile(store.Path() / "ab" / "not-a-key", "junk");
  WriteFile(store.Path() / ".partial" / "x.part", "partial");
  WriteFile(store.Path() / std::string(kEmptyKey), "");  // a root object with a full key name
  // Atomic because ScanObjects may call the progress function from several threads at once.
  std::atomic<int64_t> calls{0};
  auto scan = store.ScanObjects([&](int64_t, int64_t total, int64_t) {
    ++calls;
    // 256 shards plus the one root file with a full key name; the two dot-entries are not counted.
    EXPECT_EQ(total, 257);
  });
  ASSERT_TRUE(scan);
  std::set<std::string> keys;
  for (const auto& o : scan->Objects) keys.insert(o.Key);
  EXPECT_EQ(keys, (std::set<std::string>{a, b, std::string(kEmptyKey)}));
  EXPECT_EQ(calls.load(), 257) << "one report per shard and per root file";
  EXPECT_EQ(scan->Identities.at(*platform::GetFileId(*store.ObjectPath(a))), a);
}

TEST_F(StoreFixture, ConcurrentWritersOfSameContent) {
  std::string data(300000, 'c');
  // Sized before the threads start and never resized, so each thread can write its own slot
  // without a lock.
  std::vector<std::string> keys(8);
  {
    // The jthreads join when this block ends, so the keys are complete before they are compared.
    std::vector<std::jthread> ts;
    for (size_t i = 0; i < keys.size(); ++i) {
      ts.emplace_back([&, i] {
        // At 300000 bytes WriteMember takes the buffered path, so four streaming and four buffered
        // writers race for one key.
        auto k = i % 2 ? store.Write(BytesReader(data)) : store.WriteMember(BytesReader(data), 300000, false);
        // An error text takes the place of the key, so a failed writer shows up in the comparison
        // with its reason. Should all fail alike, the object count still catches it.
        keys[i] = k ? *k : k.error().Message();
      });
    }
  }
  for (const auto& k : keys) EXPECT_EQ(k, keys[0]);
  EXPECT_EQ(objectCount(), 1u);
  EXPECT_TRUE(rootExtras().empty());
}

// Without the shard folders made up front, writers racing to make the same
// folder must all succeed.
TEST(StoreShards, ConcurrentWritersMakeMissingShards) {
  TempDir tmp;
  auto store = NewStore(tmp / "store");
  ASSERT_TRUE(store);
  constexpr int kThreads = 8, kEach = 64;
  std::vector<std::string> errors;
  std::mutex mu;
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          // The numbers run from 0 to 511 without repeats, so the scan at the end must find
          // exactly 512 objects.
          std::string data = "object " + std::to_string(t * kEach + i);
          auto k = i % 2 ? store->Write(BytesReader(data))
                         : store->WriteBytes(std::as_bytes(std::span<const char>(data.data(), data.size())));
          if (!k) {
            std::lock_guard lock(mu);
            errors.push_back(k.error().Message());
          }
        }
      });
    }
  }
  // front() is evaluated only when the expectation fails, that is, when the vector has an element.
  EXPECT_TRUE(errors.empty()) << errors.front();
  auto scan = store->ScanObjects();
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->Objects.size(), static_cast<size_t>(kThreads * kEach));
}

TEST(StoreNew, CreatesDirectoryOrExplains) {
  TempDir tmp;
  ASSERT_TRUE(NewStore(tmp / "a" / "b" / "store"));
  EXPECT_TRUE(fs::is_directory(tmp / "a" / "b" / "store"));
  WriteFile(tmp / "file", "x");
  // The parent is a regular file, so the folder cannot be created, whatever the user's
  // permissions.
  auto bad = NewStore(tmp / "file" / "store");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("failed to create cache store directory: "));
}

}  // namespace
}  // namespace zarn::store
