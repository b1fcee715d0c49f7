// The proxy's settings file and whole connections served over a socket pair
// against an origin server on the loopback address.
#include "internal/egress/proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/ioctl.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/clock.h"
#include "internal/platform/dirs.h"
#include "internal/platform/file_lock.h"
#include "internal/platform/files.h"
#include "internal/platform/net.h"
#include "tests/unit/support.h"

namespace tesk::egress {
namespace {

TEST(ProxyConfig, RoundTrip) {
  const std::string text =
      FormatProxyConfig({"example.com", "*.a.test:8080"},
                        {"a.test:80:127.0.0.1", "b.test:443:[::1]"}, "/s/egress.log");
  EXPECT_EQ(text,
            "allow example.com\nallow *.a.test:8080\nresolve a.test:80:127.0.0.1\n"
            "resolve b.test:443:[::1]\nlog /s/egress.log\n");
  auto cfg = ParseProxyConfig(text);
  ASSERT_TRUE(cfg) << cfg.error().Message;
  EXPECT_EQ(cfg->Allow.Rules.size(), 2u);
  ASSERT_EQ(cfg->Resolve.size(), 2u);
  EXPECT_EQ(cfg->Resolve[0].Address, "127.0.0.1");
  EXPECT_EQ(cfg->Resolve[1].Address, "::1");
  EXPECT_EQ(cfg->Log, "/s/egress.log");
  EXPECT_FALSE(ParseProxyConfig("allow *\n"));
  EXPECT_FALSE(ParseProxyConfig("other x\n"));
  for (const char* bad :
       {"a.test:80", "a.test:80:not-an-address", "a.test:0:127.0.0.1", "127.1:80:127.0.0.1"}) {
    EXPECT_FALSE(ParseOverride(bad)) << bad;
  }
}

TEST(ProxyConfig, RefusalAndLogLine) {
  // The length is 3 because the body is the reason plus a newline: "no\n".
  EXPECT_EQ(RefusalResponse(403, "no"),
            "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n"
            "Connection: close\r\nX-Tesk-Egress: no\r\n\r\nno\n");
  // An empty reason must leave no blank before the newline. "-" and 0 fill the host and port
  // columns when no target is known, so the columns stay in place.
  EXPECT_EQ(LogLine("T", "a.test", 443, true, 10, 20, ""), "T a.test 443 allowed up=10 down=20\n");
  EXPECT_EQ(LogLine("T", "-", 0, false, 0, 0, "why"), "T - 0 denied up=0 down=0 why\n");
}

// An origin server on 127.0.0.1 that answers one connection: it reads the
// request head and replies with a fixed text, then closes.
class Origin {
 public:
  Origin() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port lets the kernel pick a free one, which getsockname then reports, so tests
    // running side by side do not collide.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 1);
    // The socket is already listening, so a client may connect as soon as the constructor returns,
    // even before accept runs. The thread holds `this`, so the object must stay where it is.
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      // The head may arrive in pieces, so reading goes on until the empty line, or until the peer
      // closes or fails.
      while (received_.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        received_.append(buf, static_cast<size_t>(n));
      }
      // 19 bytes of head and 11 of body: the down=30 that the tunnel test expects in the log.
      const std::string reply = "HTTP/1.0 200 OK\r\n\r\nfrom origin";
      (void)!::write(c, reply.data(), reply.size());
      ::close(c);
    });
  }
  ~Origin() {
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown before this wakes an accept that no client ever reached. The descriptor is
    // closed only after the join, so the thread never uses a closed one.
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  // What the origin received; read after the connection has ended.
  std::string Received() {
    // The join makes received_ readable without a lock. It blocks until a connection has been
    // served, and joinable() keeps the destructor from joining a second time.
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::string received_;
};

// Sends `request` as the guest would, lets Serve answer, returns the answer.
std::string Exchange(const ProxyConfig& cfg, const std::string& request) {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // Nothing reads yet, so the request must fit in the socket's buffer, or this write would block
  // for good. The half-close after it gives the proxy an end of input.
  EXPECT_TRUE(platform::WriteAllFd(sv[0], request));
  ::shutdown(sv[0], SHUT_WR);
  // Serve runs to its end before the answer is read, so the answer too must fit in the buffer.
  Serve(cfg, sv[1], sv[1]);
  ::close(sv[1]);
  std::string answer;
  for (;;) {
    auto got = platform::ReadSome(sv[0], 4096, std::chrono::seconds(5));
    // An error or timeout ends the loop like a normal end of stream; the caller then sees a short
    // answer and its comparison fails.
    if (!got || got->empty()) break;
    answer += *got;
  }
  ::close(sv[0]);
  return answer;
}

class ProxyServe : public ::testing::Test {
 protected:
  ProxyConfig Config(const std::string& extra) {
    // The log line is appended directly, so `extra` must end with a newline.
    auto cfg = ParseProxyConfig(extra + "log " + log_ + "\n");
    EXPECT_TRUE(cfg) << cfg.error().Message;
    return *cfg;
  }
  std::string Log() {
    auto t = platform::ReadFile(log_);
    // A log that cannot be read counts as empty.
    return t ? *t : "";
  }
  // Must be declared before log_, whose initialiser calls scratch_.path().
  test::ScratchDir scratch_{"tesk-egress"};
  std::string log_ = scratch_.path() + "/egress.log";
};

TEST_F(ProxyServe, PlainHTTPThroughAnOverride) {
  Origin origin;
  const std::string port = std::to_string(origin.port());
  // The override supplies the address, so site.test needs no DNS. The request spells it SITE.test,
  // which must still meet both lines.
  ProxyConfig cfg =
      Config("allow site.test:" + port + "\nresolve site.test:" + port + ":127.0.0.1\n");
  std::string answer = Exchange(
      cfg, "GET http://SITE.test:" + port + "/x HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n");
  EXPECT_EQ(answer, "HTTP/1.0 200 OK\r\n\r\nfrom origin");
  const std::string head =
      "GET /x HTTP/1.1\r\nHost: site.test:" + port + "\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(origin.Received(), head);
  std::string log = Log();
  // up counts the rewritten head sent to the origin, not the longer request the client wrote.
  EXPECT_NE(log.find(" site.test " + port + " allowed up=" + std::to_string(head.size()) +
                     " down=" + std::to_string(answer.size()) + "\n"),
            std::string::npos)
      << log;
}

TEST_F(ProxyServe, ConnectTunnelToAnAddress) {
  Origin origin;
  const std::string port = std::to_string(origin.port());
  ProxyConfig cfg = Config("allow 127.0.0.1:" + port + "\n");
  // The inner GET is sent together with the CONNECT head, so bytes already read past the head must
  // still reach the tunnel.
  std::string answer =
      Exchange(cfg, "CONNECT 127.0.0.1:" + port + " HTTP/1.1\r\n\r\nGET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(answer,
            "HTTP/1.1 200 Connection established\r\n\r\nHTTP/1.0 200 OK\r\n\r\nfrom origin");
  EXPECT_EQ(origin.Received(), "GET / HTTP/1.0\r\n\r\n");
  // 18 is the length of the inner GET alone, and 30 leaves out the proxy's own "200 Connection
  // established" head.
  EXPECT_NE(Log().find(" 127.0.0.1 " + port + " allowed up=18 down=30\n"), std::string::npos)
      << Log();
}

TEST_F(ProxyServe, RefusalsAreAnsweredAndLogged) {
  ProxyConfig cfg = Config("allow example.com\n");
  // The host is on the list, but an entry without a port does not admit 22.
  std::string answer = Exchange(cfg, "CONNECT example.com:22 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 403 Forbidden");
  EXPECT_NE(answer.find("\r\n\r\ntesk egress: example.com:22 is not on the allow list\n"),
            std::string::npos);
  answer = Exchange(cfg, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 400 Bad Request");
  answer = Exchange(cfg, "GET http://exa");  // ends before the head does
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 400 Bad Request");
  // A connection closed without a word is no request and no log line.
  EXPECT_EQ(Exchange(cfg, ""), "");
  const std::string log = Log();
  EXPECT_NE(
      log.find(" example.com 22 denied up=0 down=0 example.com:22 is not on the allow list\n"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find(" - 0 denied up=0 down=0 not a proxy request"), std::string::npos) << log;
  EXPECT_NE(log.find(" - 0 denied up=0 down=0 incomplete request head\n"), std::string::npos)
      << log;
  // Four exchanges, three lines: the silent one adds none.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
}

TEST_F(ProxyServe, UnusableSettingsAnswer502) {
  const std::string path = scratch_.path() + "/egress.conf";
  ASSERT_TRUE(platform::WriteFile(path, "allow *\n"));
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // No request was written, so the 502 must come from the refused "allow *" alone, without waiting
  // for the client.
  RunProxy(path, sv[1], sv[1]);
  ::close(sv[1]);
  auto got = platform::ReadSome(sv[0], 4096, std::chrono::seconds(5));
  ::close(sv[0]);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->substr(0, got->find("\r\n")), "HTTP/1.1 502 Bad Gateway");
}

// A clock on which every look at the time finds it `step` later: a guest
// that sends its head a byte at a time, each `step` apart.
class SlowGuestClock final : public platform::Clock {
 public:
  explicit SlowGuestClock(std::chrono::milliseconds step) : step_(step) {}
  TimePoint Now() override { return now_ += step_; }
  void Sleep(std::chrono::milliseconds d) override { now_ += d; }

 private:
  std::chrono::milliseconds step_;
  TimePoint now_{};
};

// The head's time limit is for the whole head, not for each read: one byte
// every 12 s is cut off once 30 s have passed since the connection began.
TEST_F(ProxyServe, HeadTimeLimitIsForTheWholeHead) {
  ProxyConfig cfg = Config("allow a.test\n");
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::atomic<bool> answered = false;
  // Each byte once the proxy has read the one before.
  std::thread guest([&] {
    const std::string head = "GET http://a.test/ HTTP/1.1\r\nX-Slow: " + std::string(200, 'x');
    for (char c : head) {
      int queued = 1;
      while (!answered && ::ioctl(sv[1], FIONREAD, &queued) == 0 && queued > 0) {
        std::this_thread::yield();
      }
      if (answered || !platform::WriteAllFd(sv[0], std::string(1, c))) return;
    }
    ::shutdown(sv[0], SHUT_WR);
  });
  SlowGuestClock clock(std::chrono::seconds(12));
  Serve(cfg, sv[1], sv[1], clock);
  answered = true;
  guest.join();
  ::close(sv[1]);
  auto got = platform::ReadSome(sv[0], 4096, std::chrono::seconds(5));
  ::close(sv[0]);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->substr(0, got->find("\r\n")), "HTTP/1.1 408 Request Timeout");
  EXPECT_NE(Log().find(" - 0 denied up=0 down=0 no complete request head within 30 s\n"),
            std::string::npos)
      << Log();
}

// With every slot held by connections past their heads, a new connection is
// answered 503 at once and logged; a slot whose holder has died is free.
TEST_F(ProxyServe, ConnectionsPastTheLimitAreRefused) {
  const std::string slots = scratch_.path() + "/slots";
  ProxyConfig cfg = Config("allow example.com\nslots " + slots + "\n");
  ASSERT_TRUE(platform::MakeDirs(slots, 0700));
  std::vector<platform::FileLock> held;
  for (size_t k = 0; k < kMaxConnections; ++k) {
    auto lock = platform::FileLock::Acquire(slots + "/" + std::to_string(k));
    ASSERT_TRUE(lock);
    held.push_back(std::move(*lock));
  }
  std::string answer = Exchange(cfg, "CONNECT example.com:443 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 503 Service Unavailable");
  EXPECT_NE(answer.find("tesk egress: too many connections at once (at most 32)\n"),
            std::string::npos)
      << answer;
  EXPECT_NE(Log().find(" - 0 denied up=0 down=0 too many connections at once (at most 32)\n"),
            std::string::npos)
      << Log();

  // Slot 7 held by a process that then dies: its lock goes with it.
  held.erase(held.begin() + 7);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = platform::FileLock::Acquire(slots + "/7");
    ::_exit(lock ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  answer = Exchange(cfg, "CONNECT example.com:22 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 403 Forbidden") << answer;
}

// The log is kept to its limit: past it, the file becomes ".1" and a new one
// begins, so the two hold the latest lines and never much more than twice
// the limit.
TEST_F(ProxyServe, LogIsRotatedAtItsLimit) {
  const std::string line(40, 'x');
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(platform::AppendFileBounded(log_, line + std::to_string(i) + "\n", 100));
  }
  // 42 bytes a line: two fit in 100, a third rotates.
  EXPECT_EQ(Log(), line + "8\n" + line + "9\n");
  auto older = platform::ReadFile(log_ + ".1");
  ASSERT_TRUE(older);
  EXPECT_EQ(*older, line + "6\n" + line + "7\n");
}

// A relay on which neither side sends anything for the idle limit ends both
// directions; traffic before it passes.
TEST(Relay, EndsAfterTheIdleLimit) {
  int client[2], upstream[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, client), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, upstream), 0);
  ASSERT_TRUE(platform::WriteAllFd(client[0], "up"));
  ASSERT_TRUE(platform::WriteAllFd(upstream[0], "down!"));
  platform::RelayCount r =
      platform::Relay(client[1], client[1], upstream[1], std::chrono::milliseconds(50));
  EXPECT_TRUE(r.Idle);
  EXPECT_EQ(r.Up, 2u);
  EXPECT_EQ(r.Down, 5u);
  // Both ends see the end of the stream after what was relayed.
  auto atClient = platform::ReadSome(client[0], 64, std::chrono::seconds(5));
  ASSERT_TRUE(atClient);
  EXPECT_EQ(*atClient, "down!");
  atClient = platform::ReadSome(client[0], 64, std::chrono::seconds(5));
  ASSERT_TRUE(atClient);
  EXPECT_EQ(*atClient, "");
  auto atUpstream = platform::ReadSome(upstream[0], 64, std::chrono::seconds(5));
  ASSERT_TRUE(atUpstream);
  EXPECT_EQ(*atUpstream, "up");
  for (int fd : {client[0], client[1], upstream[0], upstream[1]}) ::close(fd);
}

}  // namespace
}  // namespace tesk::egress
