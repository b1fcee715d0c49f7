// Run state against real processes: a fake VM is a shell whose command line
// carries "-pidfile PIDFile" like QEMU's. It is started detached (not our
// child), as the daemonized QEMU is not tesk's child either.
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

namespace tesk::vm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kEndsOnTerm = "while :; do sleep 0.1; done";
constexpr const char* kIgnoresTerm = "trap '' TERM; while :; do sleep 0.1; done";

double SecondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// True once the process is gone or is a zombie waiting to be reaped.
bool Ended(pid_t pid) {
  auto stat = platform::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  size_t paren = stat->rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat->size()) return true;
  char state = (*stat)[paren + 2];
  return state == 'Z' || state == 'X';
}

bool WaitEnded(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (!Ended(pid)) {
    if (Clock::now() >= deadline) return false;
    platform::SleepFor(20ms);
  }
  return true;
}

// Starts argv in a new session through a double fork and returns the
// grandchild's PID once it has exec'ed (its command line shows argv[3]).
pid_t SpawnDetached(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    pid_t g = ::fork();
    if (g == 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    (void)!::write(fds[1], &g, sizeof g);
    ::_exit(0);
  }
  ::close(fds[1]);
  pid_t g = -1;
  if (::read(fds[0], &g, sizeof g) != sizeof g) g = -1;
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  if (g <= 0) return -1;
  auto deadline = Clock::now() + 5s;
  for (;;) {
    auto args = platform::ProcessCmdline(g);
    if (args && args->size() > 3 && (*args)[3] == argv[3]) return g;
    if (Clock::now() >= deadline) return -1;
    platform::SleepFor(10ms);
  }
}

class RunStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_path_ = platform::GetEnv("PATH");
    ::setenv("HOME", (root_ + "/home").c_str(), 1);
    paths_ = config::PathsFromEnvironment();
    ASSERT_TRUE(platform::MakeDirs(paths_.StateDir));
    ASSERT_TRUE(platform::MakeDirs(paths_.ConfigDir));

    // A stand-in sshpass first on the search path records each call: its
    // arguments one per line, then its SSHPASS value.
    ASSERT_TRUE(platform::MakeDirs(root_ + "/bin"));
    sshpass_log_ = root_ + "/sshpass.log";
    SetSSHPassBody("exit 0");
    ::setenv("PATH", (root_ + "/bin:" + old_path_).c_str(), 1);
  }

  void TearDown() override {
    for (pid_t p : spawned_) ::kill(p, SIGKILL);
    ::setenv("PATH", old_path_.c_str(), 1);
  }

  void SetSSHPassBody(const std::string& body) {
    std::string script =
        "#!/bin/sh\n{ printf '%s\\n' \"$@\"; echo \"SSHPASS=${SSHPASS-<unset>}\"; } >>'" +
        sshpass_log_ + "'\n" + body + "\n";
    ASSERT_TRUE(platform::WriteFile(root_ + "/bin/sshpass", script, 0755));
  }

  // Lines recorded by the stand-in sshpass; empty when it never ran.
  std::vector<std::string> SSHPassCalls() {
    std::vector<std::string> lines;
    auto data = platform::ReadFile(sshpass_log_);
    if (!data) return lines;
    for (std::string_view line : platform::SplitLines(*data)) lines.emplace_back(line);
    return lines;
  }

  pid_t SpawnFake(const char* script) { return SpawnFake(script, {"-pidfile", paths_.PIDFile}); }
  pid_t SpawnFake(const char* script, std::vector<std::string> extra) {
    std::vector<std::string> argv = {"sh", "-c", script, "fake-qemu"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    pid_t pid = SpawnDetached(argv);
    if (pid > 0) spawned_.push_back(pid);
    return pid;
  }

  static void Put(const std::string& path, const std::string& data) {
    ASSERT_TRUE(platform::WriteFile(path, data)) << path;
  }

  // Puts `content` at `path`, or for a marker a file of another kind: "<dir>"
  // a directory, "<zero>" a symbolic link to /dev/zero, "<fifo>" a FIFO that
  // no one writes to, "<huge>" a sparse file of 1 TiB whose first bytes are
  // a PID.
  static void PutOdd(const std::string& path, const std::string& content) {
    (void)platform::RemoveAll(path);
    if (content == "<dir>") {
      ASSERT_TRUE(platform::MakeDirs(path));
    } else if (content == "<zero>") {
      ASSERT_TRUE(platform::Symlink("/dev/zero", path));
    } else if (content == "<fifo>") {
      ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    } else if (content == "<huge>") {
      Put(path, "1\n");
      ASSERT_EQ(::truncate(path.c_str(), off_t{1} << 40), 0);
    } else {
      Put(path, content);
    }
  }

  // PID file naming `pid`, and the other run-state files beside it.
  void PutStateFiles(const std::string& pid) const {
    Put(paths_.PIDFile, pid);
    Put(paths_.SSHPortFile, "2222");
    Put(paths_.QMPSocket, "");
    Put(paths_.KnownHostsFile, "[localhost]:2222 ssh-ed25519 AAAA\n");
  }

  std::vector<std::string> PresentStateFiles() const {
    std::vector<std::string> present;
    for (const std::string* f :
         {&paths_.PIDFile, &paths_.SSHPortFile, &paths_.QMPSocket, &paths_.KnownHostsFile}) {
      if (platform::Exists(*f)) present.push_back(*f);
    }
    return present;
  }

  std::vector<std::string> AllStateFiles() const {
    return {paths_.PIDFile, paths_.SSHPortFile, paths_.QMPSocket, paths_.KnownHostsFile};
  }

  test::ScopedEnv env_{"HOME",           "XDG_DATA_HOME",   "XDG_STATE_HOME",
                       "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "TESK_MEMORY",
                       "TESK_CPUS",      "SSHPASS"};
  test::ScratchDir scratch_{"tesk-runstate"};
  std::string root_ = scratch_.path();
  std::string old_path_;
  std::string sshpass_log_;
  std::vector<pid_t> spawned_;
  config::Paths paths_;
};

