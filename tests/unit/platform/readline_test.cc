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
    std::string input, line, rest;
  } cases[] = {
      {"y\nsecond line\n", "y", "second line\n"},
      {"  Y extra\n", "  Y extra", ""},
      {"\nnext", "", "next"},
      {"no break at end", "no break at end", ""},
      {"", "", ""},
      {"a\r\nb", "a\r", "b"},
  };
  for (const auto& c : cases) {
    Fd fd = PipeWith(c.input);
    EXPECT_EQ(ReadLine(fd.get()), c.line) << c.input;
    EXPECT_EQ(Rest(fd.get()), c.rest) << c.input;
  }
}

TEST(ReadLineTest, ReadErrorEndsTheLine) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Fd r(fds[0]), w(fds[1]);
  // Reading from the write end of a pipe fails with EBADF.
  EXPECT_EQ(ReadLine(w.get()), "");
  EXPECT_EQ(ReadLine(-1), "");
}

}  // namespace
}  // namespace tesk::platform
