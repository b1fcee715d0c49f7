#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "internal/platform/fd.h"
#include "internal/platform/system.h"

namespace tesk::platform {
namespace {

// A pipe whose write end is closed after `data`, so reads end in EOF.
Fd PipeWith(const std::string& data) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  Fd w(fds[1]);
  EXPECT_EQ(::write(w.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
  return Fd(fds[0]);
}

std::string Rest(int fd) {
  std::string rest;
  char buf[64];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) rest.append(buf, static_cast<size_t>(n));
  return rest;
}

TEST(ReadLineTest, StopsAtTheLineBreakAndLeavesTheRest) {
  struct Case {
    std::string input;
    size_t limit;
    std::string line, rest;
  } cases[] = {
      {"y\nsecond line\n", 4096, "y", "second line\n"},
      {"  Y extra\n", 4096, "  Y extra", ""},
      {"\nnext", 4096, "", "next"},
      {"no break at end", 4096, "no break at end", ""},
      {"", 4096, "", ""},
      {"a\r\nb", 4096, "a\r", "b"},
      // The limit ends the line; what is past it stays unread.
      {"abcdef\nnext", 3, "abc", "def\nnext"},
      {"abc\nnext", 3, "abc", "\nnext"},
      {"ab\nnext", 3, "ab", "next"},
      {"x\n", 0, "", "x\n"},
  };
  for (const auto& c : cases) {
    Fd fd = PipeWith(c.input);
    EXPECT_EQ(ReadLine(fd.get(), c.limit), c.line) << c.input;
    EXPECT_EQ(Rest(fd.get()), c.rest) << c.input;
  }
}

TEST(ReadLineTest, EndlessInputEndsAtTheLimit) {
  Fd zero(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(zero.valid());
  EXPECT_EQ(ReadLine(zero.get(), 4096), std::string(4096, '\0'));
}

TEST(ReadLineTest, ReadErrorEndsTheLine) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Fd r(fds[0]), w(fds[1]);
  // Reading from the write end of a pipe fails with EBADF.
  EXPECT_EQ(ReadLine(w.get(), 4096), "");
  EXPECT_EQ(ReadLine(-1, 4096), "");
}

}  // namespace
}  // namespace tesk::platform
