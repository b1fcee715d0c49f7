// The QMP exchange against a stand-in socket that answers as QEMU does, and
// the hot-plug's commands on it.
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

namespace tesk::vm {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr const char* kGreeting =
    R"({"QMP": {"version": {"qemu": {"micro": 0, "minor": 2, "major": 7}}, "capabilities": ["oob"]}})"
    "\r\n";
constexpr const char* kReturn = "{\"return\": {}}\r\n";

// One connection's script: the greeting, then for each request read (one
// line) the chunks written back. Every request is kept.
struct Exchange {
  std::string greeting = kGreeting;
  std::vector<std::vector<std::string>> answers;
  bool hangUp = false;  // closes the connection once the script is done
};

class StandIn {
 public:
  explicit StandIn(Exchange script) : script_(std::move(script)) {
    auto fd = platform::ListenUnixSocket(socket_);
    EXPECT_TRUE(fd) << fd.error().Message;
    listener_ = std::move(*fd);
    thread_ = std::thread([this] { serve(); });
  }
  ~StandIn() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  const std::string& socket() const { return socket_; }
  // The requests, once the client has gone.
  std::vector<std::string> Requests() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    return requests_;
  }

 private:
  void serve() {
    const int conn = ::accept(listener_.get(), nullptr, nullptr);
    if (conn < 0) return;
    auto send = [conn](const std::string& s) {
      if (!s.empty()) (void)!::write(conn, s.data(), s.size());
    };
    send(script_.greeting);
    std::string buf;
    for (const auto& chunks : script_.answers) {
      size_t nl;
      while ((nl = buf.find('\n')) == std::string::npos) {
        char c[4096];
        ssize_t n = ::read(conn, c, sizeof c);
        if (n <= 0) {
          ::close(conn);
          return;
        }
        buf.append(c, static_cast<size_t>(n));
      }
      requests_.push_back(buf.substr(0, nl));
      buf.erase(0, nl + 1);
      for (const std::string& chunk : chunks) {
        send(chunk);
        std::this_thread::sleep_for(1ms);
      }
    }
    // Whatever comes after the script is read and left unanswered.
    char c[4096];
    if (script_.hangUp) ::shutdown(conn, SHUT_RDWR);
    while (::read(conn, c, sizeof c) > 0) {
    }
    ::close(conn);
  }

  test::ScratchDir dir_{"tesk-qmp"};
  std::string socket_ = dir_ / "qmp.sock";
  Exchange script_;
  platform::Fd listener_;
  std::thread thread_;
  std::vector<std::string> requests_;
};

// A fake clock on which each poll also gives the stand-in's thread a
// moment of real time to answer.
struct PacedClock {
  test::FakeClock clock;
  PacedClock() {
    clock.OnSleep = [] { std::this_thread::sleep_for(200us); };
  }
};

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

// AddWorkspaceShare on a stand-in VM (a process whose command line names
// the PID file, virtiofs and the control socket, as QEMU's does), with a
// stand-in virtiofsd and QMP socket. As root only: a normal user's daemons
// need the system's subordinate ids.
class AddShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (platform::EffectiveUID() != 0) GTEST_SKIP() << "needs root (no user namespace)";
    ASSERT_EQ(::chmod(runtime_.c_str(), 0700), 0);
    paths_ = test::PathsUnder(home_);
    ASSERT_TRUE(paths_.EnsureDirs());
    ASSERT_TRUE(platform::MakeDirs(dir_));
    ASSERT_TRUE(platform::WriteFile(stub_, "#!/bin/sh\nwhile :; do sleep 1; done\n", 0755));
    cfg_.VM.Virtiofsd = stub_;
  }
  void TearDown() override {
    if (vm_ > 0) ::kill(vm_, SIGKILL);
    EndDaemons(paths_);
  }
  // The stand-in VM, its control socket at `qmp`.
  void StartVM(const std::string& qmp) {
    paths_.QMPControlSocket = qmp;
    auto pid = platform::SpawnDetached(
        {.Program = "sh",
         .Args = {"-c", "while :; do sleep 1; done", "fake-qemu", "-pidfile", paths_.PIDFile,
                  "-fw_cfg", "name=opt/tesk/share,string=virtiofs", "-qmp",
                  "unix:" + qmp + ",server=on,wait=off"},
         .In = platform::Stream::Null(),
         .Out = platform::Stream::Null(),
         .Err = platform::Stream::Null()});
    ASSERT_TRUE(pid);
    vm_ = *pid;
    ASSERT_TRUE(platform::WriteFile(paths_.PIDFile, std::to_string(vm_)));
    for (int i = 0; i < 500 && !RunningVMTakesShares(paths_); ++i) usleep(10000);
    ASSERT_TRUE(RunningVMTakesShares(paths_));
    ASSERT_TRUE(RecordShares(paths_, {}));
  }
  std::string DaemonRecord() const { return platform::ReadFile(paths_.VirtiofsdFile).value_or(""); }
  // The stand-in daemons still running.
  // The count of daemons, looked at until it is `want` (up to 2 s): a
  // daemon's command line reads empty while it executes its program.
  int Daemons(int want) {
    int n = countDaemons();
    for (int i = 0; i < 100 && n != want; ++i) {
      ::usleep(20000);
      n = countDaemons();
    }
    return n;
  }
  int countDaemons() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = std::stoi(name);
      auto args = platform::ProcessCmdline(pid);
      if (args && args->size() > 1 && (*args)[1] == stub_ && platform::ProcessRunning(pid)) ++n;
    }
    return n;
  }

  test::ScratchDir scratch_{"tesk-add"};
  std::string home_ = scratch_ / "home";
  std::string runtime_ = scratch_.path();
  test::ScopedEnv runtimeEnv_{"XDG_RUNTIME_DIR", runtime_};
  std::string dir_ = scratch_ / "project";
  std::string stub_ = scratch_ / "virtiofsd";
  config::Paths paths_;
  config::Config cfg_;
  pid_t vm_ = -1;
  workspace::Workspace ws_{.HostPath = dir_,
                           .Hash = "0badf00d",
                           .MountTag = "ws_0badf00d",
                           .GuestPath = "/workspace/0badf00d"};
};

