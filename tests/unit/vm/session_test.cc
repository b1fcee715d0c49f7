// The login of ssh and run: what one attempt's end means from ssh's status
// and log, and the retries of a login the guest closed before
// authentication (how a login's end is printed is in the handlers' tests).
// Stand-ins for every program a login could start are first on PATH.
#include "internal/vm/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/config/paths.h"
#include "internal/platform/dirs.h"
#include "internal/platform/files.h"
#include "internal/platform/path.h"
#include "internal/platform/process.h"
#include "tests/unit/fake_clock.h"
#include "tests/unit/support.h"

namespace tesk::vm {
namespace {

using platform::JoinPath;

// One attempt's end, ssh's status and log alone: a retry only for an ssh
// that failed (255) on a connection closed before authentication while
// attempts are left; a guest that did not answer with ssh's line of it left
// out of what is shown; otherwise the status stands, and a failed or ended
// ssh may have lost its VM.
TEST(ClassifyAttemptTest, TellsTheEndOfOneAttemptFromSSHsStatusAndLog) {
  const std::string reset = "kex_exchange_identification: read: Connection reset by peer\n";
  const std::string timedOut = "ssh: connect to host 127.0.0.1 port 2222: Connection timed out";
  const std::string banner = "Connection timed out during banner exchange";
  const std::string refusal =
      "mux_client_request_session: session request failed: Session open refused by peer\n";
  const platform::ProcessResult exit0{.Exited = true, .ExitCode = 0};
  const platform::ProcessResult exit7{.Exited = true, .ExitCode = 7};
  const platform::ProcessResult exit255{.Exited = true, .ExitCode = 255};
  const platform::ProcessResult killed{.Signal = 9};
  struct Case {
    const char* name;
    platform::ProcessResult result;
    std::string log;
    bool mayRetry;
    AttemptEnd end;
    std::string shown;
    std::string noAnswer;
    int status;
    bool lost;
  };
  const Case cases[] = {
      {"success", exit0, "", true, AttemptEnd::kEnded, "", "", 0, false},
      {"the command's status", exit7, "", true, AttemptEnd::kEnded, "", "", 7, false},
      {"reset before authentication", exit255, reset, true, AttemptEnd::kRetry, "", "", 0, false},
      {"reset, no attempt left", exit255, reset, false, AttemptEnd::kEnded, reset, "", 255, true},
      // The remote command's own status 255 with such a log is ssh's all the
      // same: only ssh writes the log.
      {"reset, but the command's status", exit7, reset, true, AttemptEnd::kEnded, reset, "", 7,
       false},
      {"reset after authentication", exit255,
       "Authenticated to localhost ([127.0.0.1]:2222) using \"password\".\n" + reset, true,
       AttemptEnd::kEnded, reset, "", 255, true},
      {"no answer", exit255, timedOut + "\n", true, AttemptEnd::kNoAnswer, "", timedOut, 0, false},
      {"no answer among other lines", exit255, "Permission denied\n" + banner + "\nsaid more\n",
       false, AttemptEnd::kNoAnswer, "Permission denied\nsaid more\n", banner, 0, false},
      {"no answer in the log of a command that failed", exit7, timedOut + "\n", true,
       AttemptEnd::kEnded, timedOut + "\n", "", 7, false},
      {"ssh's own failure", exit255, "Permission denied\n", true, AttemptEnd::kEnded,
       "Permission denied\n", "", 255, true},
      {"the master's refusal is not shown", exit0, refusal, true, AttemptEnd::kEnded, "", "", 0,
       false},
      {"ended by a signal", killed, "", true, AttemptEnd::kEnded, "", "", 255, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AttemptVerdict v = ClassifyAttempt(c.result, c.log, c.mayRetry);
    EXPECT_EQ(v.End, c.end);
    EXPECT_EQ(v.Shown, c.shown);
    EXPECT_EQ(v.NoAnswer, c.noAnswer);
    EXPECT_EQ(v.Status, c.status);
    EXPECT_EQ(v.Lost, c.lost);
  }
}

// A home of its own (the path layout computed from it) and PATH holding only
// the stand-ins.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::MakeDirs(bin_));
    paths_ = config::PathsFromEnvironment();
    ASSERT_TRUE(paths_.EnsureDirs());
    for (const char* program : {"qemu-system-x86_64", "qemu-img", "ssh", "nix", "nc"}) {
      Stub(program, "exit 99");
    }
    Stub("sshpass", "exit 99");
  }

