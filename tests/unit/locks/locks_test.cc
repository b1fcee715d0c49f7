#include "internal/locks/locks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>

#include "internal/config/paths.h"
#include "internal/platform/files.h"

namespace tesk::locks {
namespace {

using ::testing::HasSubstr;

class LocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tesk-locks-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    saved_ = {config::StateDir, config::VMLock, config::BootLock, config::RegistryLock};
    config::StateDir = dir_ + "/state";
    config::VMLock = config::StateDir + "/vm.lock";
    config::BootLock = config::StateDir + "/boot.lock";
    config::RegistryLock = config::StateDir + "/workspaces.lock";
  }
  void TearDown() override {
    config::StateDir = saved_[0];
    config::VMLock = saved_[1];
    config::BootLock = saved_[2];
    config::RegistryLock = saved_[3];
    ASSERT_TRUE(platform::RemoveAll(dir_));
  }
  std::string dir_;
  std::array<std::string, 4> saved_;
};

// Every pair of kinds: taking the second while holding the first is allowed
// only when the second comes later in the order.
TEST_F(LocksTest, OnlyLaterLocksMayBeTakenWhileOneIsHeld) {
  const Kind kinds[] = {Kind::kVM, Kind::kBoot, Kind::kRegistry};
  for (Kind first : kinds) {
    for (Kind second : kinds) {
      auto outer = Acquire(first);
      ASSERT_TRUE(outer) << outer.error().message;
      auto inner = Acquire(second);
      const bool allowed = static_cast<int>(second) > static_cast<int>(first);
      EXPECT_EQ(static_cast<bool>(inner), allowed)
          << static_cast<int>(first) << " then " << static_cast<int>(second);
      if (!inner) {
        EXPECT_THAT(inner.error().message, HasSubstr("out of order"));
      }
    }
  }
  // Released locks no longer count.
  auto all = AcquireAll();
  ASSERT_TRUE(all) << all.error().message;
}

TEST_F(LocksTest, MissingStateDirIsCreated) {
  auto lock = Acquire(Kind::kVM);
  ASSERT_TRUE(lock) << lock.error().message;
  EXPECT_TRUE(platform::Exists(config::VMLock));
}

// A lock another process holds: one notice line before the first wait of the
// invocation, none before later ones, and the lock is granted once free.
TEST_F(LocksTest, WaitingIsAnnouncedOnce) {
  ASSERT_TRUE(platform::MakeDirs(config::StateDir));
  auto holdInChild = [&](const std::string& path) {
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
      auto lock = platform::FileLock::Acquire(path);
      if (!lock || write(ready[1], "x", 1) != 1) _exit(2);
      usleep(200'000);
      _exit(0);
    }
    char c;
    EXPECT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    close(ready[1]);
    return child;
  };
  auto waitChild = [](pid_t child) {
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  };

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  { auto free = Acquire(Kind::kBoot); }
  pid_t child = holdInChild(config::VMLock);
  { auto first = Acquire(Kind::kVM); }
  waitChild(child);
  child = holdInChild(config::RegistryLock);
  { auto second = Acquire(Kind::kRegistry); }
  waitChild(child);
  // On standard error, so that captured command output stays clean.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[INFO] Waiting for another tesk command to finish...\n");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace tesk::locks
