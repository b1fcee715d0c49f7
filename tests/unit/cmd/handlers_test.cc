// The exit statuses the handlers and the login steps return to main, and the
// one [ERROR] line that goes with a refusal. Stand-ins for every program a
// boot or a login could start are first on PATH and record each call; none
// of these paths may reach one, except the login tests, which drive sshpass.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/tesk/handlers.h"
#include "internal/config/paths.h"
#include "internal/platform/dirs.h"
#include "internal/platform/files.h"
#include "internal/platform/path.h"
#include "internal/platform/process.h"
#include "internal/platform/system.h"
#include "internal/vm/run_line.h"
#include "internal/vm/runstate.h"
#include "internal/vm/session.h"
#include "internal/vm/ssh.h"
#include "internal/workspace/registry.h"
#include "tests/unit/support.h"

namespace tesk::cmd {
namespace {

using platform::JoinPath;

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

template <typename F>
Outcome Capture(F&& f) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int status = f();
  std::string out = ::testing::internal::GetCapturedStdout();
  return {status, out, ::testing::internal::GetCapturedStderr()};
}

// A home of its own (the path layout computed from it), a working directory
// inside it, and PATH holding only the stand-ins.
class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::MakeDirs(work_));
    ASSERT_TRUE(platform::MakeDirs(bin_));
    paths_ = config::PathsFromEnvironment();
    ASSERT_TRUE(paths_.EnsureDirs());
    old_cwd_ = platform::Getcwd().value_or("/");
    ASSERT_EQ(::chdir(work_.c_str()), 0);
    for (const char* program : {"qemu-system-x86_64", "qemu-img", "ssh", "nix", "nc"}) {
      Stub(program, "exit 99");
    }
    Stub("sshpass", "exit 99");
  }
  void TearDown() override { (void)::chdir(old_cwd_.c_str()); }

  // A shell script named `program` that appends its arguments to CALLS, then
  // runs `body`.
  void Stub(const std::string& program, const std::string& body) {
    const std::string script =
        "#!/bin/sh\necho \"" + program + " $*\" >>'" + calls_ + "'\n" + body + "\n";
    ASSERT_TRUE(platform::WriteFile(JoinPath(bin_, program), script, 0755));
  }
  std::string Calls() const { return platform::ReadFile(calls_).value_or(""); }

  test::ScratchDir scratch_{"tesk-handlers"};
  const std::string home_ = scratch_.path();
  const std::string work_ = JoinPath(home_, "project");
  const std::string bin_ = JoinPath(home_, "bin");
  const std::string calls_ = JoinPath(home_, "calls");
  test::ScopedEnv unset_{
      {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}};
  test::ScopedEnv homeEnv_ = test::ScopedEnv("HOME", home_);
  test::ScopedEnv pwdEnv_ = test::ScopedEnv("PWD", work_);
  test::ScopedEnv pathEnv_ = test::ScopedEnv("PATH", bin_);
  std::string old_cwd_;
  config::Paths paths_;
};

// A registry that does not load is refused before anything is registered or
// started, with the reader's own words on one line.
TEST_F(HandlerTest, RunRefusesARegistryThatDoesNotLoad) {
  ASSERT_TRUE(platform::WriteFile(paths_.WorkspacesFile, "{ not json"));
  const auto loaded = workspace::Load(paths_.WorkspacesFile);
  ASSERT_FALSE(loaded);
  cli::Command cmd;
  Outcome o = Capture([&] { return HandleRun(paths_, cmd, {"true"}); });
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "[ERROR] " + loaded.error().Message + "\n");
  EXPECT_EQ(platform::ReadFile(paths_.WorkspacesFile).value_or(""), "{ not json");
  EXPECT_EQ(Calls(), "");
  EXPECT_FALSE(platform::Exists(paths_.PIDFile));
}

