#include "internal/platform/files.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <cstdlib>
#include <string>
#include <vector>

#include "internal/platform/path.h"
#include "tests/unit/support.h"

namespace tesk::platform {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override { old_mask_ = umask(022); }
  void TearDown() override { umask(old_mask_); }
  mode_t ModeOf(const std::string& p) {
    struct stat st;
    EXPECT_EQ(stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  static std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    EXPECT_NE(d, nullptr) << dir;
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    return names;
  }
  test::ScratchDir scratch_{"tesk-files"};
  std::string dir_ = scratch_.path();
  mode_t old_mask_;
};

TEST_F(FilesTest, StatTellsMissingFromOtherFailures) {
  auto missing = Stat(dir_ + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
  ASSERT_TRUE(WriteFile(dir_ + "/f", "x"));
  auto through_file = Stat(dir_ + "/f/child");
  ASSERT_FALSE(through_file);
  EXPECT_FALSE(IsNotFound(through_file.error()));
  EXPECT_EQ(through_file.error().message, "stat " + dir_ + "/f/child: not a directory");
}

TEST_F(FilesTest, WriteFileModesAndExistingBitsKept) {
  std::string p = dir_ + "/f";
  ASSERT_TRUE(WriteFile(p, "one", 0644));
  EXPECT_EQ(ModeOf(p), 0644u);
  ASSERT_EQ(chmod(p.c_str(), 0600), 0);
  ASSERT_TRUE(WriteFile(p, "two", 0644));
  EXPECT_EQ(ModeOf(p), 0600u);
  EXPECT_EQ(*ReadFile(p), "two");
}

TEST_F(FilesTest, WriteFileAtomicKeepsModeAndLeavesNoTemporary) {
  std::string p = dir_ + "/reg.json";
  ASSERT_TRUE(WriteFileAtomic(p, "a"));
  EXPECT_EQ(ModeOf(p), 0644u);
  ASSERT_EQ(chmod(p.c_str(), 0600), 0);
  ASSERT_TRUE(WriteFileAtomic(p, "bb"));
  EXPECT_EQ(ModeOf(p), 0600u);
  EXPECT_EQ(*ReadFile(p), "bb");
  umask(077);
  std::string q = dir_ + "/new.json";
  ASSERT_TRUE(WriteFileAtomic(q, "c"));
  EXPECT_EQ(ModeOf(q), 0600u);
  // Only the two files remain: no temporary left behind.
  ASSERT_TRUE(Remove(p));
  ASSERT_TRUE(Remove(q));
  EXPECT_EQ(rmdir(dir_.c_str()), 0);
  ASSERT_TRUE(MakeDirs(dir_));
}

// A failed atomic write keeps the old file whole and leaves no temporary
// beside it. The file-size limit stops the write whoever runs the test, root
// included; a read-only directory stops it for anyone but root.
TEST_F(FilesTest, WriteFileAtomicFailureLeavesOldFile) {
  std::string sub = dir_ + "/ro";
  ASSERT_TRUE(MakeDirs(sub));
  std::string p = sub + "/reg.json";
  ASSERT_TRUE(WriteFileAtomic(p, "old"));

  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit small = old_limit;
  small.rlim_cur = 4;
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto too_big = WriteFileAtomic(p, "new text longer than the limit");
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message, "write " + p + ": file too large");
  EXPECT_EQ(*ReadFile(p), "old");
  EXPECT_EQ(Names(sub), std::vector<std::string>{"reg.json"});

  ASSERT_EQ(chmod(sub.c_str(), 0555), 0);
  if (geteuid() != 0) {
    EXPECT_FALSE(WriteFileAtomic(p, "new"));
    EXPECT_EQ(*ReadFile(p), "old");
  }
  ASSERT_EQ(chmod(sub.c_str(), 0755), 0);
}

TEST_F(FilesTest, MakeDirsCreatesParentsAndReportsFileInTheWay) {
  std::string deep = JoinPath({dir_, "a/b/c"});
  ASSERT_TRUE(MakeDirs(deep));
  EXPECT_EQ(ModeOf(deep), 0755u);
  EXPECT_TRUE(MakeDirs(deep));
  ASSERT_TRUE(WriteFile(dir_ + "/file", ""));
  auto r = MakeDirs(dir_ + "/file/sub");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find(dir_ + "/file"), std::string::npos);
}

TEST_F(FilesTest, RemoveAndRemoveAll) {
  ASSERT_TRUE(MakeDirs(dir_ + "/t/x/y"));
  ASSERT_TRUE(WriteFile(dir_ + "/t/x/y/f", "1"));
  ASSERT_TRUE(Symlink("/", dir_ + "/t/link"));
  EXPECT_FALSE(Remove(dir_ + "/t"));  // not empty
  ASSERT_TRUE(RemoveAll(dir_ + "/t"));
  EXPECT_FALSE(Exists(dir_ + "/t"));
  EXPECT_TRUE(Exists("/"));  // the link was removed, not followed
  EXPECT_TRUE(RemoveAll(dir_ + "/missing"));
  ASSERT_TRUE(MakeDirs(dir_ + "/empty"));
  EXPECT_TRUE(Remove(dir_ + "/empty"));
}

TEST_F(FilesTest, SymlinkErrorNamesTargetAndLink) {
  ASSERT_TRUE(WriteFile(dir_ + "/l", ""));
  auto r = Symlink("/target", dir_ + "/l");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "symlink /target " + dir_ + "/l: file exists");
}

}  // namespace
}  // namespace tesk::platform
