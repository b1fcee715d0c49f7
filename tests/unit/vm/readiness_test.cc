// The readiness wait: its probes, pauses and limits.
#include "internal/vm/readiness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/unit/fake_clock.h"
#include "tests/unit/support.h"
#include "tests/unit/vm/stub_dir.h"

namespace tesk::vm {
namespace {

using namespace std::chrono_literals;
using test::FakeClock;
using test_support::StubDir;

class WaitForSSHTest : public ::testing::Test {
 protected:
  test::ScopedEnv sshpass_{"SSHPASS", "stale"};
  FakeClock clock_;
  config::Paths paths_;
};

TEST_F(WaitForSSHTest, NoTimeLeftReturnsAtOnce) {
  StubDir stubs;
  stubs.Add("sshpass", "exit 0");
  for (auto [timeout, text] :
       {std::pair{0ms, "0s"}, std::pair{std::chrono::milliseconds(-5s), "-5s"}}) {
    auto r = waitForSSH(paths_, 2222, "pw", Timings{.ReadinessTimeout = timeout, .Time = &clock_});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message, std::string("SSH did not become available within ") + text);
  }
  EXPECT_TRUE(clock_.Sleeps.empty());
  EXPECT_TRUE(stubs.Calls("sshpass").empty());
}

TEST_F(WaitForSSHTest, FirstProbeSucceedsWithoutPause) {
  StubDir stubs;
  stubs.Add("sshpass", "exit 0");
  auto r = waitForSSH(paths_, 2345, "sekrit", Timings{.Time = &clock_});
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_TRUE(clock_.Sleeps.empty());
  auto calls = stubs.Calls("sshpass");
  ASSERT_EQ(calls.size(), 1u);
  // The password from the settings, not the inherited one; not in the args.
  EXPECT_EQ(calls[0].substr(0, calls[0].find('|')), "sekrit");
  EXPECT_EQ(calls[0].find("sekrit", 7), std::string::npos);
  EXPECT_NE(calls[0].find("-p 2345 root@localhost exit 0"), std::string::npos) << calls[0];
}

TEST_F(WaitForSSHTest, RetriesOncePerSecondUntilTheDeadline) {
  StubDir stubs(true);
  // Fails twice, then accepts: probes at 0 s, 1 s and 2 s.
  stubs.Add("sshpass", "[ $(wc -l <\"$0.log\") -ge 3 ]");
  auto r = waitForSSH(paths_, 2222, "pw",
                      Timings{.ReadinessTimeout = 10s, .ProbePause = 1s, .Time = &clock_});
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_EQ(stubs.Calls("sshpass").size(), 3u);
  EXPECT_EQ(clock_.Elapsed(), 2s);

  // Probes at 0 s, 1 s and 2 s; the pause after the last reaches the limit.
  StubDir refusing;
  refusing.Add("sshpass", "exit 5");
  FakeClock clock;
  r = waitForSSH(paths_, 2222, "pw",
                 Timings{.ReadinessTimeout = 2500ms, .ProbePause = 1s, .Time = &clock});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, "SSH did not become available within 2.5s");
  EXPECT_EQ(refusing.Calls("sshpass").size(), 3u);
  EXPECT_EQ(clock.Elapsed(), 3s);
}