// A PID that was in use a moment ago and has certainly ended.
pid_t EndedPID() {
  pid_t p = ::fork();
  if (p == 0) ::_exit(0);
  ::waitpid(p, nullptr, 0);
  return p;
}

TEST_F(RunStateTest, ReadNumberFileTrimsWhiteSpaceAndParsesDecimal) {
  struct Case {
    std::string content;
    std::optional<int64_t> want;  // nullopt: parse failure
  } cases[] = {
      {"1234\n", 1234},
      {"  1234  ", 1234},
      {"\t1234\r\n", 1234},
      {"2222", 2222},
      {"\u00a0\u20031234\u3000\n", 1234},  // no-break, em and ideographic spaces
      {"+42", 42},
      {"-7", -7},
      {"9223372036854775807", INT64_MAX},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"abc", std::nullopt},
      {"12 34", std::nullopt},
      {"1.5", std::nullopt},
      {"0x1f", std::nullopt},
      {"9223372036854775808", std::nullopt},
  };
  const std::string path = paths_.StateDir + "/number";
  for (const auto& c : cases) {
    Put(path, c.content);
    auto n = ReadNumberFile(path);
    if (c.want) {
      ASSERT_TRUE(n) << platform::Quote(c.content) << ": " << n.error().Message;
      EXPECT_EQ(*n, *c.want) << platform::Quote(c.content);
    } else {
      ASSERT_FALSE(n) << platform::Quote(c.content) << " gave " << *n;
      EXPECT_EQ(n.error().Message.rfind("parsing ", 0), 0u) << n.error().Message;
    }
  }
  auto missing = ReadNumberFile(paths_.StateDir + "/none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(platform::IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().Message,
            "open " + paths_.StateDir + "/none: no such file or directory");
}

