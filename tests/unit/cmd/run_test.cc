// The guest shell line of run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/tesk/handlers.h"

namespace tesk::cmd {
namespace {

// The user's arguments come last, joined with exactly one blank between
// neighbours, empty arguments included, without quoting.
TEST(RemoteCommandLineTest, JoinsArgumentsWithOneBlankEach) {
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
    EXPECT_EQ(remoteCommandLine(ws, c.args), head + c.text) << c.text;
  }
}

// The guest path and the tag come from the registry file, which any text
// can be written into; each stays one quoted word of the root shell's line.
TEST(RemoteCommandLineTest, QuotesWhatTheRegistryHolds) {
  const workspace::Workspace ws{.HostPath = "/h",
                                .Hash = "0123abcd",
                                .MountTag = "ws_x'y",
                                .GuestPath = "/workspace/a'; touch /pwned; '"};
  const std::string dir = R"('/workspace/a'\''; touch /pwned; '\''')";
  EXPECT_EQ(remoteCommandLine(ws, {"true"}),
            "mkdir -p " + dir + R"( && mount -t 9p 'ws_x'\''y' )" + dir +
                " -o trans=virtio,version=9p2000.L,msize=104857600 2>/dev/null || true && cd " +
                dir + " && true");
  const std::string tag = R"('ws_x'\''y')";
  EXPECT_EQ(remoteCommandLine(ws, {"true"}, vm::ShareKind::kVirtiofs),
            "mkdir -p " + dir + " && exec 9>>/run/tesk-" + tag + ".lock && flock 9 && { umount " +
                dir + " 2>/dev/null; mountpoint -q " + dir + " || { n=0; until mount -t virtiofs " +
                tag + " " + dir +
                " 2>/dev/null; do n=$((n+1)); [ $n -lt 100 ] || break; sleep 0.1; done; }; } && "
                "mountpoint -q " +
                dir + " && cd " + dir + " && exec 9>&- || { echo tesk: share " + tag +
                " is not mounted at " + dir + " >&2; exit 125; }; true");
}

}  // namespace
}  // namespace tesk::cmd
