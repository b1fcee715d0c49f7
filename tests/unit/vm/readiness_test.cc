// The readiness wait: its probes, pauses and limits.
#include "internal/vm/readiness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/platform/strings.h"
#include "tests/unit/support.h"
#include "tests/unit/vm/stub_dir.h"

namespace tesk::vm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::StubDir;

double SecondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

class WaitForSSHTest : public ::testing::Test {
 protected:
  test::ScopedEnv sshpass_{"SSHPASS", "stale"};
};

TEST_F(WaitForSSHTest, NoTimeLeftReturnsAtOnce) {
  StubDir stubs;
  stubs.Add("sshpass", "exit 0");
  for (auto [timeout, text] :
       {std::pair{0ms, "0s"}, std::pair{std::chrono::milliseconds(-5s), "-5s"}}) {
    auto t0 = Clock::now();
    auto r = waitForSSH(2222, "pw", Timings{.ReadinessTimeout = timeout});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, std::string("SSH did not become available within ") + text);
    EXPECT_LT(SecondsSince(t0), 0.5);
  }
  EXPECT_TRUE(stubs.Calls("sshpass").empty());
}

TEST_F(WaitForSSHTest, FirstProbeSucceedsWithoutPause) {
  StubDir stubs;
  stubs.Add("sshpass", "exit 0");
  auto t0 = Clock::now();
  auto r = waitForSSH(2345, "sekrit", Timings{});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_LT(SecondsSince(t0), 0.9);
  auto calls = stubs.Calls("sshpass");
  ASSERT_EQ(calls.size(), 1u);
  // The password from the settings, not the inherited one; not in the args.
  EXPECT_EQ(calls[0].substr(0, calls[0].find('|')), "sekrit");
  EXPECT_EQ(calls[0].find("sekrit", 7), std::string::npos);
  EXPECT_NE(calls[0].find("-p 2345 root@localhost exit 0"), std::string::npos) << calls[0];
}

TEST_F(WaitForSSHTest, RetriesOncePerSecondUntilTheDeadline) {
  StubDir stubs(true);
  // Fails twice, then accepts.
  stubs.Add("sshpass", "[ $(wc -l <\"$0.log\") -ge 3 ]");
  auto t0 = Clock::now();
  auto r = waitForSSH(2222, "pw", Timings{.ReadinessTimeout = 10s, .ProbePause = 1s});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(stubs.Calls("sshpass").size(), 3u);
  EXPECT_GE(SecondsSince(t0), 1.9);
  EXPECT_LT(SecondsSince(t0), 4.0);

  StubDir refusing;
  refusing.Add("sshpass", "exit 5");
  t0 = Clock::now();
  r = waitForSSH(2222, "pw", Timings{.ReadinessTimeout = 2500ms, .ProbePause = 1s});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "SSH did not become available within 2.5s");
  EXPECT_GE(SecondsSince(t0), 2.5);
  EXPECT_LT(SecondsSince(t0), 4.5);
  EXPECT_EQ(refusing.Calls("sshpass").size(), 3u);
}

TEST_F(WaitForSSHTest, MissingSSHPassRunsOutTheTimeout) {
  StubDir empty;
  auto t0 = Clock::now();
  auto r = waitForSSH(2222, "pw", Timings{.ReadinessTimeout = 2s});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "SSH did not become available within 2s");
  EXPECT_GE(SecondsSince(t0), 2.0);
  EXPECT_LT(SecondsSince(t0), 4.0);
}

// The pause and the limit come from the timings: a short limit is checked
// in milliseconds, and the wait of a boot ends as soon as its VM is gone.
TEST_F(WaitForSSHTest, TimingsSetThePauseAndTheLimit) {
  StubDir refusing;
  refusing.Add("sshpass", "exit 5");
  auto t0 = Clock::now();
  bool timedOut = false;
  auto r =
      waitForSSH(2222, "pw", Timings{.ReadinessTimeout = 300ms, .ProbePause = 50ms}, {}, &timedOut);
  ASSERT_FALSE(r);
  EXPECT_TRUE(timedOut);
  EXPECT_EQ(r.error().message, "SSH did not become available within 300ms");
  EXPECT_GE(SecondsSince(t0), 0.3);
  EXPECT_LT(SecondsSince(t0), 1.5);
  EXPECT_GE(refusing.Calls("sshpass").size(), 3u);

  // No VM is recorded here, so a boot's wait ends after its first probe.
  t0 = Clock::now();
  r = waitForSSH(2222, "pw", Timings{}, {.failIfVMEnds = true}, &timedOut);
  ASSERT_FALSE(r);
  EXPECT_FALSE(timedOut);
  EXPECT_EQ(r.error().message, "the VM process ended before SSH became available");
  EXPECT_LT(SecondsSince(t0), 0.9);
}

// Probes follow each other ProbePause apart during the first FastProbeSpan
// of the wait, SlowProbePause apart after it.
TEST_F(WaitForSSHTest, ProbesCloselyEarlyAndSlowlyLater) {
  StubDir stubs(true);
  stubs.Add("sshpass", "date +%s%N >>\"$0.times\"; exit 5");
  auto r = waitForSSH(2222, "pw",
                      Timings{.ReadinessTimeout = 2800ms,
                              .ProbePause = 50ms,
                              .FastProbeSpan = 300ms,
                              .SlowProbePause = 1s});
  ASSERT_FALSE(r);
  auto text = platform::ReadFile(stubs.path() + "/sshpass.times");
  ASSERT_TRUE(text);
  std::vector<double> at;  // seconds since the first probe
  for (size_t start = 0, nl; (nl = text->find('\n', start)) != std::string::npos; start = nl + 1) {
    at.push_back(std::stod(text->substr(start, nl - start)) / 1e9);
  }
  ASSERT_GE(at.size(), 4u);
  int fast = 0, slow = 0;
  for (size_t i = 1; i < at.size(); ++i) {
    const double began = at[i - 1] - at[0], gap = at[i] - at[i - 1];
    if (began < 0.2) {
      // Begun well inside the span: a short pause.
      EXPECT_LT(gap, 0.9) << "probe " << i;
      ++fast;
    } else if (began > 0.5) {
      // Begun well after it: the whole slow pause.
      EXPECT_GE(gap, 1.0) << "probe " << i;
      ++slow;
    }
  }
  EXPECT_GE(fast, 2);
  EXPECT_GE(slow, 1);
}

}  // namespace
}  // namespace tesk::vm
