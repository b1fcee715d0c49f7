#include "internal/platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include "internal/platform/files.h"
#include "internal/platform/net.h"
#include "internal/platform/system.h"
#include "tests/unit/support.h"

namespace tesk::platform {
namespace {

TEST(ProcessTest, ExitStatusAndSignal) {
  auto r = RunCommand({.Program = "sh", .Args = {"-c", "exit 3"}});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Exited);
  EXPECT_EQ(r->ExitCode, 3);
  EXPECT_EQ(r->Describe(), "exit status 3");

  auto k = RunCommand({.Program = "sh", .Args = {"-c", "kill -9 $$"}});
  ASSERT_TRUE(k);
  EXPECT_FALSE(k->Exited);
  EXPECT_EQ(k->Signal, SIGKILL);
  EXPECT_EQ(k->Describe(), "signal: killed");
}

TEST(ProcessTest, MissingProgramIsAStartFailure) {
  auto r = RunCommand({.Program = "tesk-no-such-program"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, "exec tesk-no-such-program: no such file or directory");
  auto c = RunCommandChecked({.Program = "false"});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message, "exit status 1");
}

TEST(ProcessTest, CaptureCollectsStdoutAndStderrTogether) {
  auto r = RunCommand({.Program = "sh",
                       .Args = {"-c", "echo out; echo err >&2; cat"},
                       .In = Stream::Null(),
                       .Out = Stream::Capture(),
                       .Err = Stream::Capture()});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Output, "out\nerr\n");
}

// A FileMask adds to this process's mask for the child only.
TEST(ProcessTest, FileMaskIsTheChildsAlone) {
  const mode_t old = umask(022);
  for (auto [mask, want] : {std::pair<std::optional<mode_t>, const char*>{std::nullopt, "0022\n"},
                            {077, "0077\n"},
                            {002, "0022\n"}}) {
    auto r = RunCommand(
        {.Program = "sh", .Args = {"-c", "umask"}, .Out = Stream::Capture(), .FileMask = mask});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Output, want);
    EXPECT_EQ(umask(022), 022u) << "the parent's mask is put back";
  }
  auto d = SpawnDetached({.Program = "sh",
                          .Args = {"-c", "true"},
                          .In = Stream::Null(),
                          .Out = Stream::Null(),
                          .Err = Stream::Null(),
                          .FileMask = 077});
  ASSERT_TRUE(d);
  EXPECT_EQ(umask(022), 022u);
  umask(old);
}

// Armed, the signal ends reading on the descriptor (a wait for input sees
// its end) and is remembered; disarmed, it does nothing.
TEST(ProcessTest, ShutdownReadOnSignal) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ShutdownReadOnSignal(SIGUSR1, sv[1]);
  EXPECT_FALSE(SignalShutdownReceived());
  ASSERT_EQ(::raise(SIGUSR1), 0);
  EXPECT_TRUE(SignalShutdownReceived());
  auto got = ReadSome(sv[1], 16, std::chrono::seconds(5));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "") << "the end of input, not a wait";

  int other[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);
  ShutdownReadOnSignal(SIGUSR1, other[1]);
  EXPECT_FALSE(SignalShutdownReceived()) << "each arming starts afresh";
  DisarmShutdownOnSignal();
  ASSERT_EQ(::raise(SIGUSR1), 0);
  EXPECT_FALSE(SignalShutdownReceived());
  ASSERT_TRUE(WriteAllFd(other[0], "x"));
  got = ReadSome(other[1], 16, std::chrono::seconds(5));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "x");
  for (int fd : {sv[0], sv[1], other[0], other[1]}) ::close(fd);
}

TEST(ProcessTest, ArgumentsAreNotInterpretedByAShell) {
  auto r = RunCommand({.Program = "printf",
                       .Args = {"%s|", "a b", "$HOME", "'q'", ";ls"},
                       .Out = Stream::Capture()});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Output, "a b|$HOME|'q'|;ls|");
}

