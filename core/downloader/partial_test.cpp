// The downloader's pure pieces: range texts, chunk plans, worker counts, hash
// names, alias paths, sidecars, and the trailing hasher under real threads.

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "core/downloader/downloader.hpp"
#include "core/downloader/internal.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::downloader {
namespace {

using detail::ByteRange;
constexpr int64_t MiB = 1024 * 1024;

TEST(ContentRange, Parses) {
  struct Case {
    std::string text;
    bool ok;
    int64_t start, end, total;
  };
  for (const Case& c : std::vector<Case>{
           {"bytes 0-0/1000", true, 0, 0, 1000},
           {"bytes 100-199/*", true, 100, 199, 0},
           {"bytes 5-9/10", true, 5, 9, 10},
           {"bytes */1000", false, 0, 0, 0},  // the 416 form has no range
           {"bytes 1-2", false, 0, 0, 0},
           {"items 0-1/2", false, 0, 0, 0},
           {"bytes a-1/2", false, 0, 0, 0},
           {"bytes 1-2/x", false, 0, 0, 0},
           {"bytes 1-/2", false, 0, 0, 0},
           {"", false, 0, 0, 0},
       }) {
    auto got = detail::ParseContentRange(c.text);
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(got->start, c.start) << c.text;
    EXPECT_EQ(got->end, c.end) << c.text;
    EXPECT_EQ(got->total, c.total) << c.text;
  }
}

TEST(ChunkPlan, EqualRangesWithTheRestInTheLast) {
  const int64_t unit = 4 * MiB;
  // 100 MiB: four workers give four ranges of 25 MiB, eight give eight of 12.5 MiB.
  auto four = detail::PlanChunks(0, 100 * MiB - 1, 4, unit);
  ASSERT_EQ(four.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(four[i], (ByteRange{i * 25 * MiB, (i + 1) * 25 * MiB - 1}));
  auto eight = detail::PlanChunks(0, 100 * MiB - 1, 8, unit);
  ASSERT_EQ(eight.size(), 8u);
  for (const auto& r : eight) EXPECT_EQ(r.end - r.start + 1, 100 * MiB / 8);

  // A remainder goes to the last range; a resume plans from its offset.
  auto odd = detail::PlanChunks(10 * MiB, 100 * MiB + 2, 3, unit);
  ASSERT_EQ(odd.size(), 3u);
  EXPECT_EQ(odd.front().start, 10 * MiB);
  EXPECT_EQ(odd.back().end, 100 * MiB + 2);
  EXPECT_EQ(odd[1].start, odd[0].end + 1);
  EXPECT_EQ(odd[2].start, odd[1].end + 1);

  struct None {
    int64_t start, end;
    int conns;
  };
  for (const None& n : {None{0, 100 * MiB, 1}, None{10, 5, 4}, None{0, 2 * unit - 2, 4}, None{0, 2 * unit + 5, 1}}) {
    EXPECT_TRUE(detail::PlanChunks(n.start, n.end, n.conns, unit).empty()) << n.start << "-" << n.end;
  }
  EXPECT_EQ(detail::PlanChunks(0, 2 * unit - 1, 4, unit).size(), 2u);
}

TEST(ChunkPlan, Connections) {
  const int64_t unit = 4 * MiB, threshold = 64 * MiB + 1;
  struct Case {
    int workers;
    int64_t total;
    int want;
  };
  for (const Case& c : {Case{4, 100 * MiB, 4}, Case{8, 100 * MiB, 8}, Case{8, 68 * MiB, 8}, Case{2, 200 * MiB, 2},
                        Case{8, 64 * MiB, 8}, Case{0, 10 * MiB, 1}}) {
    EXPECT_EQ(detail::ParallelConnections(c.workers, c.total, threshold, unit), c.want) << c.workers << " " << c.total;
  }
}

TEST(Workers, Normalised) {
  struct Case {
    int in, out;
  };
  for (const Case& c : {Case{-1, 2}, Case{0, 2}, Case{1, 2}, Case{2, 2}, Case{3, 2}, Case{4, 4}, Case{5, 4}, Case{6, 6},
                        Case{7, 6}, Case{8, 8}, Case{9, 8}, Case{64, 8}}) {
    EXPECT_EQ(NormalizeUserWorkers(c.in), c.out) << c.in;
  }
}

TEST(HashNames, FamiliesAndSecondDigest) {
  for (const char* name : {"", "sha256", "SHA256", "sha2"}) EXPECT_TRUE(IsSha256Family(name)) << name;
  for (const char* name : {"sha1", "md5", "sha512", "crc32"}) EXPECT_FALSE(IsSha256Family(name)) << name;

  EXPECT_EQ(*ManifestHashWriter("md5", "abc"), HashAlgo::Md5);
  EXPECT_EQ(*ManifestHashWriter("SHA512", "abc"), HashAlgo::Sha512);
  EXPECT_EQ(*ManifestHashWriter("sha256", "abc"), std::nullopt);
  EXPECT_EQ(*ManifestHashWriter("crc32", ""), std::nullopt);  // nothing to verify, nothing to compute
  auto bad = ManifestHashWriter("crc32", "abc");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unsupported hash algorithm: crc32");
}

TEST(Digest, KnownValues) {
  struct Case {
    HashAlgo algo;
    const char* hex;
  };
  for (const Case& c : {Case{HashAlgo::Sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
                        Case{HashAlgo::Sha1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
                        Case{HashAlgo::Md5, "900150983cd24fb0d6963f7d28e17f72"}}) {
    Digest d(c.algo);
    d.Update(std::as_bytes(std::span("abc", 3)));
    EXPECT_EQ(d.HexDigest(), c.hex);
  }
}

// Manifest hashes become alias file names only when the algorithm is one of
// the known names and the value is hexadecimal of its length.
TEST(AliasPath, OnlyKnownAlgorithmsAndWellFormedValues) {
  const fs::path store = "/s";
  std::string md5(32, 'a'), sha1(40, 'b'), sha512(128, 'c');
  struct Case {
    std::string algo, value;
    std::string want;  // file name, or "" when refused
  };
  for (const Case& c : std::vector<Case>{
           {"md5", md5, "md5_" + md5 + ".json"},
           {"MD5", " " + std::string(32, 'A') + " ", "md5_" + md5 + ".json"},
           {"sha1", sha1, "sha1_" + sha1 + ".json"},
           {"sha512", sha512, "sha512_" + sha512 + ".json"},
           {"sha256", std::string(64, 'd'), ""},      // the store key is the hash: no alias
           {"md5", sha1, ""},                         // wrong length for the algorithm
           {"md5", std::string(31, 'a') + "g", ""},   // not hexadecimal
           {"md5", "../../../etc/passwd", ""},
           {"../x", md5, ""},
           {"crc32", "12345678", ""},
           {"md5", md5 + "/x", ""},
       }) {
    auto got = archmember::ManifestHashAliasPath(store, c.algo, c.value);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.algo << " " << c.value << " -> " << got->string();
    } else {
      ASSERT_TRUE(got) << c.algo << " " << c.value;
      EXPECT_EQ(*got, store / ".manifest-hash" / c.want);
    }
  }
}

TEST(PartialFiles, IdentityAndSidecarLeaveCredentialsOut) {
  std::string id = detail::PartialID("ftp://user:pw@host/file.zip");
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id, detail::PartialID("ftp://host/file.zip"));
  EXPECT_NE(id, detail::PartialID("ftp://host/other.zip"));

  testing::TempDir tmp;
  fs::path meta = tmp / "x.meta.json";
  detail::Sidecar sc{"https://alice:s3cret@h/f.bin", "https://alice:s3cret@mirror/f.bin", 1234, "\"e1\"", ""};
  ASSERT_TRUE(detail::SaveSidecar(meta, sc));
  std::string text = testing::ReadFile(meta);
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_EQ(text.find("alice"), std::string::npos) << text;
  auto back = detail::ReadSidecar(meta);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->url, "https://h/f.bin");
  EXPECT_EQ(back->source_url, "https://mirror/f.bin");
  EXPECT_EQ(back->total, 1234);
  EXPECT_EQ(back->etag, "\"e1\"");

  // Keys left out when empty, and a sidecar that does not parse is no sidecar.
  ASSERT_TRUE(detail::SaveSidecar(meta, detail::Sidecar{"https://h/f", {}, 0, {}, {}}));
  EXPECT_EQ(testing::ReadFile(meta), "{\n  \"url\": \"https://h/f\"\n}\n");
  testing::WriteFile(meta, "{not json");
  EXPECT_FALSE(detail::ReadSidecar(meta));
}

TEST(Texts, ShortURLAndDurations) {
  std::string long_url = "https://example.com/" + std::string(100, 'x');
  EXPECT_EQ(detail::ShortURL(long_url), long_url.substr(0, 57) + "...");
  EXPECT_EQ(detail::ShortURL(long_url.substr(0, 60)), long_url.substr(0, 60));
  EXPECT_EQ(detail::DurationText(std::chrono::milliseconds(500)), "500ms");
  EXPECT_EQ(detail::DurationText(std::chrono::milliseconds(1000)), "1s");
  EXPECT_EQ(detail::DurationText(std::chrono::milliseconds(2500)), "2.5s");
}

// Writers fill lanes of one preallocated file out of order and in small,
// uneven steps; the hasher must see exactly the file's final bytes.
TEST(FileHasher, FollowsOutOfOrderWritersAndMatchesTheFile) {
  testing::TempDir tmp;
  fs::path file = tmp / "f.part";
  std::string data(3 * MiB + 12345, '\0');
  std::mt19937_64 rng(7);
  for (char& c : data) c = static_cast<char>(rng());
  const int64_t ready = 100000;  // a prefix from an earlier run
  testing::WriteFile(file, data.substr(0, ready));
  fs::resize_file(file, data.size());

  auto plan = detail::PlanChunks(ready, static_cast<int64_t>(data.size()) - 1, 5, 256 * 1024);
  ASSERT_EQ(plan.size(), 5u);
  std::vector<detail::FileHasher::Lane> lanes;
  for (const auto& r : plan) lanes.push_back({r.start, r.end - r.start + 1});
  detail::FileHasher hasher(file, HashAlgo::Md5);
  ASSERT_TRUE(hasher.Start(ready, lanes));
  {
    std::vector<std::jthread> writers;
    for (size_t i = plan.size(); i-- > 0;) {
      writers.emplace_back([&, i] {
        auto out = platform::FileWriter::Open(file, platform::FileWriter::Mode::Keep);
        ASSERT_TRUE(out);
        ASSERT_TRUE(out->Seek(plan[i].start));
        std::mt19937 step(static_cast<unsigned>(i));
        for (int64_t pos = plan[i].start; pos <= plan[i].end;) {
          int64_t n = std::min<int64_t>(1 + step() % 70000, plan[i].end - pos + 1);
          ASSERT_TRUE(out->Write(std::as_bytes(std::span(data.data() + pos, static_cast<size_t>(n)))));
          hasher.Advance(i, n);
          pos += n;
        }
      });
    }
  }
  auto got = hasher.Finish(static_cast<int64_t>(data.size()));
  ASSERT_TRUE(got) << got.error().Message();
  Digest sha(HashAlgo::Sha256), md5(HashAlgo::Md5);
  sha.Update(std::as_bytes(std::span(data)));
  md5.Update(std::as_bytes(std::span(data)));
  EXPECT_EQ(got->sha256, sha.HexDigest());
  EXPECT_EQ(got->second, md5.HexDigest());
}

TEST(FileHasher, WritersThatStopShortAreAnError) {
  testing::TempDir tmp;
  fs::path file = tmp / "f.part";
  testing::WriteFile(file, std::string(1000, 'x'));
  detail::FileHasher hasher(file, std::nullopt);
  ASSERT_TRUE(hasher.Start(0, {{0, -1}}));
  hasher.Advance(0, 600);
  auto got = hasher.Finish(1000);
  EXPECT_FALSE(got);
}

}  // namespace
}  // namespace zarn::downloader