TEST_F(RunStateTest, StatusOfRunningVM) {
  pid_t vm = SpawnFake(kEndsOnTerm);
  ASSERT_GT(vm, 0);
  Put(paths_.PIDFile, std::to_string(vm) + "\n");
  Put(paths_.SSHPortFile, "2222");

  EXPECT_TRUE(IsRunning(paths_));
  auto s = Status(paths_);
  ASSERT_TRUE(s) << s.error().Message;
  EXPECT_TRUE(s->Running);
  EXPECT_EQ(s->PID, vm);
  EXPECT_EQ(s->SSHPort, 2222);

  Put(paths_.SSHPortFile, "22x\n");
  EXPECT_EQ(Status(paths_).error().Message,
            "invalid SSH port in file: parsing \"22x\": invalid syntax");

  ASSERT_TRUE(platform::Remove(paths_.SSHPortFile));
  EXPECT_EQ(Status(paths_).error().Message, "failed to read SSH port file: open " +
                                                paths_.SSHPortFile + ": no such file or directory");
}

// A running VM without a usable port file (its start was cut short after
// QEMU wrote the PID file) is recovered: the port of the forward rule on
// QEMU's command line is reported and written back. A port file of another
// kind is still refused, and a process without the rule keeps the error.
TEST_F(RunStateTest, StatusRecoversThePortFromQEMUsForwardRule) {
  pid_t vm = SpawnFake(kEndsOnTerm, {"-pidfile", paths_.PIDFile, "-netdev",
                                     "user,id=n0,hostfwd=tcp:127.0.0.1:2301-:22"});
  ASSERT_GT(vm, 0);
  Put(paths_.PIDFile, std::to_string(vm) + "\n");
  for (const char* content : {"<none>", "", "22x\n"}) {
    SCOPED_TRACE(content);
    if (std::string(content) == "<none>") {
      (void)platform::Remove(paths_.SSHPortFile);
    } else {
      Put(paths_.SSHPortFile, content);
    }
    auto s = Status(paths_);
    ASSERT_TRUE(s) << s.error().Message;
    EXPECT_TRUE(s->Running);
    EXPECT_EQ(s->SSHPort, 2301);
    auto written = platform::ReadFile(paths_.SSHPortFile);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, "2301");
  }
  PutOdd(paths_.SSHPortFile, "<dir>");
  ASSERT_FALSE(Status(paths_));
  EXPECT_EQ(Status(paths_).error().Message,
            "failed to read SSH port file: read " + paths_.SSHPortFile + ": is a directory");
}

TEST(SSHPortFromQEMUArgs, FindsTheForwardOfPort22) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(SSHPortFromQEMUArgs({"-netdev", "user,id=n0,hostfwd=tcp:127.0.0.1:2224-:22"}), 2224);
  EXPECT_EQ(SSHPortFromQEMUArgs({"-m", "1G", "-netdev",
                                 "user,hostfwd=tcp:127.0.0.1:80-:80,"
                                 "hostfwd=tcp:127.0.0.1:2230-:22"}),
            2230);
  for (const Args& args : {Args{}, Args{"-netdev"}, Args{"hostfwd=tcp:127.0.0.1:2224-:22"},
                           Args{"-netdev", "user,hostfwd=tcp:127.0.0.1:2224-:80"},
                           Args{"-netdev", "user,hostfwd=tcp:127.0.0.1:x-:22"},
                           Args{"-netdev", "user,hostfwd=tcp:127.0.0.1:99999-:22"}}) {
    EXPECT_EQ(SSHPortFromQEMUArgs(args), std::nullopt) << (args.empty() ? "" : args.back());
  }
}

