// The QMP exchange against a stand-in socket that answers as QEMU does, and
// the hot-plug's commands on it.
#include "internal/vm/qmp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/system.h"
#include "internal/vm/hotplug.h"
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
    auto r = plugShare(qemu.socket(), 5, "ws_0badf00d", "/r/hp5.sock", pc.clock);
    if (*c.said == '\0') {
      EXPECT_TRUE(r) << r.error().Message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().Message, HasSubstr(c.said));
    }
    EXPECT_EQ(qemu.Requests(), c.requests);
  }
}

}  // namespace
}  // namespace tesk::vm