TEST(ProcessTest, EnvironmentReplacesInheritedEntry) {
  test::ScopedEnv inherited("TESK_TEST_VAR", "inherited");
  auto env = EnvironWith("TESK_TEST_VAR", "chosen");
  auto r =
      RunCommand({.Program = "sh",
                  .Args = {"-c", "env | grep -c '^TESK_TEST_VAR='; printf %s \"$TESK_TEST_VAR\""},
                  .Env = env,
                  .Out = Stream::Capture()});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Output, "1\nchosen");
}

TEST(ProcessTest, StreamToFileDescriptor) {
  char path[] = "/tmp/tesk-proc-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  auto r = RunCommand({.Program = "sh", .Args = {"-c", "echo diag >&2"}, .Err = Stream::ToFd(fd)});
  close(fd);
  ASSERT_TRUE(r);
  EXPECT_EQ(*ReadFile(path), "diag\n");
  unlink(path);
}

// A limited command that ends within its limit gives its own outcome.
TEST(ProcessTest, LimitedCommandThatEndsInTimeGivesItsOutcome) {
  struct Case {
    const char* script;
    bool exited;
    int code, signal;
  } cases[] = {{"exit 0", true, 0, 0},
               {"sleep 0.05; exit 3", true, 3, 0},
               {"kill -TERM $$", false, 0, SIGTERM}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = RunCommand(
        {.Program = "sh", .Args = {"-c", c.script}, .Timeout = std::chrono::seconds(30)});
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->TimedOut);
    EXPECT_EQ(r->Exited, c.exited);
    EXPECT_EQ(r->ExitCode, c.code);
    EXPECT_EQ(r->Signal, c.signal);
  }
}

TEST(ProcessTest, TimeoutKillsTheWholeProcessGroup) {
  char path[] = "/tmp/tesk-proc-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // The grandchild would write its PID after 1 s if it survived the limit.
  std::string script = std::string("sleep 30 & echo $! > ") + path + "; wait";
  auto r = RunCommand(
      {.Program = "sh", .Args = {"-c", script}, .Timeout = std::chrono::milliseconds(300)});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->TimedOut);
  auto pid_text = ReadFile(path);
  ASSERT_TRUE(pid_text);
  pid_t grandchild = std::atoi(pid_text->c_str());
  ASSERT_GT(grandchild, 0);
  // Killed along with its parent (it may linger as a zombie of init briefly).
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    auto cmdline = ReadFile("/proc/" + std::to_string(grandchild) + "/cmdline");
    gone = !cmdline || cmdline->empty();
    if (!gone) usleep(20000);
  }
  EXPECT_TRUE(gone);
  unlink(path);
}

TEST(ProcessTest, TimeoutKillsTheChild) {
  auto start = std::chrono::steady_clock::now();
  auto r =
      RunCommand({.Program = "sleep", .Args = {"30"}, .Timeout = std::chrono::milliseconds(200)});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->TimedOut);
  EXPECT_EQ(r->Signal, SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// With a time limit, captured output is read only until the limit: a child,
// or a grandchild that inherited the pipe, that never closes it does not hold
// the caller. What was written before the limit is kept; a command that ends
// in time gives all of its output.
TEST(ProcessTest, CaptureWithTimeLimitStopsReadingAtTheLimit) {
  struct Case {
    const char* name;
    std::string script;  // PIDFILE stands for a file that gets a PID to kill afterwards
    bool timedOut;
    const char* output;
  };
  const Case cases[] = {
      {"ends in time", "echo started; echo done", false, "started\ndone\n"},
      {"child keeps the pipe", "echo started; exec sleep 30", true, "started\n"},
      {"grandchild keeps the pipe", "echo started; sleep 30 & exit 0", true, "started\n"},
      // Out of reach of the kill to the group: only not reading helps.
      {"grandchild in another session", "echo started; setsid sleep 30 & echo $! >PIDFILE; exit 0",
       true, "started\n"},
  };
  for (const Case& c : cases) {
    test::ScratchDir dir("tesk-proc");
    const std::string pidfile = dir / "pid";
    std::string script = c.script;
    if (auto at = script.find("PIDFILE"); at != std::string::npos) script.replace(at, 7, pidfile);
    const auto start = std::chrono::steady_clock::now();
    auto r = RunCommand({.Program = "sh",
                         .Args = {"-c", script},
                         .In = Stream::Null(),
                         .Out = Stream::Capture(),
                         .Err = Stream::Capture(),
                         .Timeout = std::chrono::milliseconds(300)});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (auto pid = ReadFile(pidfile); pid && std::atoi(pid->c_str()) > 0)
      kill(std::atoi(pid->c_str()), SIGKILL);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->TimedOut, c.timedOut) << c.name;
    EXPECT_EQ(r->Output, c.output) << c.name;
    EXPECT_LT(elapsed, std::chrono::seconds(3)) << c.name;
  }
}

