// The guarded command: signals reach the command's group, and its time limit.
#include "internal/vm/ssh.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/config/paths.h"
#include "internal/platform/files.h"
#include "internal/platform/process.h"
#include "internal/platform/system.h"
#include "tests/unit/support.h"
#include "tests/unit/vm/ssh_fixture.h"

namespace tesk::vm {
namespace {

using platform::Stream;
using ::testing::ElementsAreArray;
using Args = std::vector<std::string>;

// The guard and the signal's line, run by the shells a guest may have (dash
// as /bin/sh, bash), the guard in a process group of its own as sshd starts
// a session's shell: the command's status comes back; a signal sent by the
// signal's line ends the command with 128 plus its number, or with the
// command's own status when it traps the signal, or by SIGKILL after the
// grace when it ignores it; a SIGINT to the whole group (a Ctrl-C on a
// terminal) gives 130, where the shell would otherwise die of it; a signal
// before the command has started keeps it from running. The guard leaves no
// file behind.
TEST(GuardedCommandTest, SignalsReachTheCommandsGroup) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::string command;  // marks itself started by creating "started"
    int sig;              // sent by the signal's line; 0: none
    bool toGroup;         // a SIGINT to the whole group instead
    bool early;           // the signal's line runs before the guard
    int status;           // the guard's exit status; -1: killed by SIGKILL
  };
  // One long sleep rather than a loop of short ones: bash lets a loop go on
  // when a SIGINT comes while it forks (the child then exits normally).
  const std::string loop = "touch started; sleep 30";
  const Case cases[] = {
      {"status passed on", "touch started; exit 7", 0, false, false, 7},
      {"SIGTERM", loop, SIGTERM, false, false, 143},
      {"SIGINT", loop, SIGINT, false, false, 130},
      {"SIGHUP", loop, SIGHUP, false, false, 129},
      {"trapped", "trap 'exit 3' TERM; " + loop, SIGTERM, false, false, 3},
      {"ignored", "trap '' TERM; " + loop, SIGTERM, false, false, -1},
      {"Ctrl-C", loop, 0, true, false, 130},
      {"before the start", loop, SIGTERM, false, true, 143},
  };
  for (const char* shell : {"dash", "bash"}) {
    if (!platform::FindExecutable(shell)) continue;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(shell) + ": " + c.name);
      test::ScratchDir dir("tesk-guard");
      const std::string id = NewRunID();
      ASSERT_EQ(id.size(), 16u);
      auto signalLine = [&](int sig) {
        auto r = platform::RunCommand(
            {.Program = shell, .Args = {"-c", SignalGuestCommand(id, sig, 2, dir.path())}});
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->Ok());
      };
      if (c.early) signalLine(c.sig);
      auto guard = platform::Child::Start(
          {.Program = shell,
           .Args = {"-c", "cd " + dir.path() + " && " + GuardedCommand(c.command, id, dir.path())},
           .OwnGroup = true});
      ASSERT_TRUE(guard);
      if (!c.early && c.status != 7) {
        for (int i = 0; i < 200 && !platform::Exists(dir / "started"); ++i) (void)guard->Wait(10ms);
        ASSERT_TRUE(platform::Exists(dir / "started"));
        if (c.toGroup) {
          guard->Kill(SIGINT);
        } else {
          signalLine(c.sig);
        }
      }
      std::optional<platform::ProcessResult> end;
      for (int i = 0; i < 50 && !end; ++i) {
        auto ev = guard->Wait(100ms);
        ASSERT_TRUE(ev);
        end = ev->Ended;
      }
      ASSERT_TRUE(end) << "the guard did not end";
      if (c.status < 0) {
        EXPECT_EQ(end->Signal, SIGKILL);
      } else {
        EXPECT_TRUE(end->Exited) << end->Describe();
        EXPECT_EQ(end->ExitCode, c.status);
      }
      EXPECT_EQ(platform::Exists(dir / "started"), !c.early);
      if (c.status >= 0) {
        EXPECT_FALSE(platform::Exists(dir / ("tesk-run-" + id + ".pid")));
        EXPECT_FALSE(platform::Exists(dir / ("tesk-run-" + id + ".sig")));
      }
    }
  }
}

// The guarded line counts against the argument limit, guard and all.
TEST(GuardedCommandTest, TheLimitCountsTheGuard) {
  const size_t guard = GuardedCommand("", NewRunID()).size();
  EXPECT_TRUE(CheckRemoteCommand(std::string(kMaxArgumentBytes - guard, 'x')));
  auto over = CheckRemoteCommand(std::string(kMaxArgumentBytes - guard + 1, 'x'));
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().Message.find(
                fmt::format("the command line for the guest is {} bytes", kMaxArgumentBytes + 1)),
            std::string::npos)
      << over.error().Message;
}

}  // namespace
}  // namespace tesk::vm
