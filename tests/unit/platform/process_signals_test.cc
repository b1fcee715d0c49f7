// The signals around a child: passed on, ending it, held, its own process
// group, the Child handle's wait, and the signals' names.
#include "internal/platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "internal/platform/dirs.h"
#include "internal/platform/files.h"
#include "internal/platform/system.h"
#include "tests/unit/support.h"

namespace tesk::platform {
namespace {

// A child that reports each of the three signals with its own exit status.
Command SignalReporter(const std::string& ready) {
  return {.Program = "sh",
          .Args = {"-c",
                   "trap 'exit 102' INT; trap 'exit 115' TERM; trap 'exit 101' HUP; trap 'exit "
                   "103' QUIT; : >" +
                       ready + "; while :; do sleep 0.01; done"}};
}

// Waits up to 5 s for a file that the child creates once its traps are set.
bool WaitForFile(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    if (Exists(path)) return true;
    usleep(10000);
  }
  return false;
}

// Each signal sent to this process while it waits is passed on to the child
// instead of ending the test; the child's own status comes back, and the
// first signal is kept.
TEST(ProcessTest, PassSignalsForwardsToTheChild) {
  struct Case {
    int sig;
    int status;
  };
  for (Case c : {Case{SIGTERM, 115}, Case{SIGHUP, 101}, Case{SIGINT, 102}, Case{SIGQUIT, 103}}) {
    char dir[] = "/tmp/tesk-proc-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string ready = std::string(dir) + "/ready";
    Command cmd = SignalReporter(ready);
    cmd.PassSignals = true;
    // A helper sends the signal to this process once the child is ready.
    const pid_t self = getpid();
    pid_t sender = fork();
    ASSERT_GE(sender, 0);
    if (sender == 0) {
      if (WaitForFile(ready)) kill(self, c.sig);
      _exit(0);
    }
    auto r = RunCommand(cmd);
    int st;
    waitpid(sender, &st, 0);
    (void)RemoveAll(dir);
    ASSERT_TRUE(r) << c.sig;
    EXPECT_TRUE(r->Exited) << c.sig;
    EXPECT_EQ(r->ExitCode, c.status) << c.sig;
    EXPECT_NE(ReceivedInterrupt(), 0);
  }
}

// With EndOnInterrupt a signal sent to this process while it waits (held, as
// during a boot) ends the child and its whole group at once, whatever the
// child does with the signal: a child that ignores every one of them, with
// a grandchild of its own, here.
TEST(ProcessTest, EndOnInterruptKillsTheChildsGroup) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(SignalText(sig));
    test::ScratchDir dir("tesk-proc");
    const std::string ready = dir.path() + "/ready";
    const std::string grandchild = dir.path() + "/grandchild";
    Command cmd{
        .Program = "sh",
        .Args = {"-c", fmt::format("trap '' INT TERM HUP QUIT; sleep 30 & echo $! >{}; : >{}; wait",
                                   grandchild, ready)}};
    cmd.OwnGroup = true;
    cmd.EndOnInterrupt = true;
    InterruptHold hold;
    const pid_t self = getpid();
    pid_t sender = fork();
    ASSERT_GE(sender, 0);
    if (sender == 0) {
      if (WaitForFile(ready)) kill(self, sig);
      _exit(0);
    }
    auto r = RunCommand(cmd);
    int st;
    waitpid(sender, &st, 0);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->Exited);
    EXPECT_EQ(r->Signal, SIGKILL);
    EXPECT_EQ(r->Interrupted, sig);
    EXPECT_NE(hold.Received(), 0);
    const pid_t sleeper = std::atoi(ReadFile(grandchild).value_or("0").c_str());
    ASSERT_GT(sleeper, 0);
    // Killed with the group: gone, or a zombie until init reaps it.
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
      gone = !ProcessRunning(sleeper);
      if (!gone) usleep(2000);
    }
    EXPECT_TRUE(gone) << "the grandchild outlived the interrupt";
  }
}

// A held signal does not end the process: Received() reports it, and it is
// no longer pending once the hold ends. Without a signal Received() is the
// earlier one or 0, never a new value.
TEST(ProcessTest, InterruptHoldKeepsTheSignal) {
  const int before = ReceivedInterrupt();
  {
    InterruptHold hold;
    EXPECT_EQ(hold.Received(), before);
    kill(getpid(), SIGHUP);
    EXPECT_EQ(hold.Received(), before != 0 ? before : SIGHUP);
  }
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGHUP));
}

