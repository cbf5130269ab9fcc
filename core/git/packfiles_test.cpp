// Packed objects read from the files against what git itself reports, over
// real repositories packed by git in its different ways, and packs damaged
// on purpose.

#include "core/git/packfiles.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "core/base/strings.hpp"
#include "core/git/git.hpp"
#include "tests/support/gitrepo.hpp"
#include "tests/support/testsupport.hpp"

namespace zarn::git {
namespace {

using detail::ObjectType;
using detail::ReadPackedObject;
using zarn::testing::ReadFile;
using zarn::testing::TempDir;
using zarn::testing::WriteFile;

class PackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::IsolateGit();
    repo_ = dir_ / "repo";
    fs::create_directories(repo_);
    git({"init", "-q", "-b", "main"});
  }

  std::string git(std::vector<std::string> args) { return testing::Git(repo_, std::move(args)); }

  // Commits that resemble each other (a file edited line by line, long
  // messages that differ a little), so a repack stores most of them as
  // deltas, in chains.
  void similarHistory(int commits) {
    std::string text;
    for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i) + " of a file that changes slowly\n";
    for (int i = 0; i < commits; ++i) {
      text.replace(text.find("line " + std::to_string(i * 7) + " "), 4, "LINE");
      WriteFile(repo_ / "file.txt", text);
      WriteFile(repo_ / ("other" + std::to_string(i % 3) + ".txt"), text.substr(0, 500 + 10 * i));
      git({"add", "-A"});
      git({"commit", "-q", "-m", "change " + std::to_string(i) + "\n\n" + message_body(i)});
    }
  }

  static std::string message_body(int i) {
    std::string body;
    for (int k = 0; k < 40; ++k)
      body += "A long explanation, line " + std::to_string(k) + (k == i ? " (edited)" : "") + "\n";
    return body;
  }

  // `git verify-pack -v` lines of the one pack: "id type size packed offset
  // [depth base]".
  std::vector<std::vector<std::string>> packLines() {
    std::vector<std::vector<std::string>> out;
    for (const auto& line : Split(git({"verify-pack", "-v", packFile(".idx").string()}), '\n')) {
      auto fields = Split(line, ' ');
      std::erase(fields, "");
      if (!fields.empty() && fields[0].size() == 40) out.push_back(fields);
    }
    return out;
  }

  fs::path packFile(const std::string& ext) {
    for (const auto& e : fs::directory_iterator(repo_ / ".git/objects/pack")) {
      if (e.path().extension() == ext) return e.path();
    }
    ADD_FAILURE() << "no pack";
    return {};
  }

  SysTime gitDate() { return *ParseCommitDate(git({"log", "-1", "--format=%ci"})); }

  TempDir dir_;
  fs::path repo_;
};

const char* typeName(ObjectType t) {
  switch (t) {
    case ObjectType::Commit:
      return "commit";
    case ObjectType::Tree:
      return "tree";
    case ObjectType::Blob:
      return "blob";
    case ObjectType::Tag:
      return "tag";
  }
  return "?";
}

// Every object of the repository, read from its pack, has git's type, size
// and content, however git packed it: plain gc, chains as deep as git
// allows, and deltas that name their base instead of pointing at it.
TEST_F(PackTest, EveryObjectAsGitReportsIt) {
  similarHistory(12);
  git({"tag", "-a", "-m", "a tag", "v1"});
  struct Stage {
    std::string name;
    std::vector<std::string> repack;
    bool chains;  // deltas of deltas must exist
  };
  const Stage stages[] = {
      {"gc", {"gc", "-q"}, false},
      {"deep chains", {"repack", "-adfq", "--depth=4095", "--window=250"}, true},
      {"ref deltas", {"-c", "repack.useDeltaBaseOffset=false", "repack", "-adfq", "--depth=4095"}, true},
  };
  for (const auto& stage : stages) {
    SCOPED_TRACE(stage.name);
    git(stage.repack);
    auto lines = packLines();
    size_t deep = 0;
    for (const auto& f : lines) deep += f.size() == 7 && f[5] != "1";
    if (stage.chains) {
      EXPECT_GT(deep, 0u) << "the repack made no chains to follow";
    }
    ASSERT_FALSE(lines.empty());
    for (const auto& f : lines) {
      const std::string& id = f[0];
      auto obj = ReadPackedObject(repo_ / ".git/objects", id);
      ASSERT_TRUE(obj) << id << ": " << obj.error().Message();
      EXPECT_EQ(typeName(obj->type), f[1]) << id;
      EXPECT_EQ(std::to_string(obj->data.size()), git({"cat-file", "-s", id})) << id;
      if (obj->type != ObjectType::Tree) {
        EXPECT_EQ(Trim(obj->data), git({"cat-file", "-p", id})) << id;
      }
    }
  }
  auto missing = ReadPackedObject(repo_ / ".git/objects", std::string(40, 'f'));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::NotExist));
}

