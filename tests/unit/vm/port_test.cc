// The SSH port search.
#include "internal/vm/port.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "internal/platform/process.h"
#include "tests/unit/vm/stub_dir.h"

namespace tesk::vm {
namespace {

using test_support::StubDir;

// Listening on p and p + 1 makes the search step over more than one busy port.
TEST(FindAvailablePortTest, SkipsPortsThatAnswer) {
  // Two adjacent listening ports on the loopback address.
  int socks[2] = {-1, -1};
  int base = 0;
  // A base of 0 means no pair yet. Each retry closes the previous sockets and starts with a fresh
  // pair.
  for (int attempt = 0; attempt < 20 && base == 0; ++attempt) {
    for (int& s : socks) {
      if (s >= 0) ::close(s);
      s = ::socket(AF_INET, SOCK_STREAM, 0);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The zeroed port lets the kernel choose one. getsockname then writes the choice into addr,
    // which is reused for the neighbour.
    if (::bind(socks[0], reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) continue;
    ::getsockname(socks[0], reinterpret_cast<sockaddr*>(&addr), &len);
    const int p = ntohs(addr.sin_port);
    addr.sin_port = htons(static_cast<uint16_t>(p + 1));
    // The upper bound keeps p + 1 a valid 16-bit port and leaves room above the pair for the
    // search.
    if (p >= 65000 || ::bind(socks[1], reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      continue;
    if (::listen(socks[0], 4) == 0 && ::listen(socks[1], 4) == 0) base = p;
  }
  ASSERT_NE(base, 0) << "no two adjacent free ports";

  // Only whether nc starts matters here; its exit status is not looked at.
  auto nc = platform::RunCommand({.Program = "nc",
                                  .Args = {"-h"},
                                  .Out = platform::Stream::Null(),
                                  .Err = platform::Stream::Null()});
  if (!nc) {
    ::close(socks[0]);
    ::close(socks[1]);
    GTEST_SKIP() << "nc is not installed";
  }
  auto port = findAvailablePort(base);
  ASSERT_TRUE(port) << port.error().Message;
  // Not an exact match, since another process may be listening on base + 2.
  EXPECT_GE(*port, base + 2);

  {
    // Without nc every probe fails to run, so the base port counts as free.
    StubDir empty;
    auto p = findAvailablePort(base);
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, base);
  }
  ::close(socks[0]);
  ::close(socks[1]);
}

TEST(FindAvailablePortTest, ProbesInRisingOrderAndGivesUpAfter100) {
  StubDir stubs;
  // Ports below 2230 answer; the stand-in exits 0 for them.
  stubs.Add("nc", "[ \"$3\" -lt 2230 ]");
  auto port = findAvailablePort(2222);
  ASSERT_TRUE(port);
  EXPECT_EQ(*port, 2230);
  auto calls = stubs.Calls("nc");
  // Eight ports answer, 2222 to 2229, and the ninth probe finds 2230 free.
  ASSERT_EQ(calls.size(), 9u);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(calls[i], "|-z localhost " + std::to_string(2222 + i));

  StubDir taken;
  taken.Add("nc", "exit 0");
  auto none = findAvailablePort(2222);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message, "could not find available port after 100 attempts");
  auto all = taken.Calls("nc");
  ASSERT_EQ(all.size(), 100u);
  // The first probe counts as an attempt, so the hundredth is 2222 + 99 = 2321.
  EXPECT_EQ(all.back(), "|-z localhost 2321");
}

}  // namespace
}  // namespace tesk::vm