// OwnGroup starts the child in a process group of its own, so a signal to
// this process's group (a terminal's Ctrl-C) does not reach it.
TEST(ProcessTest, OwnGroupSeparatesTheChild) {
  for (bool own : {false, true}) {
    Command cmd{.Program = "sh", .Args = {"-c", "ps -o pgid= -p $$"}, .Out = Stream::Capture()};
    cmd.OwnGroup = own;
    auto r = RunCommand(cmd);
    ASSERT_TRUE(r);
    const pid_t pgid = std::atoi(r->Output.c_str());
    ASSERT_GT(pgid, 0) << r->Output;
    EXPECT_EQ(pgid != getpgrp(), own) << r->Output;
  }
}

// A Child's wait returns with a signal sent to this process (taken, not
// passed on: the child runs on), with the child's end, and at its limit;
// a child still running when the value goes is killed and reaped, and a
// signal that came meanwhile does not end this process.
TEST(ProcessTest, ChildWaitReturnsOnSignalEndAndLimit) {
  using namespace std::chrono_literals;
  test::ScratchDir dir("tesk-proc");
  const std::string ended = dir / "ended";
  auto child = Child::Start({.Program = "sleep", .Args = {"60"}});
  ASSERT_TRUE(child);
  auto quiet = child->Wait(50ms);
  ASSERT_TRUE(quiet);
  EXPECT_FALSE(quiet->Ended);
  EXPECT_EQ(quiet->Signal, 0);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    kill(getpid(), sig);
    auto ev = child->Wait(5000ms);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->Signal, sig);
    EXPECT_FALSE(ev->Ended) << "the signal reached the child";
  }
  child->Kill(SIGKILL);
  auto end = child->Wait(5000ms);
  ASSERT_TRUE(end);
  ASSERT_TRUE(end->Ended);
  EXPECT_EQ(end->Ended->Signal, SIGKILL);

  // Ended together with a signal (one sent to a whole group): both, in one
  // wait or in two.
  auto both = Child::Start({.Program = "sh", .Args = {"-c", "kill -TERM $PPID; exit 4"}});
  ASSERT_TRUE(both);
  Child::Event ev;
  for (int i = 0; i < 50 && !ev.Ended; ++i) {
    auto w = both->Wait(100ms);
    ASSERT_TRUE(w);
    if (w->Ended) ev.Ended = w->Ended;
    if (w->Signal != 0) ev.Signal = w->Signal;
  }
  ASSERT_TRUE(ev.Ended);
  EXPECT_EQ(ev.Ended->ExitCode, 4);
  EXPECT_EQ(ev.Signal, SIGTERM);

  // Gone while the child runs: killed, and the pending signal taken.
  pid_t pid = 0;
  {
    auto left =
        Child::Start({.Program = "sh", .Args = {"-c", "echo $$ >" + ended + "; exec sleep 60"}});
    ASSERT_TRUE(left);
    for (int i = 0; i < 100 && !ReadFile(ended); ++i) usleep(20000);
    pid = std::atoi(ReadFile(ended).value_or("0").c_str());
    kill(getpid(), SIGHUP);
  }
  ASSERT_GT(pid, 0);
  EXPECT_NE(kill(pid, 0), 0) << "the child outlived its Child";
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGHUP));
}

// A signal this process ignores is not held: it stays ignored.
TEST(ProcessTest, ChildLeavesAnIgnoredSignalIgnored) {
  using namespace std::chrono_literals;
  struct sigaction ignore = {};
  struct sigaction old = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ignore, &old);
  auto child = Child::Start({.Program = "sleep", .Args = {"5"}});
  ASSERT_TRUE(child);
  kill(getpid(), SIGINT);
  auto ev = child->Wait(200ms);
  sigaction(SIGINT, &old, nullptr);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Signal, 0);
  EXPECT_FALSE(ev->Ended);
}

TEST(ProcessTest, SignalText) {
  EXPECT_EQ(SignalText(SIGINT), "interrupt");
  EXPECT_EQ(SignalText(SIGTERM), "terminated");
  EXPECT_EQ(SignalText(SIGHUP), "hangup");
}

}  // namespace
}  // namespace tesk::platform