// HEAD's commit stored as a delta on a bigger commit of another branch.
TEST_F(PackTest, CommitDateFromADeltifiedCommit) {
  similarHistory(3);
  std::string head = git({"rev-parse", "HEAD"});
  git({"checkout", "-q", "-b", "side"});
  git({"commit", "-q", "--allow-empty", "-m", "change 2\n\n" + message_body(2) + message_body(3)});
  git({"checkout", "-q", "main"});
  git({"repack", "-adfq", "--window=250"});
  bool headIsDelta = false;
  for (const auto& f : packLines()) headIsDelta |= f[0] == head && f.size() == 7;
  ASSERT_TRUE(headIsDelta) << "git stored HEAD whole; the test needs it as a delta";
  auto date = ReadLastCommitDate(repo_);
  ASSERT_TRUE(date) << date.error().Message();
  EXPECT_EQ(*date, gitDate());
}

void patch(const fs::path& p, size_t at, std::string_view bytes) {
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
  std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(at));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void cut(const fs::path& p, uintmax_t keep) {
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
  fs::resize_file(p, keep);
}

// A damaged pack or index is an error naming the pack: never a crash, a
// wrong date or an outsized allocation (the sanitizer build watches those).
TEST_F(PackTest, DamagedPacksAreErrors) {
  similarHistory(4);
  git({"repack", "-adfq"});
  const fs::path saved = dir_ / "saved";
  fs::copy(repo_ / ".git/objects/pack", saved);
  const auto lines = packLines();
  const uint32_t count = static_cast<uint32_t>(lines.size());
  const std::string head = git({"rev-parse", "HEAD"});
  uintmax_t headAt = 0;
  for (const auto& f : lines) {
    if (f[0] == head) headAt = std::stoull(f[4]);
  }
  ASSERT_GT(headAt, 0);
  auto be = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  struct Case {
    std::string name;
    std::function<void()> damage;
  };
  const Case cases[] = {
      {"pack cut inside the commit", [&] { cut(packFile(".pack"), headAt + 4); }},
      {"pack emptied", [&] { cut(packFile(".pack"), 0); }},
      {"index cut short", [&] { cut(packFile(".idx"), fs::file_size(packFile(".idx")) * 3 / 5); }},
      {"index of another version", [&] { patch(packFile(".idx"), 4, be(3)); }},
      {"fan-out out of order", [&] { patch(packFile(".idx"), 8, be(0xffffffffu)); }},
      {"pack counts other objects", [&] { patch(packFile(".pack"), 8, be(count + 1)); }},
      {"not a pack", [&] { patch(packFile(".pack"), 0, "KCAP"); }},
      // Every object's offset sent to the large-offset table, which is empty.
      {"large offset without a table",
       [&] {
         for (uint32_t i = 0; i < count; ++i) patch(packFile(".idx"), 8 + 1024 + count * 24 + i * 4, be(0x80000000u));
       }},
      // Every object's offset past the pack's end.
      {"offset past the end",
       [&] {
         for (uint32_t i = 0; i < count; ++i) patch(packFile(".idx"), 8 + 1024 + count * 24 + i * 4, be(0x7fffffffu));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(repo_ / ".git/objects/pack");
    fs::copy(saved, repo_ / ".git/objects/pack");
    c.damage();
    auto date = ReadLastCommitDate(repo_);
    ASSERT_FALSE(date);
    EXPECT_FALSE(date.error().Is(ErrorKind::NotExist)) << date.error().Message();
    EXPECT_NE(date.error().Message().find("pack"), std::string::npos) << date.error().Message();
  }
}

// Each byte of the pack and of its index changed in turn: the reader gives
// git's date or an error, nothing else.
TEST_F(PackTest, EveryByteFlipped) {
  similarHistory(3);
  git({"repack", "-adfq", "--window=250"});
  const SysTime want = gitDate();
  for (const std::string ext : {".pack", ".idx"}) {
    fs::path file = packFile(ext);
    const std::string original = ReadFile(file);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    int errors = 0;
    for (size_t i = 0; i < original.size(); ++i) {
      patch(file, i, std::string(1, static_cast<char>(original[i] ^ 0x5a)));
      auto date = ReadLastCommitDate(repo_);
      if (date) {
        EXPECT_EQ(*date, want) << ext << " byte " << i;
      } else {
        ++errors;
      }
      patch(file, i, original.substr(i, 1));
    }
    WriteFile(file, original);
    EXPECT_GT(errors, 0) << ext;  // the damage was seen at all
  }
  EXPECT_EQ(ReadLastCommitDate(repo_).value_or(SysTime{}), want);
}

}  // namespace
}  // namespace zarn::git