  // A shell script named `program` that appends its arguments to CALLS, then
  // runs `body`.
  void Stub(const std::string& program, const std::string& body) {
    const std::string script =
        "#!/bin/sh\necho \"" + program + " $*\" >>'" + calls_ + "'\n" + body + "\n";
    ASSERT_TRUE(platform::WriteFile(JoinPath(bin_, program), script, 0755));
  }
  std::string Calls() const { return platform::ReadFile(calls_).value_or(""); }

  test::ScratchDir scratch_{"tesk-session"};
  const std::string home_ = scratch_.path();
  const std::string bin_ = JoinPath(home_, "bin");
  const std::string calls_ = JoinPath(home_, "calls");
  test::ScopedEnv unset_{
      {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}};
  test::ScopedEnv homeEnv_ = test::ScopedEnv("HOME", home_);
  test::ScopedEnv pathEnv_ = test::ScopedEnv("PATH", bin_);
  config::Paths paths_;
};

// A login whose program is missing never starts: an error naming it.
TEST_F(SessionTest, LoginWithoutItsProgramIsAnError) {
  ASSERT_TRUE(platform::Remove(JoinPath(bin_, "sshpass")));
  const GuestLogin login("pw");
  const std::string remote = "true";
  const auto end = LoginWithRetries(
      paths_, {.Port = 2222, .Login = login, .Terminal = false, .RemoteCmd = remote});
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().Message, "sshpass was not found on the search path (PATH)");
}

// A login the guest closed before authentication is tried again, six times
// at most, after pauses that double from 200 ms (or vm.login_retry_pause)
// with up to half of each added or taken away; a login that gets through
// ends the retries.
TEST_F(SessionTest, LoginClosedBeforeAuthenticationIsRetriedWithDoublingPauses) {
  using namespace std::chrono_literals;
  const std::string reset = "kex_exchange_identification: read: Connection reset by peer";
  // Attempts before the one that gets through fail as a reset connection
  // does: ssh's line in its log, status 255.
  const std::string attempts = JoinPath(home_, "attempts");
  auto body = [&](int failures) {
    // Shell builtins only: PATH holds nothing but the stand-ins.
    return "n=0; [ -f '" + attempts + "' ] && read -r n <'" + attempts +
           "'\nn=$((n + 1)); echo $n >'" + attempts + "'\n[ $n -gt " + std::to_string(failures) +
           " ] && exit 0\n"
           "while [ $# -gt 0 ]; do if [ \"$1\" = -E ]; then echo '" +
           reset + "' >>\"$2\"; fi; shift; done; exit 255";
  };
  struct Case {
    const char* name;
    int failures;
    int status;
    size_t pauses;
    std::string said;
    std::optional<std::chrono::milliseconds> first;  // unset: the request's default
  };
  const Case cases[] = {
      {"gets through at the third attempt", 2, 0, 2, "", {}},
      {"never gets through", 100, 255, 5, reset + "\n", {}},
      {"never gets through, a first pause of 10 ms", 100, 255, 5, reset + "\n", 10ms},
  };
  const GuestLogin login("pw");
  const std::string remote = "true";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stub("sshpass", body(c.failures));
    (void)platform::Remove(attempts);
    test::FakeClock clock;
    LoginRequest req{.Port = 2222, .Login = login, .Terminal = false, .RemoteCmd = remote};
    if (c.first) req.FirstPause = *c.first;
    const auto end = LoginWithRetries(paths_, req, clock);
    ASSERT_TRUE(end) << end.error().Message;
    EXPECT_EQ(end->Status, c.status);
    EXPECT_EQ(end->Said, c.said);
    EXPECT_EQ(end->Error, "");
    EXPECT_EQ(platform::ReadFile(attempts).value_or(""),
              std::to_string(std::min<int>(c.failures + 1, 6)) + "\n");
    ASSERT_EQ(clock.Sleeps.size(), c.pauses);
    auto base = c.first.value_or(200ms);
    for (size_t i = 0; i < clock.Sleeps.size(); ++i, base *= 2) {
      EXPECT_GE(clock.Sleeps[i], base / 2) << "pause " << i;
      EXPECT_LT(clock.Sleeps[i], base * 3 / 2) << "pause " << i;
    }
  }
}

// Without a VM the login never starts: an error saying why.
TEST_F(SessionTest, NoRunningVMIsAnError) {
  auto port = WaitForRunningPort(paths_);
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().Message, "VM stopped before the login could start");
  EXPECT_EQ(Calls(), "");
}

}  // namespace
}  // namespace tesk::vm