// A refused host key ends the key login's wait at the first probe: the key
// was pinned before the launch, so the server is not the VM. Any other
// failure, and the same words from a password login (whose first login
// records the key), is a guest that is not ready yet.
TEST_F(WaitForSSHTest, RefusedHostKeyEndsTheKeyLoginsWait) {
  test::ScratchDir state;
  paths_.StateDir = state.path();
  const std::string refused =
      "echo '@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @' >&2; "
      "echo 'Host key verification failed.' >&2; exit 255";
  const std::string unreachable =
      "echo 'ssh: connect to host localhost port 2345: Connection refused' >&2; exit 255";
  const struct {
    const char* name;
    const char* program;
    GuestLogin login;
    std::string body;
    size_t probes;
  } cases[] = {
      {"key, another host key", "ssh", GuestLogin::Key("/k/id_rsa"), refused, 1},
      {"key, no server", "ssh", GuestLogin::Key("/k/id_rsa"), unreachable, 3},
      {"password, another host key", "sshpass", GuestLogin("pw"), refused, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StubDir stubs;
    stubs.Add(c.program, c.body);
    FakeClock clock;
    auto r = waitForSSH(paths_, 2345, c.login,
                        Timings{.ReadinessTimeout = 2500ms, .ProbePause = 1s, .Time = &clock});
    ASSERT_FALSE(r);
    EXPECT_EQ(stubs.Calls(c.program).size(), c.probes);
    if (c.probes == 1) {
      EXPECT_EQ(clock.Elapsed(), 0s);
      EXPECT_EQ(r.error().Message.rfind("the SSH server on port 2345 did not present this VM's "
                                        "host key (ssh: Host key verification failed); tesk did "
                                        "not log in.",
                                        0),
                0u)
          << r.error().Message;
    } else {
      EXPECT_EQ(r.error().Message, "SSH did not become available within 2.5s");
    }
  }
}

// A probe that cannot start is a failed probe: the wait goes on to its limit.
TEST_F(WaitForSSHTest, MissingSSHPassRunsOutTheTimeout) {
  StubDir empty;
  auto r = waitForSSH(paths_, 2222, "pw", Timings{.ReadinessTimeout = 2s, .Time = &clock_});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, "SSH did not become available within 2s");
  EXPECT_EQ(clock_.Elapsed(), 2s);
}

// The pause and the limit come from the timings: a short limit is checked
// in milliseconds, and the wait of a boot ends as soon as its VM is gone.
TEST_F(WaitForSSHTest, TimingsSetThePauseAndTheLimit) {
  StubDir refusing;
  refusing.Add("sshpass", "exit 5");
  bool timedOut = false;
  auto r = waitForSSH(paths_, 2222, "pw",
                      Timings{.ReadinessTimeout = 300ms, .ProbePause = 50ms, .Time = &clock_}, {},
                      &timedOut);
  ASSERT_FALSE(r);
  EXPECT_TRUE(timedOut);
  EXPECT_EQ(r.error().Message, "SSH did not become available within 300ms");
  EXPECT_EQ(clock_.Elapsed(), 300ms);
  EXPECT_EQ(refusing.Calls("sshpass").size(), 6u);  // at 0, 50, ..., 250 ms

  // No VM is recorded here, so a boot's wait ends after its first probe.
  FakeClock clock;
  r = waitForSSH(paths_, 2222, "pw", Timings{.Time = &clock}, {.FailIfVMEnds = true}, &timedOut);
  ASSERT_FALSE(r);
  EXPECT_FALSE(timedOut);
  EXPECT_EQ(r.error().Message, "the VM process ended before SSH became available");
  EXPECT_TRUE(clock.Sleeps.empty());
}

// Probes follow each other ProbePause apart during the first FastProbeSpan
// of the wait, SlowProbePause apart after it: here at 0, 50, ..., 250 ms,
// then at 300 ms, 1.3 s and 2.3 s, and the pause after the last one ends
// past the limit.
TEST_F(WaitForSSHTest, ProbesCloselyEarlyAndSlowlyLater) {
  StubDir refusing;
  refusing.Add("sshpass", "exit 5");
  auto r = waitForSSH(paths_, 2222, "pw",
                      Timings{.ReadinessTimeout = 2800ms,
                              .ProbePause = 50ms,
                              .FastProbeSpan = 300ms,
                              .SlowProbePause = 1s,
                              .Time = &clock_});
  ASSERT_FALSE(r);
  EXPECT_EQ(refusing.Calls("sshpass").size(), 9u);
  EXPECT_EQ(clock_.Elapsed(), 3300ms);
}

}  // namespace
}  // namespace tesk::vm
