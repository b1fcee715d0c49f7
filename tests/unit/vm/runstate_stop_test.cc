// Run state: the stop of the VM, the waits it takes, and the clean-up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "internal/config/paths.h"
#include "internal/platform/dirs.h"
#include "internal/platform/files.h"
#include "internal/platform/path.h"
#include "internal/platform/strings.h"
#include "internal/platform/system.h"
#include "internal/vm/launch.h"
#include "internal/vm/runstate.h"
#include "internal/vm/settle.h"
#include "internal/vm/stop.h"
#include "internal/workspace/registry.h"
#include "tests/unit/fake_clock.h"
#include "tests/unit/support.h"
#include "tests/unit/vm/runstate_fixture.h"

namespace tesk::vm {
namespace {

using namespace std::chrono_literals;
using test_support::Clock;
using test_support::Ended;
using test_support::EndedPID;
using test_support::kEndsOnTerm;
using test_support::kIgnoresTerm;
using test_support::RunStateTest;
using test_support::SecondsSince;
using test_support::WaitEnded;

TEST_F(RunStateTest, StopWithoutPIDFileTouchesNothing) {
  Put(paths_.SSHPortFile, "2222");
  Put(paths_.KnownHostsFile, "key\n");
  ASSERT_TRUE(Stop(paths_, config::Load(paths_.ConfigFile)));
  EXPECT_TRUE(platform::Exists(paths_.SSHPortFile));
  EXPECT_TRUE(platform::Exists(paths_.KnownHostsFile));
  EXPECT_TRUE(SSHPassCalls().empty());
}

TEST_F(RunStateTest, StopRejectsUnusablePIDFileAndKeepsFiles) {
  struct Case {
    std::string content;  // as PutOdd takes it
    std::string error;
  } cases[] = {
      {"abc\n", "invalid PID in file: parsing \"abc\": invalid syntax"},
      {"", "invalid PID in file: parsing \"\": invalid syntax"},
      {"0\n", "invalid PID in file: PID must be positive, got 0"},
      {"-4242", "invalid PID in file: PID must be positive, got -4242"},
      {"<dir>", "failed to read PID file: read " + paths_.PIDFile + ": is a directory"},
      {"<zero>", "failed to read PID file: read " + paths_.PIDFile + ": not a regular file"},
      {"<fifo>", "failed to read PID file: read " + paths_.PIDFile + ": not a regular file"},
      {"<huge>", "failed to read PID file: read " + paths_.PIDFile + ": file too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    (void)platform::RemoveAll(paths_.PIDFile);
    PutStateFiles("");
    PutOdd(paths_.PIDFile, c.content);
    auto r = Stop(paths_, config::Load(paths_.ConfigFile));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message, c.error);
    EXPECT_EQ(PresentStateFiles(), AllStateFiles());
  }
  EXPECT_TRUE(SSHPassCalls().empty());
}

TEST_F(RunStateTest, StopOfEndedVMCleansUpAtOnce) {
  PutStateFiles(std::to_string(EndedPID()) + "\n");
  Put(paths_.Overlay, "disk");
  auto t0 = Clock::now();
  ASSERT_TRUE(Stop(paths_, config::Load(paths_.ConfigFile)));
  EXPECT_LT(SecondsSince(t0), 0.5);
  EXPECT_TRUE(PresentStateFiles().empty());
  EXPECT_TRUE(platform::Exists(paths_.Overlay));
  EXPECT_TRUE(SSHPassCalls().empty());
}

// PIDs are reused: a stale PID file may name some other process of the
// user. It must never be signalled; the stale files go as for a dead VM.
TEST_F(RunStateTest, StopLeavesProcessThatIsNotTheVMAlone) {
  const std::vector<std::vector<std::string>> cmdlines = {
      {"-pidfile", "/elsewhere/vm.pid"}, {paths_.PIDFile},
      {paths_.PIDFile, "-pidfile"},      {"-pidfile", paths_.PIDFile + "x"},
      {"-pidfile=" + paths_.PIDFile},
  };
  for (const auto& extra : cmdlines) {
    SCOPED_TRACE(extra.back());
    pid_t other = SpawnFake(kEndsOnTerm, extra);
    ASSERT_GT(other, 0);
    PutStateFiles(std::to_string(other));
    EXPECT_FALSE(IsRunning(paths_));
    EXPECT_FALSE(Status(paths_)->Running);
    auto t0 = Clock::now();
    ASSERT_TRUE(Stop(paths_, config::Load(paths_.ConfigFile)));
    EXPECT_LT(SecondsSince(t0), 0.5);
    EXPECT_TRUE(PresentStateFiles().empty());
    platform::SleepFor(100ms);
    EXPECT_FALSE(Ended(other));
  }
  EXPECT_TRUE(SSHPassCalls().empty());
}

TEST_F(RunStateTest, StopFlushesGuestThenTerminatesVM) {
  pid_t vm = SpawnFake(kEndsOnTerm);
  ASSERT_GT(vm, 0);
  PutStateFiles(std::to_string(vm) + "\n");
  Put(paths_.SSHPortFile, "2345");
  Put(paths_.ConfigFile, "[vm]\nssh_password = \"s3cret\"\n");

  // The first liveness check comes one check pause (20 ms) after SIGTERM.
  auto t0 = Clock::now();
  ASSERT_TRUE(Stop(paths_, config::Load(paths_.ConfigFile)));
  double took = SecondsSince(t0);
  EXPECT_GE(took, 0.02);
  EXPECT_LT(took, 2.5);
  EXPECT_TRUE(WaitEnded(vm, 1s));
  EXPECT_TRUE(PresentStateFiles().empty());

  const std::vector<std::string> want = {"-e",
                                         "ssh",
                                         "-o",
                                         "StrictHostKeyChecking=accept-new",
                                         "-o",
                                         "UserKnownHostsFile=" + paths_.KnownHostsFile,
                                         "-o",
                                         "ConnectTimeout=1",
                                         "-p",
                                         "2345",
                                         "root@localhost",
                                         "sync",
                                         "SSHPASS=s3cret"};
  EXPECT_EQ(SSHPassCalls(), want);
}

// Without a port file or with settings that do not load there is no flush;
// the stop goes on as before.
TEST_F(RunStateTest, StopWithoutFlushStillTerminatesVM) {
  for (bool noPortFile : {true, false}) {
    SCOPED_TRACE(noPortFile ? "no port file" : "bad settings");
    pid_t vm = SpawnFake(kEndsOnTerm);
    ASSERT_GT(vm, 0);
    PutStateFiles(std::to_string(vm));
    if (noPortFile) {
      ASSERT_TRUE(platform::Remove(paths_.SSHPortFile));
    } else {
      Put(paths_.ConfigFile, "[vm\nssh_password = \n");
    }
    ASSERT_TRUE(Stop(paths_, config::Load(paths_.ConfigFile)));
    EXPECT_TRUE(WaitEnded(vm, 1s));
    EXPECT_TRUE(PresentStateFiles().empty());
    EXPECT_TRUE(SSHPassCalls().empty());
  }
}

// The flush limit is the timings' (10 s usually), 1 s here.
TEST_F(RunStateTest, HangingFlushIsCutAtTheFlushLimit) {
  SetSSHPassBody("exec sleep 60");
  pid_t vm = SpawnFake(kEndsOnTerm);
  ASSERT_GT(vm, 0);
  PutStateFiles(std::to_string(vm));

  auto t0 = Clock::now();
  ASSERT_TRUE(Stop(paths_, config::Load(paths_.ConfigFile),
                   Timings{.StopProbePause = 100ms, .FlushLimit = 1s}));
  double took = SecondsSince(t0);
  EXPECT_GE(took, 1.1);  // the flush limit, then at least one probe pause
  EXPECT_LT(took, 3.0);
  EXPECT_FALSE(SSHPassCalls().empty());
  EXPECT_TRUE(WaitEnded(vm, 1s));
  EXPECT_TRUE(PresentStateFiles().empty());
}

// 30 checks 50 ms apart, SIGKILL, then at least one more pause and at most
// the second that the kill is given.
TEST_F(RunStateTest, StopKillsVMThatIgnoresSigterm) {
  pid_t vm = SpawnFake(kIgnoresTerm);
  ASSERT_GT(vm, 0);
  PutStateFiles(std::to_string(vm));
  test::FakeClock clock;
  ASSERT_TRUE(Stop(paths_, config::Load(paths_.ConfigFile),
                   Timings{.StopProbes = 30, .StopProbePause = 50ms, .Time = &clock}));
  ASSERT_GE(clock.Sleeps.size(), 31u);
  for (auto d : clock.Sleeps) EXPECT_EQ(d, 50ms);
  EXPECT_GE(clock.Elapsed(), 1550ms);
  EXPECT_LE(clock.Elapsed(), 2550ms);
  EXPECT_TRUE(WaitEnded(vm, 1s));
  EXPECT_TRUE(PresentStateFiles().empty());
}

// The wait for a launched QEMU's PID file: checks 10 ms apart for 5 s, and
// a file written since `before` ends it at once.
TEST_F(RunStateTest, PIDFileWaitChecksUntilItsLimit) {
  test::FakeClock clock;
  auto r = WaitForPIDFile(paths_, std::nullopt, clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, "QEMU did not create PID file after 5 seconds");
  EXPECT_EQ(clock.Elapsed(), 5s);
  EXPECT_EQ(clock.Sleeps.size(), 500u);

  Put(paths_.PIDFile, "1");
  test::FakeClock written;
  EXPECT_TRUE(WaitForPIDFile(paths_, std::nullopt, written));
  EXPECT_TRUE(written.Sleeps.empty());

  // The same file again is one left from before: it does not count.
  test::FakeClock stale;
  EXPECT_FALSE(WaitForPIDFile(paths_, PIDFileWritten(paths_), stale));
  EXPECT_EQ(stale.Elapsed(), 5s);
}

// The registry settling: no registry is taken at once; one whose age
// cannot be told (written "in the future") is read again after a quiet
// spell of 300 ms and taken when that reading agrees.
TEST_F(RunStateTest, RegistrySettlesAfterAQuietSpell) {
  test::FakeClock none;
  ASSERT_TRUE(SettleRegistry(paths_, none));
  EXPECT_TRUE(none.Sleeps.empty());

  auto reg = workspace::NewRegistry(paths_.WorkspacesFile);
  ASSERT_TRUE(reg.Register(root_));
  ASSERT_TRUE(reg.Save());
  const timespec later[2] = {{.tv_sec = ::time(nullptr) + 3600, .tv_nsec = 0},
                             {.tv_sec = ::time(nullptr) + 3600, .tv_nsec = 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, paths_.WorkspacesFile.c_str(), later, 0), 0);
  test::FakeClock clock;
  auto settled = SettleRegistry(paths_, clock);
  ASSERT_TRUE(settled) << settled.error().Message;
  EXPECT_EQ(settled->Registry.List().size(), 1u);
  EXPECT_EQ(clock.Sleeps, std::vector{300ms});
}

TEST_F(RunStateTest, CleanupRemovesOnlyRunStateFiles) {
  PutStateFiles("1");
  Put(paths_.Overlay, "disk");
  Put(paths_.WorkspacesFile, "{}");
  cleanupStateFiles(paths_);
  EXPECT_TRUE(PresentStateFiles().empty());
  EXPECT_TRUE(platform::Exists(paths_.Overlay));
  EXPECT_TRUE(platform::Exists(paths_.WorkspacesFile));
  // Some files already gone: the rest still go.
  Put(paths_.QMPSocket, "");
  cleanupStateFiles(paths_);
  EXPECT_TRUE(PresentStateFiles().empty());
}

}  // namespace
}  // namespace tesk::vm
