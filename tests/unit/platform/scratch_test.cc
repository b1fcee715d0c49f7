#include "internal/platform/scratch.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "internal/platform/files.h"
#include "internal/platform/process.h"
#include "tests/unit/support.h"

namespace tesk::platform {
namespace {

int EntriesIn(const std::string& dir) {
  int n = 0;
  DIR* d = ::opendir(dir.c_str());
  // An unopenable directory gives -1, so it cannot pass for an empty one in the checks against 0.
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") ++n;
  }
  ::closedir(d);
  return n;
}

TEST(ScratchFileTest, CollectsWhatAChildWroteAndLeavesNoName) {
  test::ScratchDir scratch("tesk-scratch");
  const std::string& dir = scratch.path();
  {
    auto file = ScratchFile::Create(dir);
    ASSERT_TRUE(file) << file.error().Message;
    EXPECT_EQ(EntriesIn(dir), 0);
    auto empty = file->Contents();
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "");

    // Two children append in turn; the second does not overwrite the first.
    for (const char* text : {"first line", "second line"}) {
      auto r = RunCommand({.Program = "sh",
                           .Args = {"-c", std::string("echo '") + text + "' >&2"},
                           .Err = Stream::ToFd(file->fd())});
      ASSERT_TRUE(r && r->Ok());
    }
    auto got = file->Contents();
    ASSERT_TRUE(got) << got.error().Message;
    EXPECT_EQ(*got, "first line\nsecond line\n");
  }
  EXPECT_EQ(EntriesIn(dir), 0);
}

TEST(ScratchFileTest, MissingDirectoryIsAnError) {
  auto file = ScratchFile::Create("/nonexistent-tesk-dir/sub");
  ASSERT_FALSE(file);
  EXPECT_NE(file.error().Message.find("/nonexistent-tesk-dir/sub"), std::string::npos)
      << file.error().Message;
}

}  // namespace
}  // namespace tesk::platform