// Added: the device on the first free port, the records with the
// directory's identity, the daemon running; asked again, nothing more.
TEST_F(AddShareTest, AddedAndRecorded) {
  StandIn qemu({.answers = {{kReturn}, {kReturn}, {kReturn}}});
  StartVM(qemu.socket());
  ASSERT_TRUE(platform::WriteFile(paths_.HotplugFile, "0 ws_other\n"));
  PacedClock pc;
  auto r = AddWorkspaceShare(paths_, cfg_, ws_, pc.clock);
  ASSERT_TRUE(r) << r.error().Message;
  auto requests = qemu.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_THAT(requests[2], HasSubstr(R"("bus":"tesk_hp1")"));
  EXPECT_EQ(platform::ReadFile(paths_.HotplugFile).value_or(""), "0 ws_other\n1 ws_0badf00d\n");
  EXPECT_EQ(CheckWorkspaceShare(paths_, ws_)->State, ShareState::kShared);
  EXPECT_THAT(DaemonRecord(), HasSubstr(" ws_0badf00d\n"));
  EXPECT_TRUE(GoneDaemons(paths_).empty());
  EXPECT_EQ(Daemons(1), 1);
  // The daemon's socket is gone once QEMU holds its connection.
  EXPECT_FALSE(platform::Exists(runtime_ + "/tesk/" + paths_.StateTag() + "-hp1.sock"));

  const std::string record = DaemonRecord();
  ASSERT_TRUE(AddWorkspaceShare(paths_, cfg_, ws_, pc.clock));
  EXPECT_EQ(DaemonRecord(), record);
  EXPECT_EQ(Daemons(1), 1);
}

// QEMU refuses the device: the daemon ends, the records stay as they were,
// and QEMU was asked to drop the character device.
TEST_F(AddShareTest, RefusedDeviceLeavesNothing) {
  StandIn qemu({.answers = {{kReturn},
                            {kReturn},
                            {R"({"error": {"class": "GenericError", "desc": "no slot"}})"
                             "\r\n"},
                            {kReturn}}});
  StartVM(qemu.socket());
  PacedClock pc;
  auto r = AddWorkspaceShare(paths_, cfg_, ws_, pc.clock);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message, HasSubstr("failed to share directory " + dir_));
  EXPECT_THAT(r.error().Message, HasSubstr("no slot"));
  auto requests = qemu.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_THAT(requests[3], HasSubstr("chardev-remove"));
  EXPECT_EQ(DaemonRecord(), "");
  EXPECT_FALSE(platform::Exists(paths_.HotplugFile));
  EXPECT_EQ(CheckWorkspaceShare(paths_, ws_)->State, ShareState::kNotShared);
  EXPECT_FALSE(platform::Exists(runtime_ + "/tesk/" + paths_.StateTag() + "-hp0.sock"));
  EXPECT_EQ(Daemons(0), 0);
}

// Every port taken: the reason and the way out, and no daemon started.
TEST_F(AddShareTest, NoPortLeft) {
  StandIn qemu({});
  StartVM(qemu.socket());
  std::string full;
  for (int port = 0; port < kHotplugPorts; ++port) full += fmt::format("{} ws_{}\n", port, port);
  ASSERT_TRUE(platform::WriteFile(paths_.HotplugFile, full));
  PacedClock pc;
  auto r = AddWorkspaceShare(paths_, cfg_, ws_, pc.clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message,
            "Directory " + dir_ +
                " cannot be shared with the running VM: all 32 of its ports for directories added "
                "while it runs are taken; run 'tesk stop' then 'tesk start' to share it (a boot "
                "shares every registered directory)");
  EXPECT_EQ(DaemonRecord(), "");
  EXPECT_EQ(Daemons(0), 0);
}

}  // namespace
}  // namespace tesk::vm
