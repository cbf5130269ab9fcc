/*
 * Tests the version reader on images assembled byte by byte and on one real executable. A spec is
 * turned into bytes, written to a temporary folder and read back through the public function, so
 * headers, section mapping and resource walk are exercised together. The same bytes, cut at chosen
 * offsets, check how truncated input fails.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "core/apps/apps.hpp"
#include "core/platform/platform.hpp"
#include "tests/support/process.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::apps {
namespace {

// Builds a minimal PE image with one .rsrc section, so the reader is tested
// on exact bytes; a real executable from the cross-compiler is tested below.
struct PeSpec {
  bool pe32plus = true;
  bool with_version = true;
  // The size of the fixed version block; 0 makes the reader report that block as empty.
  uint16_t value_length = 52;
  uint32_t ms = 0x00180008, ls = 0;
};

class Bytes {
 public:
  std::vector<unsigned char> b;
  // Stores the low n bytes of v, lowest first, growing the buffer with zeros; fields that are not
  // set therefore read as 0.
  void at(size_t off, uint64_t v, int n) {
    if (b.size() < off + n) b.resize(off + n);
    for (int i = 0; i < n; ++i) b[off + i] = static_cast<unsigned char>(v >> (8 * i));
  }
};

std::vector<unsigned char> buildPe(const PeSpec& s) {
  Bytes f;
  f.at(0, 0x5A4D, 2);
  f.at(0x3C, 0x40, 4);
  f.at(0x40, 0x00004550, 4);
  // Both sizes hold the fixed part plus 16 directories of 8 bytes: 112 + 128 = 240 and 96 + 128 =
  // 224.
  const uint16_t optSize = s.pe32plus ? 240 : 224;
  f.at(0x44, s.pe32plus ? 0x8664 : 0x14c, 2);
  f.at(0x46, 1, 2);  // one section
  f.at(0x54, optSize, 2);
  const size_t opt = 0x58;
  f.at(opt, s.pe32plus ? 0x20b : 0x10b, 2);
  const size_t ndd = opt + (s.pe32plus ? 108 : 92), dd = opt + (s.pe32plus ? 112 : 96);
  f.at(ndd, 16, 4);
  // The RVA and the file offset differ, so a reader that mixed them up would look in the wrong
  // place.
  const uint32_t rsrcRva = 0x1000, rawOff = 0x200, rsrcSize = 0x100;
  f.at(dd + 16, rsrcRva, 4);
  f.at(dd + 20, rsrcSize, 4);
  const size_t sec = opt + optSize;
  f.at(sec, 0x637273722e, 5);  // ".rsrc"
  f.at(sec + 8, rsrcSize, 4);
  f.at(sec + 12, rsrcRva, 4);
  f.at(sec + 16, rsrcSize, 4);
  f.at(sec + 20, rawOff, 4);
  const size_t r = rawOff;
  // Each directory takes a 16-byte header and one 8-byte entry, 0x18 in all. The three levels thus
  // sit at 0, 0x18 and 0x30, the data entry at 0x48 and the version block at 0x58.
  f.at(r + 14, 1, 2);  // root: one id entry
  f.at(r + 16, s.with_version ? 16 : 3, 4);  // RT_VERSION, or RT_ICON
  f.at(r + 20, 0x80000000u | 0x18, 4);
  f.at(r + 0x18 + 14, 1, 2);
  f.at(r + 0x18 + 16, 1, 4);
  f.at(r + 0x18 + 20, 0x80000000u | 0x30, 4);
  f.at(r + 0x30 + 14, 1, 2);
  f.at(r + 0x30 + 16, 0x409, 4);
  f.at(r + 0x30 + 20, 0x48, 4);
  // Unlike the offsets in the tree, this address is an RVA.
  f.at(r + 0x48, rsrcRva + 0x58, 4);
  // 40 bytes of header, key and padding plus the 52-byte fixed block.
  f.at(r + 0x4C, 92, 4);
  const size_t vi = r + 0x58;
  f.at(vi, 92, 2);
  f.at(vi + 2, s.value_length, 2);
  const char* key = "VS_VERSION_INFO";
  for (int i = 0; key[i]; ++i) f.at(vi + 6 + 2 * i, static_cast<unsigned char>(key[i]), 2);
  const size_t ffi = vi + 40;
  f.at(ffi, 0xFEEF04BD, 4);
  f.at(ffi + 8, s.ms, 4);
  f.at(ffi + 12, s.ls, 4);
  f.at(ffi + 16, 0x00010002, 4);  // product version differs on purpose
  // Writing the last byte stretches the file to the section's full raw size, ending at 0x300.
  f.at(rawOff + rsrcSize - 1, 0, 1);
  return f.b;
}

std::string writePe(const testing::TempDir& dir, const char* name, const PeSpec& s) {
  auto bytes = buildPe(s);
  testing::WriteFile(dir / name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return (dir / name).string();
}

TEST(ReadFileVersion, SyntheticImages) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    PeSpec spec;
    const char* want;  // null: error containing `err`
    const char* err;
  } cases[] = {
      {"plus.exe", {}, "24.8.0.0", nullptr},
      {"pe32.dll", {.pe32plus = false, .ms = 0x00010002, .ls = 0x00030004}, "1.2.3.4", nullptr},
      {"high.exe", {.ms = 0xFFFF0000, .ls = 0x0000FFFF}, "65535.0.0.65535", nullptr},
      {"noversion.exe", {.with_version = false}, nullptr, "no version info: "},
      {"empty.exe", {.value_length = 0}, nullptr, "empty fixed file info: "},
  };
  for (const auto& c : cases) {
    auto path = writePe(dir, c.name, c.spec);
    auto v = ReadFileVersion(path);
    if (c.want) {
      ASSERT_TRUE(v.has_value()) << c.name << ": " << v.error().Message();
      EXPECT_EQ(*v, c.want) << c.name;
    } else {
      ASSERT_FALSE(v.has_value()) << c.name;
      // Compares the whole message, so the path must follow the prefix with nothing after it.
      EXPECT_EQ(v.error().Message(), std::string(c.err) + path) << c.name;
    }
  }
}

TEST(ReadFileVersion, NotAnExecutable) {
  testing::TempDir dir;
  testing::WriteFile(dir / "text.exe", "just text, long enough to have offsets.............................");
  testing::WriteFile(dir / "tiny.exe", "MZ");
  // The text fails on its first two bytes; the other file passes that test but is too short to
  // hold the header offset at 0x3C.
  for (const char* n : {"text.exe", "tiny.exe"}) {
    auto v = ReadFileVersion(dir / n);
    ASSERT_FALSE(v.has_value());
    EXPECT_NE(v.error().Message().find("no version info"), std::string::npos);
  }
  EXPECT_FALSE(ReadFileVersion(dir / "missing.exe").has_value());
  // Truncated images never read past the end.
  auto bytes = buildPe({});
  // Each cut stops at a different stage: 0x50 before the optional header size, 0x150 at the
  // section's virtual size, 0x260 after the value length but before the signature at 0x280, and
  // 0x286 between the signature and the version words.
  for (size_t cut : {size_t(0x50), size_t(0x150), size_t(0x260), size_t(0x286)}) {
    testing::WriteFile(dir / "cut.exe", std::string_view(reinterpret_cast<const char*>(bytes.data()), cut));
    EXPECT_FALSE(ReadFileVersion(dir / "cut.exe").has_value()) << cut;
  }
}

// A real executable with a VERSIONINFO resource, built by the MinGW tools.
TEST(ReadFileVersion, CrossCompiledExecutable) {
  auto gxx = platform::FindExecutable("x86_64-w64-mingw32-g++");
  auto windres = platform::FindExecutable("x86_64-w64-mingw32-windres");
  if (!gxx || !windres) GTEST_SKIP() << "MinGW cross-compiler not installed";
  testing::TempDir dir;
  testing::WriteFile(dir / "v.rc",
                     "1 VERSIONINFO\nFILEVERSION 24,8,0,0\nPRODUCTVERSION 9,9,9,9\nBEGIN\n"
                     " BLOCK \"StringFileInfo\"\n BEGIN\n  BLOCK \"040904b0\"\n  BEGIN\n"
                     "   VALUE \"FileVersion\", \"24.08\"\n  END\n END\n"
                     " BLOCK \"VarFileInfo\"\n BEGIN\n  VALUE \"Translation\", 0x409, 1200\n END\nEND\n");
  testing::WriteFile(dir / "m.cpp", "int main() { return 0; }\n");
  ASSERT_TRUE(testing::RunOk(
      {windres->string(), "-O", "coff", "-o", (dir / "v.o").string(), "--", (dir / "v.rc").string()}));
  ASSERT_TRUE(
      testing::RunOk({gxx->string(), "-o", (dir / "t.exe").string(), (dir / "m.cpp").string(), (dir / "v.o").string()}));
  auto v = ReadFileVersion(dir / "t.exe");
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_EQ(*v, "24.8.0.0");
}

}  // namespace
}  // namespace zarn::apps
