// The guest shell line of run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/tesk/handlers.h"

namespace tesk::cmd {
namespace {

// The user's arguments come last, joined with exactly one blank between
// neighbours, empty arguments included, without quoting.
TEST(RunRemoteCommandTest, JoinsArgumentsWithOneBlankEach) {
  const workspace::Workspace ws{.HostPath = "/h",
                                .Hash = "0123abcd",
                                .MountTag = "ws_0123abcd",
                                .GuestPath = "/workspace/0123abcd"};
  const std::string head =
      "mkdir -p '/workspace/0123abcd' && mount -t 9p ws_0123abcd '/workspace/0123abcd' -o "
      "trans=virtio,version=9p2000.L,msize=104857600 2>/dev/null || true && cd "
      "'/workspace/0123abcd' && ";
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{{{"echo", "a", "b"}, "echo a b"},
                                         {{"", "x"}, " x"},
                                         {{"x", ""}, "x "},
                                         {{"a", "", "b"}, "a  b"},
                                         {{""}, ""},
                                         {{"", ""}, " "},
                                         {{"a b", "'c'"}, "a b 'c'"}}) {
    EXPECT_EQ(runRemoteCommand(ws, c.args), head + c.text) << c.text;
  }
}

}  // namespace
}  // namespace tesk::cmd