// A setup step that posix_spawn refuses is an error naming the program, and
// nothing is started, for a waited-for command and a detached one alike.
TEST(ProcessTest, RefusedSpawnSetupNamesTheProgram) {
  struct Case {
    Stream in, out;
    const char* message;
  };
  for (const Case& c :
       {Case{Stream::Inherit(), Stream::ToFd(-1), "fork/exec sh: bad file descriptor"},
        Case{Stream::Capture(), Stream::Inherit(), "fork/exec sh: invalid argument"}}) {
    test::ScratchDir dir("tesk-proc");
    auto r = RunCommand(
        {.Program = "sh", .Args = {"-c", ": >" + (dir / "ran")}, .In = c.in, .Out = c.out});
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().Message, c.message);
    auto d = SpawnDetached(
        {.Program = "sh", .Args = {"-c", ": >" + (dir / "ran")}, .In = c.in, .Out = c.out});
    ASSERT_FALSE(d) << c.message;
    EXPECT_EQ(d.error().Message, c.message);
    EXPECT_FALSE(Exists(dir / "ran")) << c.message;
  }
}

// A quiet command's three streams are the null device.
TEST(ProcessTest, QuietCommandUsesTheNullDevice) {
  test::ScratchDir dir("tesk-proc");
  const std::string out = dir / "fds";
  auto r = RunCommand(Command::Quiet(
      "sh",
      {"-c", "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); echo \"$fds\" >" + out}));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Ok());
  EXPECT_EQ(*ReadFile(out), "/dev/null\n/dev/null\n/dev/null\n");
}

// tesk ignores SIGXFSZ for itself; the programs it starts get the default
// action back (the ignored set of a process is the SigIgn mask in
// /proc/PID/status, bit N-1 for signal N).
TEST(ProcessTest, IgnoredFileSizeSignalIsRestoredForChildren) {
  auto old = signal(SIGXFSZ, SIG_DFL);
  IgnoreFileSizeSignal();
  auto self = ReadFile("/proc/self/status");
  auto child = RunCommand({.Program = "sh",
                           .Args = {"-c", "sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status"},
                           .Out = Stream::Capture()});
  signal(SIGXFSZ, old);
  ASSERT_TRUE(self);
  ASSERT_TRUE(child);
  const unsigned long long bit = 1ULL << (SIGXFSZ - 1);
  auto mask = [](std::string_view status) {
    auto at = status.find("SigIgn:");
    return at == std::string_view::npos
               ? ~0ULL
               : std::strtoull(std::string(status.substr(at + 7)).c_str(), nullptr, 16);
  };
  EXPECT_NE(mask(*self) & bit, 0u);
  EXPECT_EQ(std::strtoull(child->Output.c_str(), nullptr, 16) & bit, 0u) << child->Output;
}

}  // namespace
}  // namespace tesk::platform