// The refusals that come after the registration: the directory stays
// registered (a later run finds it), and nothing is booted or logged into.
TEST_F(HandlerTest, RunRefusalsAfterTheRegistrationKeepItAndStartNothing) {
  struct Case {
    const char* name;
    std::string settings;  // tesk.toml; empty for none
    std::vector<std::string> args;
  };
  const Case cases[] = {
      // One more byte than a program argument can hold, with the rest of the line.
      {"line too long", "", {"echo", std::string(vm::kMaxArgumentBytes, 'x')}},
      {"broken settings", "[vm\nmemory = ", {"true"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)platform::Remove(paths_.WorkspacesFile);
    (void)platform::Remove(paths_.ConfigFile);
    (void)platform::Remove(calls_);
    if (!c.settings.empty()) {
      ASSERT_TRUE(platform::WriteFile(paths_.ConfigFile, c.settings));
    }

    cli::Command cmd;
    Outcome o = Capture([&] { return HandleRun(paths_, cmd, c.args); });
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");

    auto reg = workspace::Load(paths_.WorkspacesFile);
    ASSERT_TRUE(reg);
    const std::vector<workspace::Workspace> list = reg->List();
    ASSERT_EQ(list.size(), 1u) << "the directory was not registered";
    const workspace::Workspace* ws = &list[0];
    EXPECT_EQ(ws->HostPath, work_);
    std::string expected;
    if (auto check = vm::CheckRemoteCommand(vm::RemoteCommandLine(*ws, c.args)); !check) {
      expected = check.error().Message;
    } else {
      auto cfg = config::Load(paths_.ConfigFile);
      ASSERT_FALSE(cfg);
      expected = cfg.error().Message;
    }
    EXPECT_EQ(o.err, "[ERROR] " + expected + "\n");
    EXPECT_EQ(Calls(), "");
    EXPECT_FALSE(platform::Exists(paths_.PIDFile));
  }
}

// ssh's outcome becomes the exit status: its own code, 255 for an ssh that a
// signal ended, and 1 with an [ERROR] line naming ssh's words for a guest
// that does not answer (that line is then not repeated as ssh's output,
// which comes first).
TEST_F(HandlerTest, LoginReturnsTheOutcomeAsTheExitStatus) {
  const std::string timedOut = "ssh: connect to host 127.0.0.1 port 2222: Connection timed out";
  // Writes its argument to the file after -E (ssh's log), then exits 255.
  const std::string logAndFail =
      "while [ $# -gt 0 ]; do if [ \"$1\" = -E ]; then printf '%s\\n' \"$LINE\" >>\"$2\"; fi; "
      "shift; done; exit 255";
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"success", "exit 0", 0, ""},
      {"command's status", "exit 7", 7, ""},
      {"ssh's own failure", "echo 'Permission denied' >&2; exit 255", 255, "Permission denied\n"},
      {"ended by a signal", "kill -KILL $$", 255, ""},
      {"no answer", "LINE='" + timedOut + "'; " + logAndFail, 1,
       "[ERROR] The guest does not respond (ssh: " + timedOut +
           "); if it stays so, 'tesk stop' and 'tesk start' restart the VM\n"},
      {"ssh's log", "LINE='Permission denied'; " + logAndFail, 255, "Permission denied\n"},
      {"no answer after other lines", "LINE='Permission denied\n" + timedOut + "'; " + logAndFail,
       1,
       "Permission denied\n[ERROR] The guest does not respond (ssh: " + timedOut +
           "); if it stays so, 'tesk stop' and 'tesk start' restart the VM\n"},
  };
  const vm::GuestLogin login("pw");
  const std::string remote = "true";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stub("sshpass", c.body);
    (void)platform::Remove(calls_);
    Outcome o = Capture([&] {
      return ReportLogin(vm::LoginWithRetries(
          paths_, {.Port = 2222, .Login = login, .Terminal = false, .RemoteCmd = remote}));
    });
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
    EXPECT_TRUE(Calls().starts_with("sshpass ")) << Calls();
  }
}

// A process that passes for the VM: its command line names the PID file
// (which is how a running VM is told), and the run-state files say so.
class RunningVMTest : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    ASSERT_TRUE(platform::WriteFile(paths_.PIDFile, ""));
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::setpgid(0, 0);  // its sleep goes with it
      const std::string pidFile = paths_.PIDFile;
      ::execl("/bin/sh", "sh", "-c", "/bin/sleep 60; :", "qemu", "-pidfile", pidFile.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);  // as the child does, whichever runs first
    ASSERT_TRUE(platform::WriteFile(paths_.PIDFile, std::to_string(pid_) + "\n"));
    ASSERT_TRUE(platform::WriteFile(paths_.SSHPortFile, "2222\n"));
    // The child's command line is its own once it has run exec.
    for (int i = 0; i < 500 && !vm::IsRunning(paths_); ++i) ::usleep(2000);
    ASSERT_TRUE(vm::IsRunning(paths_));
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    HandlerTest::TearDown();
  }
  pid_t pid_ = -1;
};

// A directory registered after the boot has no share in the VM: run refuses
// it, saying what to do, and logs in nowhere.
TEST_F(RunningVMTest, RunRefusesADirectoryTheVMDoesNotShare) {
  cli::Command cmd;
  Outcome o = Capture([&] { return HandleRun(paths_, cmd, {"true"}); });
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "[ERROR] Directory " + work_ +
                       " was registered after the VM started; run 'tesk stop' then 'tesk start' "
                       "to share it (with share = \"virtiofs\" in the vm table of tesk.toml, new "
                       "directories are shared at once)\n");
  EXPECT_EQ(Calls(), "");
}

// The status of the login is the status of the whole ssh command.
TEST_F(RunningVMTest, SSHReturnsTheLoginsStatus) {
  Stub("sshpass", "exit 3");
  cli::Command cmd;
  Outcome o = Capture([&] { return HandleSSH(paths_, cmd, {}); });
  EXPECT_EQ(o.status, 3);
  EXPECT_EQ(o.err, "");
  EXPECT_NE(Calls().find("-p 2222"), std::string::npos) << Calls();
}

// A failure while an interrupt is held back reports the signal in the
// status, as a shell does for a command the signal ended; Failed does not.
TEST(FailedTest, InterruptedStatusIs128PlusTheSignal) {
  Outcome o = Capture([] { return FailedOrInterrupted("boot failed"); });
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "[ERROR] boot failed\n");
  {
    platform::InterruptHold hold;
    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_EQ(hold.Received(), SIGTERM);
  }
  o = Capture([] { return FailedOrInterrupted("boot failed"); });
  EXPECT_EQ(o.status, 128 + SIGTERM);
  EXPECT_EQ(o.err, "[ERROR] boot failed\n");
  EXPECT_EQ(Capture([] { return Failed("x"); }).status, 1);
}

}  // namespace
}  // namespace tesk::cmd