TEST_F(RunStateTest, StatusRefusesPortFilesOfOtherKinds) {
  pid_t vm = SpawnFake(kEndsOnTerm);
  ASSERT_GT(vm, 0);
  Put(paths_.PIDFile, std::to_string(vm) + "\n");
  const std::string& port = paths_.SSHPortFile;
  struct Case {
    std::string content;  // as PutOdd takes it
    std::string error;
  } cases[] = {
      {"<dir>", "failed to read SSH port file: read " + port + ": is a directory"},
      {"<zero>", "failed to read SSH port file: read " + port + ": not a regular file"},
      {"<fifo>", "failed to read SSH port file: read " + port + ": not a regular file"},
      {"<huge>", "failed to read SSH port file: read " + port + ": file too large"},
      {std::string(kNumberFileLimit - 5, ' ') + "2222\n", ""},
      {std::string(kNumberFileLimit - 4, ' ') + "2222\n",
       "failed to read SSH port file: read " + port + ": file too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.substr(c.content.size() > 8 ? c.content.size() - 8 : 0));
    PutOdd(port, c.content);
    auto s = Status(paths_);
    if (c.error.empty()) {
      ASSERT_TRUE(s) << s.error().Message;
      EXPECT_EQ(s->SSHPort, 2222);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message, c.error);
    }
  }
}

TEST_F(RunStateTest, NotRunningWhenThePIDFileNamesNoVM) {
  pid_t foreign = SpawnFake(kEndsOnTerm, {"-pidfile", "/elsewhere/vm.pid"});
  ASSERT_GT(foreign, 0);
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nullopt: no PID file; else as PutOdd takes it
  } cases[] = {
      {"no PID file", std::nullopt},
      {"letters", "abc\n"},
      {"directory", "<dir>"},
      {"link to /dev/zero", "<zero>"},
      {"FIFO", "<fifo>"},
      {"huge file", "<huge>"},
      {"ended process", std::to_string(EndedPID())},
      {"zero", "0"},
      {"negative", "-4242"},
      {"other process", std::to_string(foreign)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)platform::RemoveAll(paths_.PIDFile);
    Put(paths_.SSHPortFile, "2222");
    if (c.content) PutOdd(paths_.PIDFile, *c.content);
    EXPECT_FALSE(IsRunning(paths_));
    auto s = Status(paths_);
    ASSERT_TRUE(s) << s.error().Message;
    EXPECT_FALSE(s->Running);
    EXPECT_EQ(s->PID, 0);
    EXPECT_EQ(s->SSHPort, 0);
    EXPECT_TRUE(platform::Exists(paths_.SSHPortFile));
  }
}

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

