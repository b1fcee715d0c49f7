#include "internal/locks/locks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "internal/config/paths.h"
#include "internal/platform/dirs.h"
#include "internal/platform/file_lock.h"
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
    paths_.StateDir = dir_ + "/state";
    paths_.VMLock = paths_.StateDir + "/vm.lock";
    paths_.BootLock = paths_.StateDir + "/boot.lock";
    paths_.RegistryLock = paths_.StateDir + "/workspaces.lock";
    paths_.SSHMasterLock = paths_.StateDir + "/ssh-master.lock";
    paths_.GuestLock = paths_.StateDir + "/guest.lock";
  }
  void TearDown() override { ASSERT_TRUE(platform::RemoveAll(dir_)); }
  std::string dir_;
  config::Paths paths_;
};

// Every pair of kinds: taking the second while holding the first is allowed
// only when the second comes later in the order.
TEST_F(LocksTest, OnlyLaterLocksMayBeTakenWhileOneIsHeld) {
  const Kind kinds[] = {Kind::kVM, Kind::kBoot, Kind::kRegistry, Kind::kMaster};
  for (Kind first : kinds) {
    for (Kind second : kinds) {
      auto outer = Acquire(paths_, first);
      ASSERT_TRUE(outer) << outer.error().Message;
      auto inner = Acquire(paths_, second);
      const bool allowed = static_cast<int>(second) > static_cast<int>(first);
      EXPECT_EQ(static_cast<bool>(inner), allowed)
          << static_cast<int>(first) << " then " << static_cast<int>(second);
      if (!inner) {
        EXPECT_THAT(inner.error().Message, HasSubstr("out of order"));
      }
    }
  }
  // Released locks no longer count.
  auto all = AcquireAll(paths_);
  ASSERT_TRUE(all) << all.error().Message;
}

// The master's session slots come last: a slot may be had with every other
// lock held, and no master lock is taken while a slot is held. The slots are
// the files SSHSessionLock names, and a process may try several.
TEST_F(LocksTest, SessionSlotsComeLast) {
  {
    auto all = AcquireAll(paths_);
    ASSERT_TRUE(all) << all.error().Message;
    auto master = Acquire(paths_, Kind::kMaster);
    ASSERT_TRUE(master) << master.error().Message;
    auto slot = TryAcquireSession(paths_);
    ASSERT_TRUE(slot && *slot);
    EXPECT_TRUE(platform::Exists(paths_.SSHSessionLock(0)));
    EXPECT_EQ(paths_.SSHSessionLock(7), paths_.SSHMasterLock + ".7");
  }
  auto slot = TryAcquireSession(paths_);
  ASSERT_TRUE(slot && *slot);
  for (Kind k : {Kind::kVM, Kind::kBoot, Kind::kRegistry, Kind::kMaster}) {
    auto later = Acquire(paths_, k);
    ASSERT_FALSE(later) << static_cast<int>(k);
    EXPECT_THAT(later.error().Message, HasSubstr("out of order"));
  }
  auto again = TryAcquireSession(paths_);
  ASSERT_TRUE(again && *again);
  EXPECT_TRUE(platform::Exists(paths_.SSHSessionLock(1)));
  EXPECT_FALSE(Acquire(paths_, Kind::kMasterSession));
}

TEST_F(LocksTest, MissingStateDirIsCreated) {
  auto lock = Acquire(paths_, Kind::kVM);
  ASSERT_TRUE(lock) << lock.error().Message;
  EXPECT_TRUE(platform::Exists(paths_.VMLock));
}

// Holds the lock at `path` in a child process for 200 ms, shared or not.
pid_t holdInChild(const std::string& path, bool shared = false) {
  int ready[2];
  EXPECT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    auto lock =
        shared ? platform::FileLock::AcquireShared(path) : platform::FileLock::Acquire(path);
    if (!lock || write(ready[1], "x", 1) != 1) _exit(2);
    usleep(200'000);
    _exit(0);
  }
  char c;
  EXPECT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  close(ready[1]);
  return child;
}

void waitChild(pid_t child) {
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A lock another process holds: one notice line before the first wait of the
// invocation, none before later ones, and the lock is granted once free.
TEST_F(LocksTest, WaitingIsAnnouncedOnce) {
  ASSERT_TRUE(platform::MakeDirs(paths_.StateDir));
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  { auto free = Acquire(paths_, Kind::kBoot); }
  pid_t child = holdInChild(paths_.VMLock);
  { auto first = Acquire(paths_, Kind::kVM); }
  waitChild(child);
  child = holdInChild(paths_.RegistryLock);
  { auto second = Acquire(paths_, Kind::kRegistry); }
  waitChild(child);

  // On standard error, so that captured command output stays clean.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[INFO] Waiting for another tesk command to finish...\n");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// The guest lock: sessions share it, a restart has it only while no session
// holds it and never waits for it, and a session waits for a restart (with
// the usual notice). It comes first: every other lock may be taken under
// it, and it under none.
TEST_F(LocksTest, GuestLockIsSharedBySessionsAndTriedAloneByARestart) {
  ASSERT_TRUE(platform::MakeDirs(paths_.StateDir));
  ::testing::internal::CaptureStderr();
  pid_t child = holdInChild(paths_.GuestLock, true);
  {
    auto alone = TryAcquireGuestAlone(paths_);
    ASSERT_TRUE(alone) << alone.error().Message;
    EXPECT_FALSE(*alone) << "a restart beside a session";
    auto session = AcquireGuestSession(paths_);
    EXPECT_TRUE(session) << "a session beside another";
  }
  waitChild(child);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  {
    auto alone = TryAcquireGuestAlone(paths_);
    ASSERT_TRUE(alone && *alone);
    auto all = AcquireAll(paths_);
    EXPECT_TRUE(all) << "the restart's stop and boot under it";
  }
  {
    auto vm = Acquire(paths_, Kind::kVM);
    ASSERT_TRUE(vm);
    auto session = AcquireGuestSession(paths_);
    ASSERT_FALSE(session);
    EXPECT_THAT(session.error().Message, HasSubstr("out of order"));
    auto alone = TryAcquireGuestAlone(paths_);
    EXPECT_FALSE(alone);
  }
  EXPECT_FALSE(Acquire(paths_, Kind::kGuest));

  ::testing::internal::CaptureStderr();
  child = holdInChild(paths_.GuestLock);
  {
    auto session = AcquireGuestSession(paths_);
    EXPECT_TRUE(session) << session.error().Message;
  }
  waitChild(child);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[INFO] Waiting for another tesk command to finish...\n");
}

// A master being started is waited for without a word.
TEST_F(LocksTest, WaitingForTheMasterIsSilent) {
  ASSERT_TRUE(platform::MakeDirs(paths_.StateDir));
  ::testing::internal::CaptureStderr();
  pid_t child = holdInChild(paths_.SSHMasterLock);
  {
    auto master = Acquire(paths_, Kind::kMaster);
    EXPECT_TRUE(master) << master.error().Message;
  }
  waitChild(child);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace tesk::locks
