// The registry: the hash of a path, and registering one.
#include "internal/workspace/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/config/paths.h"
#include "internal/platform/dirs.h"
#include "internal/platform/files.h"
#include "internal/platform/path.h"
#include "internal/platform/system.h"
#include "internal/platform/utf8.h"
#include "internal/workspace/json_reader.h"
#include "internal/workspace/layout_reader.h"
#include "internal/workspace/writer.h"
#include "tests/unit/support.h"
#include "tests/unit/workspace/registry_fixture.h"

namespace tesk::workspace {
namespace {

using test_support::Made;
using test_support::RegistryTest;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(HashTest, FirstFourBytesOfSha256) {
  EXPECT_EQ(Hash(""), "e3b0c442");
  EXPECT_EQ(Hash("abc"), "ba7816bf");
  EXPECT_EQ(Hash("/home/u/proj"), "9c09f805");
  // The bytes exactly as given: a trailing slash is a different text.
  EXPECT_NE(Hash("/home/u/proj/"), Hash("/home/u/proj"));
}

TEST_F(RegistryTest, RegisterCleansAbsolutePaths) {
  Registry r = NewRegistry(file_);
  for (const char* p :
       {"/home/u/proj", "/home/u/proj/", "/home/u/./proj", "/home/u/x/../proj", "//home//u/proj"}) {
    auto ws = r.Register(p);
    ASSERT_TRUE(ws) << p;
    EXPECT_EQ(*ws, Made("/home/u/proj")) << p;
  }
  ASSERT_EQ(r.List().size(), 1u);
  Workspace ws = r.List()[0];
  EXPECT_EQ(ws.Hash, "9c09f805");
  EXPECT_EQ(ws.MountTag, "ws_9c09f805");
  EXPECT_EQ(ws.GuestPath, "/workspace/9c09f805");
  // NewRegistry and Register touch no file.
  EXPECT_FALSE(platform::Exists(dir_ + "/state"));
}

TEST_F(RegistryTest, RegisterResolvesRelativeAgainstWorkingDirectory) {
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  auto cwd = platform::Getcwd();
  ASSERT_TRUE(cwd);
  Registry r = NewRegistry(file_);
  EXPECT_EQ(r.Register("sub/./dir/")->HostPath, *cwd + "/sub/dir");
  EXPECT_EQ(r.Register("")->HostPath, *cwd);
  EXPECT_EQ(r.Register(".")->HostPath, *cwd);
  EXPECT_EQ(r.Register("..")->HostPath, platform::DirName(*cwd));
  EXPECT_EQ(r.List().size(), 3u);
}

TEST_F(RegistryTest, RegisterFailsWithoutWorkingDirectory) {
  std::string gone = dir_ + "/gone";
  ASSERT_TRUE(platform::MakeDirs(gone));
  ASSERT_EQ(chdir(gone.c_str()), 0);
  ASSERT_EQ(rmdir(gone.c_str()), 0);
  Registry r = NewRegistry(file_);
  auto ws = r.Register("proj");
  ASSERT_FALSE(ws);
  EXPECT_THAT(ws.error().Message, StartsWith("failed to resolve absolute path: "));
  EXPECT_TRUE(r.List().empty());
  // An absolute path needs no working directory.
  EXPECT_TRUE(r.Register("/abs"));
}

TEST_F(RegistryTest, RegisterReturnsCopiesAndKeepsStoredEntries) {
  auto loaded = LoadText(
      R"([{"host_path": "/p", "hash": "deadbeef", "mount_tag": "ws_x", "guest_path": "/g"}])");
  ASSERT_TRUE(loaded) << loaded.error().Message;
  auto first = loaded->Register("/p");
  ASSERT_TRUE(first);
  // The stored hash is taken as found, not recomputed.
  EXPECT_EQ(*first, (Workspace{"/p", "deadbeef", "ws_x", "/g"}));
  first->Hash = "changed";
  EXPECT_EQ(loaded->Register("/p/")->Hash, "deadbeef");
  EXPECT_EQ(loaded->List().size(), 1u);
}

// The file keeps only UTF-8, so a path that is not would be shared under a
// name that no longer exists: it is refused, named with its odd bytes shown.
TEST_F(RegistryTest, RegisterRefusesPathsThatAreNotUTF8) {
  Registry r = NewRegistry(file_);
  for (const char* p : {"/home/u/caf\xE9", "/x/\xFF\xFE/y", "/cut\xE6\x97", "/sur\xED\xA0\x80"}) {
    auto ws = r.Register(p);
    ASSERT_FALSE(ws) << p;
    EXPECT_THAT(ws.error().Message,
                StartsWith("failed to register " + platform::EscapeInvalidUTF8(p) +
                           ": the path is not valid UTF-8"));
  }
  EXPECT_THAT(r.Register("/home/u/caf\xE9").error().Message, HasSubstr("/home/u/caf\\xe9:"));
  EXPECT_TRUE(r.List().empty());
  EXPECT_TRUE(r.Register("/home/u/caf\xC3\xA9"));
}

// A real pair of paths whose hashes agree (32 bits collide easily): the
// second is refused with both paths named, and the first stays as it was.
TEST_F(RegistryTest, RegisterRefusesAPathWhoseHashIsTaken) {
  const std::string first = "/home/u/c/62222", second = "/home/u/c/72787";
  ASSERT_EQ(Hash(first), "63da5655");
  ASSERT_EQ(Hash(second), "63da5655");
  Registry r = NewRegistry(file_);
  ASSERT_TRUE(r.Register(first));
  auto ws = r.Register(second);
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().Message,
            "failed to register " + second +
                ": its hash 63da5655 is already that of the workspace " + first +
                "; reach this directory through another path (a symbolic link) to register it");
  EXPECT_EQ(Sorted(r), std::vector<Workspace>{Made(first)});
  // The first is still found, and a path with its own hash still registers.
  EXPECT_EQ(*r.Register(first + "/"), Made(first));
  EXPECT_TRUE(r.Register(second + "-other"));

  // A stored entry's tag or guest path counts as well, whatever its hash.
  for (
      const char* stored :
      {R"([{"host_path": "/s", "hash": "x", "mount_tag": "ws_63da5655", "guest_path": "/g"}])",
       R"([{"host_path": "/s", "hash": "x", "mount_tag": "t", "guest_path": "/workspace/63da5655"}])"}) {
    auto loaded = LoadText(stored);
    ASSERT_TRUE(loaded);
    auto refused = loaded->Register(first);
    ASSERT_FALSE(refused) << stored;
    EXPECT_THAT(refused.error().Message, HasSubstr("that of the workspace /s;")) << stored;
  }
}

}  // namespace
}  // namespace tesk::workspace
