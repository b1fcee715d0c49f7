// The guest shell line of run.
#include "internal/vm/run_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tesk::vm {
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
    EXPECT_EQ(JoinArgs(c.args), c.text);
    EXPECT_EQ(RemoteCommandLine(ws, c.args), head + c.text) << c.text;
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
  EXPECT_EQ(RemoteCommandLine(ws, {"true"}),
            "mkdir -p " + dir + R"( && mount -t 9p 'ws_x'\''y' )" + dir +
                " -o trans=virtio,version=9p2000.L,msize=104857600 2>/dev/null || true && cd " +
                dir + " && true");
  const std::string tag = R"('ws_x'\''y')";
  EXPECT_EQ(RemoteCommandLine(ws, {"true"}, ShareKind::kVirtiofs),
            "mkdir -p " + dir + " && exec 9>>/run/tesk-" + tag + ".lock && flock 9 && { umount " +
                dir + " 2>/dev/null; mountpoint -q " + dir + " || { n=0; until mount -t virtiofs " +
                tag + " " + dir +
                " 2>/dev/null; do n=$((n+1)); [ $n -lt 100 ] || break; sleep 0.1; done; }; } && "
                "mountpoint -q " +
                dir + " && cd " + dir + " && exec 9>&- || { echo tesk: share " + tag +
                " is not mounted at " + dir + " >&2; exit 125; }; true");
}

// A directory below the share's top is entered, as one quoted word, once the
// share's own directory is, whichever kind of share it is; the arguments
// follow as they are.
TEST(RemoteCommandLineTest, EntersADirectoryBelowTheShare) {
  const workspace::Workspace ws{.HostPath = "/h",
                                .Hash = "0123abcd",
                                .MountTag = "ws_0123abcd",
                                .GuestPath = "/workspace/0123abcd"};
  struct Case {
    ShareKind kind;
    std::string below;
    std::string tail;  // how the line ends
  };
  const Case cases[] = {
      {ShareKind::k9p, "", "cd '/workspace/0123abcd' && make a"},
      {ShareKind::k9p, "src/lib", "cd '/workspace/0123abcd' && cd 'src/lib' && make a"},
      {ShareKind::k9p, "it's here", R"(cd '/workspace/0123abcd' && cd 'it'\''s here' && make a)"},
      {ShareKind::kVirtiofs, "src",
       "exec 9>&- || { echo tesk: share ws_0123abcd is not mounted at "
       "'/workspace/0123abcd' >&2; exit 125; }; cd 'src' && make a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.below);
    const std::string line = RemoteCommandLine(ws, {"make", "a"}, c.kind, c.below);
    EXPECT_TRUE(line.ends_with(c.tail)) << line;
    EXPECT_TRUE(line.starts_with("mkdir -p '/workspace/0123abcd' && ")) << line;
  }
}

}  // namespace
}  // namespace tesk::vm