// A number beyond pid_t must not wrap around onto a live process.
TEST_F(RunStateTest, PIDBeyondProcessIDRangeNamesNoProcess) {
  pid_t vm = SpawnFake(kEndsOnTerm);
  ASSERT_GT(vm, 0);
  PutStateFiles(std::to_string((int64_t{1} << 32) + vm));
  EXPECT_FALSE(IsRunning(paths_));
  EXPECT_FALSE(RunningVMHasShare(paths_, "ws_00000000"));
  ASSERT_TRUE(Stop(paths_, config::Load(paths_.ConfigFile)));
  EXPECT_TRUE(PresentStateFiles().empty());
  platform::SleepFor(100ms);
  EXPECT_FALSE(Ended(vm));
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

// With a relative state directory QEMU's command line holds the relative
// path tesk passed, and that still identifies the VM.
TEST_F(RunStateTest, RelativeStateDirIdentifiesVM) {
  std::string cwd = *platform::Getcwd();
  ASSERT_EQ(::chdir(root_.c_str()), 0);
  ::setenv("XDG_STATE_HOME", "rel-state", 1);
  paths_ = config::PathsFromEnvironment();
  ASSERT_EQ(paths_.PIDFile, "rel-state/tesk/vm.pid");
  ASSERT_TRUE(platform::MakeDirs(paths_.StateDir));
  pid_t vm = SpawnFake(kEndsOnTerm);
  ASSERT_GT(vm, 0);
  Put(paths_.PIDFile, std::to_string(vm));
  Put(paths_.SSHPortFile, "2223");
  EXPECT_TRUE(IsRunning(paths_));
  EXPECT_EQ(Status(paths_)->SSHPort, 2223);
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
}

TEST_F(RunStateTest, RunningVMHasShareMatchesWholeTags) {
  pid_t vm = SpawnFake(
      kEndsOnTerm,
      {"-pidfile", paths_.PIDFile, "-virtfs",
       "local,path=/home/u/a,mount_tag=ws_12345678,security_model=mapped-xattr,id=ws_12345678",
       "-fsdev", "local,id=fs1,path=/home/u/xmount_tag=ws_55555555,,b,security_model=mapped-xattr",
       "-device", "virtio-9p-pci,fsdev=fs1,mount_tag=ws_87654321,bus=pcib1", "-virtfs",
       "local,path=/c,mount_tag=t,,1,security_model=mapped-xattr,id=t,,1"});
  ASSERT_GT(vm, 0);
  Put(paths_.PIDFile, std::to_string(vm));
  struct Case {
    std::string tag;
    bool want;
  } cases[] = {
      {"ws_12345678", true},
      {"ws_87654321", true},
      {"ws_1234567", false},
      {"ws_99999999", false},
      {"ws_55555555", false},
      {"", false},
      // A tag with a comma is matched in its escaped form, and not by the
      // part before the comma.
      {"t,1", true},
      {"t", false},
      {"t,,1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(RunningVMHasShare(paths_, c.tag), c.want) << c.tag;

  // The same command line without the PID file is not the VM.
  pid_t other = SpawnFake(kEndsOnTerm, {"-virtfs", "local,path=/a,mount_tag=ws_12345678,id=x"});
  ASSERT_GT(other, 0);
  Put(paths_.PIDFile, std::to_string(other));
  EXPECT_FALSE(RunningVMHasShare(paths_, "ws_12345678"));
  ASSERT_TRUE(platform::Remove(paths_.PIDFile));
  EXPECT_FALSE(RunningVMHasShare(paths_, "ws_12345678"));
}

// The share that holds a directory is found by the identity its directory
// had at the boot: the nearest one up from the directory itself, none for a
// directory outside every share or inside one whose directory was replaced.
TEST_F(RunStateTest, EnclosingShareIsTheNearestRecordedDirectory) {
  const std::string w = root_ + "/w";
  for (const std::string& d : {w + "/a/b", w + "/a/n/x", root_ + "/o", root_ + "/r/sub"}) {
    ASSERT_TRUE(platform::MakeDirs(d));
  }
  auto share = [](const std::string& tag, const std::string& path) {
    auto st = platform::Stat(path);
    EXPECT_TRUE(st) << path;
    return SharedDirectory{.Tag = tag,
                           .HostPath = path,
                           .Device = static_cast<uint64_t>(st->st_dev),
                           .Inode = static_cast<uint64_t>(st->st_ino)};
  };
  SharedDirectory replaced = share("ws_r", root_ + "/r");
  replaced.Inode = 0;  // another directory stood there at the boot
  Put(paths_.SharesFile, EncodeShares({share("ws_w", w), share("ws_n", w + "/a/n"), replaced}));
  struct Case {
    std::string dir;
    std::string tag;  // "" for none
    std::string below;
  } cases[] = {
      {w, "ws_w", ""},
      {w + "/a/b", "ws_w", "a/b"},
      {w + "/a/b/", "ws_w", "a/b"},
      {w + "/a/n/x", "ws_n", "x"},
      {w + "/a/n", "ws_n", ""},
      {root_ + "/o", "", ""},
      {root_ + "/r/sub", "", ""},
      {"/", "", ""},
      {"w/a", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    auto found = FindEnclosingShare(paths_, c.dir);
    ASSERT_TRUE(found) << found.error().Message;
    if (c.tag.empty()) {
      EXPECT_FALSE(*found) << (*found)->Share.Tag;
      continue;
    }
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->Share.Tag, c.tag);
    EXPECT_EQ((*found)->Below, c.below);
  }
  // Without a record nothing is shared; a record that does not parse is an
  // error.
  ASSERT_TRUE(platform::Remove(paths_.SharesFile));
  EXPECT_FALSE(*FindEnclosingShare(paths_, w));
  Put(paths_.SharesFile, "not a record\n");
  EXPECT_FALSE(FindEnclosingShare(paths_, w));
}

TEST_F(RunStateTest, CleanupRemovesOnlyRunStateFiles) {
  PutStateFiles("1");
  Put(paths_.Overlay, "disk");
  Put(paths_.WorkspacesFile, "{}");
  CleanupStateFiles(paths_);
  EXPECT_TRUE(PresentStateFiles().empty());
  EXPECT_TRUE(platform::Exists(paths_.Overlay));
  EXPECT_TRUE(platform::Exists(paths_.WorkspacesFile));
  // Some files already gone: the rest still go.
  Put(paths_.QMPSocket, "");
  CleanupStateFiles(paths_);
  EXPECT_TRUE(PresentStateFiles().empty());
}

// The share record keeps any tag and path whole: blanks, line breaks and
// backslashes are escaped so that every line has exactly four fields.
TEST(ShareRecordTest, RoundTripAndRejectedTexts) {
  const std::vector<SharedDirectory> shares = {
      {.Tag = "ws_0badf00d", .HostPath = "/home/u/repo", .Device = 2049, .Inode = 10961159},
      {.Tag = "my tag\\", .HostPath = "/a b/\nc\\sd  ", .Device = 0, .Inode = UINT64_MAX},
      {.Tag = "", .HostPath = "/caf\xC3\xA9", .Device = 1, .Inode = 2},
  };
  const std::string text = EncodeShares(shares);
  EXPECT_EQ(text.substr(0, text.find('\n') + 1), "2049 10961159 ws_0badf00d /home/u/repo\n");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  EXPECT_EQ(text.substr(text.rfind('\n', text.size() - 2) + 1), "1 2  /caf\xC3\xA9\n");
  auto back = DecodeShares(text);
  ASSERT_TRUE(back) << back.error().Message;
  EXPECT_EQ(*back, shares);
  EXPECT_TRUE(DecodeShares("")->empty());

  for (const char* bad : {"1 2 t /p", "1 2 t\n", "1 2 t /p x\n", "x 2 t /p\n", "1 -2 t /p\n",
                          "1 2 t /p\\\n", "1 2 t /p\\x\n", "18446744073709551616 2 t /p\n"}) {
    EXPECT_FALSE(DecodeShares(bad)) << bad;
  }
}

// The record of shares added while the VM runs: tags kept whole as in the
// share record, every malformed line refused.
TEST(HotplugRecordTest, RoundTripAndRejectedTexts) {
  const std::vector<HotpluggedShare> shares = {{.Port = 0, .Tag = "ws_0badf00d"},
                                               {.Port = 31, .Tag = "a b\\\nc"}};
  const std::string text = EncodeHotplugged(shares);
  EXPECT_EQ(text, "0 ws_0badf00d\n31 a\\sb\\\\\\nc\n");
  auto back = DecodeHotplugged(text);
  ASSERT_TRUE(back) << back.error().Message;
  EXPECT_EQ(*back, shares);
  EXPECT_TRUE(DecodeHotplugged("")->empty());
  for (const char* bad :
       {"0 t", "0\n", "0 \n", "x t\n", "-1 t\n", "0 t u\n", "0 t\\\n", "4294967296 t\n"}) {
    EXPECT_FALSE(DecodeHotplugged(bad)) << bad;
  }
}

// A share added to a running virtiofs VM counts as shared once recorded,
// with the identity of its directory: the replaced-directory check covers
// it as it does the boot's. The boot's records stay, and every end of the
// VM removes the new ones.
TEST_F(RunStateTest, AddedSharesAreSharedWithTheirIdentity) {
  const std::string qmp = "unix:" + paths_.QMPControlSocket + ",server=on,wait=off";
  pid_t vm = SpawnFake(
      kEndsOnTerm, {"-pidfile", paths_.PIDFile, "-fw_cfg", "name=opt/tesk/share,string=virtiofs",
                    "-qmp", qmp, "-device", "vhost-user-fs-pci,chardev=vfs0,tag=ws_aaaaaaaa"});
  ASSERT_GT(vm, 0);
  Put(paths_.PIDFile, std::to_string(vm));
  EXPECT_TRUE(RunningVMTakesShares(paths_));
  const std::string bootDir = root_ + "/boot", newDir = root_ + "/new";
  ASSERT_TRUE(platform::MakeDirs(bootDir));
  ASSERT_TRUE(platform::MakeDirs(newDir));
  auto identity = [](const std::string& tag, const std::string& path) {
    auto st = platform::Stat(path);
    return SharedDirectory{.Tag = tag,
                           .HostPath = path,
                           .Device = static_cast<uint64_t>(st->st_dev),
                           .Inode = static_cast<uint64_t>(st->st_ino)};
  };
  ASSERT_TRUE(RecordShares(paths_, {identity("ws_aaaaaaaa", bootDir)}));
  const workspace::Workspace ws{
      .HostPath = newDir, .Hash = "bbbbbbbb", .MountTag = "ws_bbbbbbbb", .GuestPath = "/w/b"};
  EXPECT_EQ(CheckWorkspaceShare(paths_, ws)->State, ShareState::kNotShared);
  EXPECT_FALSE(RunningVMShareKind(paths_, ws.MountTag));

  ASSERT_TRUE(
      RecordHotplugged(paths_, {.Port = 3, .Tag = ws.MountTag}, identity(ws.MountTag, newDir)));
  EXPECT_EQ(HotpluggedShares(paths_).value(),
            (std::vector<HotpluggedShare>{{.Port = 3, .Tag = ws.MountTag}}));
  EXPECT_EQ(RunningVMShareKind(paths_, ws.MountTag), ShareKind::kVirtiofs);
  EXPECT_EQ(CheckWorkspaceShare(paths_, ws)->State, ShareState::kShared);
  const workspace::Workspace boot{
      .HostPath = bootDir, .Hash = "aaaaaaaa", .MountTag = "ws_aaaaaaaa", .GuestPath = "/w/a"};
  EXPECT_EQ(CheckWorkspaceShare(paths_, boot)->State, ShareState::kShared);

  // Another directory put at the path.
  ASSERT_TRUE(platform::Rename(newDir, root_ + "/moved"));
  ASSERT_TRUE(platform::MakeDirs(newDir));
  EXPECT_EQ(CheckWorkspaceShare(paths_, ws)->State, ShareState::kReplaced);
  EXPECT_EQ(ReplacedWorkspaces(paths_).value(), std::vector<std::string>{newDir});

  CleanupStateFiles(paths_);
  EXPECT_FALSE(platform::Exists(paths_.HotplugFile));
  EXPECT_FALSE(platform::Exists(paths_.SharesFile));
}

// Only a VM booted with virtiofs and this state directory's control socket
// takes shares while it runs.
TEST_F(RunStateTest, WhichVMTakesShares) {
  const std::string vfs = "name=opt/tesk/share,string=virtiofs";
  const std::string qmp = "unix:" + paths_.QMPControlSocket + ",server=on,wait=off";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool want;
  } cases[] = {
      {"virtiofs with the socket", {"-fw_cfg", vfs, "-qmp", qmp}, true},
      {"9p", {"-virtfs", "local,path=/a,mount_tag=ws_1,id=ws_1"}, false},
      {"virtiofs without the socket", {"-fw_cfg", vfs}, false},
      {"another socket",
       {"-fw_cfg", vfs, "-qmp", "unix:/elsewhere.sock,server=on,wait=off"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-pidfile", paths_.PIDFile};
    args.insert(args.end(), c.args.begin(), c.args.end());
    pid_t vm = SpawnFake(kEndsOnTerm, args);
    ASSERT_GT(vm, 0);
    Put(paths_.PIDFile, std::to_string(vm));
    EXPECT_EQ(RunningVMTakesShares(paths_), c.want);
  }
  ASSERT_TRUE(platform::Remove(paths_.PIDFile));
  EXPECT_FALSE(RunningVMTakesShares(paths_));
}

}  // namespace
}  // namespace tesk::vm
