// The QMP exchange: the greeting and commands, sessions that fail or stay
// silent, the hot-plug's commands, and the run state.
#include "internal/vm/qmp.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/config/config.h"
#include "internal/platform/dirs.h"
#include "internal/platform/files.h"
#include "internal/platform/process.h"
#include "internal/platform/system.h"
#include "internal/vm/hotplug.h"
#include "internal/vm/pause.h"
#include "internal/vm/pci_layout.h"
#include "internal/vm/runstate.h"
#include "internal/vm/virtiofs.h"
#include "tests/unit/fake_clock.h"
#include "tests/unit/support.h"
#include "tests/unit/vm/qmp_stand_in.h"

namespace tesk::vm {
namespace {

using namespace std::chrono_literals;
using test_support::Exchange;
using test_support::kReturn;
using test_support::PacedClock;
using test_support::StandIn;
using ::testing::HasSubstr;

TEST(QMPTest, GreetingCapabilitiesAndACommand) {
  // The answer comes in two pieces with an event before it.
  StandIn qemu({.answers = {{kReturn},
                            {R"({"event": "DEVICE_DELETED", "data": {}})"
                             "\r\n{\"return\": {\"sta",
                             "tus\": \"running\"}}\r\n"}}});
  PacedClock pc;
  auto session = QMPSession::Open(qemu.socket(), pc.clock, 5s);
  ASSERT_TRUE(session) << session.error().Message;
  auto status = session->Execute("query-status");
  ASSERT_TRUE(status) << status.error().Message;
  EXPECT_EQ((*status)["status"], "running");
  session = platform::Fail("closed");  // the session ends
  EXPECT_THAT(qemu.Requests(), ::testing::ElementsAre(R"({"execute":"qmp_capabilities"})",
                                                      R"({"execute":"query-status"})"));
}

// What does not end in a usable session: each fails with its own reason,
// and within the limit on the fake clock.
TEST(QMPTest, SessionsThatFail) {
  struct Case {
    const char* name;
    Exchange script;
    const char* said;
  };
  const Case cases[] = {
      {"refused capabilities",
       {.answers = {{R"({"error": {"class": "CommandNotFound", "desc": "no such command"}})"
                     "\r\n"}}},
       "QEMU refused qmp_capabilities: no such command"},
      {"not QMP", {.greeting = "{\"hello\": 1}\r\n"}, "did not greet as QMP does"},
      {"not JSON", {.greeting = "SSH-2.0-OpenSSH\r\n"}, "not JSON"},
      {"closed after the greeting", {.hangUp = true}, "QEMU's control socket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn qemu(c.script);
    PacedClock pc;
    auto session = QMPSession::Open(qemu.socket(), pc.clock, 2s);
    ASSERT_FALSE(session);
    EXPECT_THAT(session.error().Message, HasSubstr(c.said));
    EXPECT_LT(pc.clock.Elapsed(), 2s);
  }
}

// A socket that accepts and never answers: the session gives up at the
// limit on the clock, without waiting in real time.
TEST(QMPTest, SilentSocketIsBoundedOnTheClock) {
  test::ScratchDir dir("tesk-qmp");
  auto listener = platform::ListenUnixSocket(dir / "qmp.sock");
  ASSERT_TRUE(listener);
  test::FakeClock clock;
  const auto start = std::chrono::steady_clock::now();
  auto session = QMPSession::Open(dir / "qmp.sock", clock, 10s);
  ASSERT_FALSE(session);
  EXPECT_THAT(session.error().Message, HasSubstr("did not answer"));
  EXPECT_GE(clock.Elapsed(), 10s);
  EXPECT_LE(clock.Elapsed(), 10s + kQMPPoll);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // No socket at all: an error at once.
  auto none = QMPSession::Open(dir / "none.sock", clock, 10s);
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().Message, HasSubstr("failed to reach QEMU's control socket"));
}

// A listener that accepts nothing (a stopped QEMU): once its queue of
// connections is full, a session fails at once rather than waiting in
// connect for good; each one ends within its limit on the clock.
TEST(QMPTest, ListenerThatAcceptsNothingNeverBlocks) {
  test::ScratchDir dir("tesk-qmp");
  auto listener = platform::ListenUnixSocket(dir / "qmp.sock");
  ASSERT_TRUE(listener);
  const auto start = std::chrono::steady_clock::now();
  bool refused = false;
  for (int i = 0; i < 6; ++i) {
    test::FakeClock clock;
    auto session = QMPSession::Open(dir / "qmp.sock", clock, 1s);
    ASSERT_FALSE(session);
    refused |= session.error().Message.find("failed to reach") != std::string::npos;
    EXPECT_LE(clock.Elapsed(), 1s + kQMPPoll);
  }
  EXPECT_TRUE(refused) << "the queue never filled";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// The hot-plug's exchange: the character device to the daemon's socket,
// then the device on the port's bus; a refused device takes its character
// device with it, a refused character device ends the exchange.
TEST(QMPTest, PlugShareCommands) {
  const std::string chardev =
      R"({"arguments":{"backend":{"data":{"addr":{"data":{"path":"/r/hp5.sock"},"type":"unix"},)"
      R"("server":false},"type":"socket"},"id":"tesk_hpc5"},"execute":"chardev-add"})";
  const std::string device =
      R"({"arguments":{"bus":"tesk_hp5","chardev":"tesk_hpc5","driver":"vhost-user-fs-pci",)"
      R"("id":"tesk_hpd5","tag":"ws_0badf00d"},"execute":"device_add"})";
  const std::string remove = R"({"arguments":{"id":"tesk_hpc5"},"execute":"chardev-remove"})";
  const std::string caps = R"({"execute":"qmp_capabilities"})";
  const std::string refused =
      R"({"error": {"class": "GenericError", "desc": "Bus 'tesk_hp5' not found"}})"
      "\r\n";
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> answers;
    std::vector<std::string> requests;
    const char* said;  // "" for success
  };
  const Case cases[] = {
      {"added", {{kReturn}, {kReturn}, {kReturn}}, {caps, chardev, device}, ""},
      {"device refused",
       {{kReturn}, {kReturn}, {refused}, {kReturn}},
       {caps, chardev, device, remove},
       "QEMU refused device_add: Bus 'tesk_hp5' not found"},
      {"chardev refused", {{kReturn}, {refused}}, {caps, chardev}, "QEMU refused chardev-add"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn qemu({.answers = c.answers});
    PacedClock pc;
    auto r = PlugShare(qemu.socket(), 5, "ws_0badf00d", "/r/hp5.sock", pc.clock);
    if (*c.said == '\0') {
      EXPECT_TRUE(r) << r.error().Message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().Message, HasSubstr(c.said));
    }
    EXPECT_EQ(qemu.Requests(), c.requests);
  }
}

// query-status as QEMU answers it, and an answer of another form.
TEST(QMPTest, RunStateExchange) {
  struct Case {
    const char* answer;
    RunState want;
    const char* said;  // "" for success
  };
  const Case cases[] = {
      {R"({"return": {"running": true, "singlestep": false, "status": "running"}})",
       {true, "running"},
       ""},
      {R"({"return": {"running": false, "singlestep": false, "status": "io-error"}})",
       {false, "io-error"},
       ""},
      {R"({"return": {"status": "paused"}})",
       {},
       "QEMU gave query-status an answer of unknown form"},
      {R"({"return": {}})", {}, "unknown form"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    StandIn qemu({.answers = {{kReturn}, {std::string(c.answer) + "\r\n"}}});
    PacedClock pc;
    auto st = QueryRunState(qemu.socket(), pc.clock, 5s);
    if (*c.said == '\0') {
      ASSERT_TRUE(st) << st.error().Message;
      EXPECT_EQ(*st, c.want);
    } else {
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().Message, HasSubstr(c.said));
    }
  }
}

// What a run does before its login, by QEMU's run state and the disk's
// file system: a guest paused by a full disk is resumed once there is room
// (and found paused again when the writes still fail); with the file system
// still full, or paused for another reason, the error says what to do and
// QEMU is not told to go on; a running guest is left alone.
TEST(QMPTest, PausedVMResumedOnlyWhenTheCauseHasGone) {
  const std::string caps = R"({"execute":"qmp_capabilities"})";
  const std::string query = R"({"execute":"query-status"})";
  const std::string cont = R"({"execute":"cont"})";
  auto status = [](bool running, const char* word) {
    return fmt::format(R"({{"return": {{"running": {}, "status": "{}"}}}})", running, word) +
           "\r\n";
  };
  struct Case {
    const char* name;
    bool full;
    std::vector<std::vector<std::string>> answers;
    std::vector<std::string> requests;
    std::optional<PauseOutcome> outcome;  // empty: an error
    const char* said;
  };
  const Case cases[] = {
      {"running",
       false,
       {{kReturn}, {status(true, "running")}},
       {caps, query},
       PauseOutcome::kRunning,
       ""},
      {"disk full, room again",
       false,
       {{kReturn}, {status(false, "io-error")}, {kReturn}, {status(true, "running")}},
       {caps, query, cont, query},
       PauseOutcome::kResumed,
       ""},
      {"disk full, still full",
       true,
       {{kReturn}, {status(false, "io-error")}},
       {caps, query},
       std::nullopt,
       "The VM is paused: QEMU stopped the guest when its disk could not grow (io-error), as the "
       "file system of /state is full; free space there, then 'tesk run' or 'tesk ssh' resumes "
       "it"},
      {"disk full, paused again",
       false,
       {{kReturn}, {status(false, "io-error")}, {kReturn}, {status(false, "io-error")}},
       {caps, query, cont, query},
       std::nullopt,
       "QEMU stopped the guest again when its disk could not grow (io-error) right after it was "
       "resumed, though the file system of /state has some room; free more space there"},
      {"paused otherwise",
       false,
       {{kReturn}, {status(false, "paused")}},
       {caps, query},
       std::nullopt,
       "The VM is paused (QEMU's run state paused), so the guest cannot answer; 'tesk stop' and "
       "'tesk start' restart it"},
      {"answer of unknown form",
       false,
       {{kReturn}, {kReturn}},
       {caps, query},
       PauseOutcome::kUnknown,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn qemu({.answers = c.answers});
    PacedClock pc;
    std::vector<std::string> asked;
    auto full = [&](const std::string& dir) {
      asked.push_back(dir);
      return c.full;
    };
    auto r = ResumeIfPausedOn(qemu.socket(), "/state", full, pc.clock);
    if (c.outcome) {
      ASSERT_TRUE(r) << r.error().Message;
      EXPECT_EQ(*r, *c.outcome);
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().Message, HasSubstr(c.said));
    }
    EXPECT_EQ(qemu.Requests(), c.requests);
    // Only a full disk's pause looks at the file system, the disk's own.
    const bool diskError =
        c.answers.size() > 1 && c.answers[1][0].find("io-error") != std::string::npos;
    EXPECT_EQ(asked, diskError ? std::vector<std::string>{"/state"} : std::vector<std::string>{});
    EXPECT_LT(pc.clock.Elapsed(), kRunStateLimit);
  }
}

// A control socket that does not answer, or none at all: the run goes on
// as it would without one, after at most kRunStateLimit on the clock.
TEST(QMPTest, UnansweredRunStateFallsBackWithinItsLimit) {
  test::ScratchDir dir("tesk-qmp");
  auto listener = platform::ListenUnixSocket(dir / "qmp.sock");
  ASSERT_TRUE(listener);
  auto never = [](const std::string&) -> bool {
    ADD_FAILURE() << "the file system was looked at";
    return false;
  };
  for (const std::string& socket : {dir / "qmp.sock", dir / "none.sock"}) {
    SCOPED_TRACE(socket);
    test::FakeClock clock;
    const auto start = std::chrono::steady_clock::now();
    auto r = ResumeIfPausedOn(socket, "/state", never, clock);
    ASSERT_TRUE(r) << r.error().Message;
    EXPECT_EQ(*r, PauseOutcome::kUnknown);
    EXPECT_LE(clock.Elapsed(), kRunStateLimit + kQMPPoll);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

}  // namespace
}  // namespace tesk::vm
