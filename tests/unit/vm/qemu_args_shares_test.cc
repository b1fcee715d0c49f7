// The QEMU vector's shares: their order, escaping, the PCI layout behind
// bridges, and what a real QEMU accepts.
#include "internal/vm/pause.h"
#include "internal/vm/pci_layout.h"
#include "internal/vm/qemu_args.h"
#include "internal/vm/qmp.h"
#include "internal/vm/runstate.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "internal/config/paths.h"
#include "internal/platform/dirs.h"
#include "internal/platform/path.h"
#include "internal/platform/process.h"
#include "internal/platform/strings.h"
#include "internal/platform/system.h"
#include "tests/unit/support.h"
#include "tests/unit/vm/qemu_args_fixture.h"
#include "tests/unit/vm/qemu_options.h"
#include "tests/unit/vm/stub_dir.h"

namespace tesk::vm {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;
using test_support::All;
using test_support::Devices;
using test_support::Layout;
using test_support::One;
using test_support::Options;
using test_support::OptionsOf;
using test_support::Parse;
using test_support::QEMUArgsTest;
using test_support::QEMUInstalled;
using test_support::StubDir;

TEST_F(QEMUArgsTest, QEMUArgsSharesFollowInOrder) {
  std::vector<Mount> mounts = {
      {"cargo_home", "/c/cargo-home"},    {"cargo_target", "/c/cargo-target"},
      {"pnpm_store", "/c/pnpm-store"},    {"sccache", "/c/sccache"},
      {"opencode_config", "/h/opencode"}, {"ws_0badf00d", "/p/one"},
      {"ws_12345678", "/p/two dirs"}};
  Options o = OptionsOf(buildQEMUArgs(paths_, Cfg("30G", 30), 2222, mounts));
  Args want;
  for (const Mount& m : mounts) {
    want.push_back("local,path=" + m.HostPath + ",mount_tag=" + m.Tag +
                   ",security_model=mapped-xattr,id=" + m.Tag);
  }
  EXPECT_EQ(All(o, "-virtfs"), want);
  EXPECT_EQ(
      All(o, "-virtfs").back(),
      "local,path=/p/two dirs,mount_tag=ws_12345678,security_model=mapped-xattr,id=ws_12345678");
  // On the root bus: no bridge, no -fsdev of its own.
  EXPECT_TRUE(All(o, "-fsdev").empty());
  EXPECT_TRUE(Devices(o, "pci-bridge").empty());
}

// A comma ends a QEMU option value; it is doubled so that the path stays one
// value. The serial file is not parsed that way and stays as it is.
TEST_F(QEMUArgsTest, QEMUArgsDoubleCommasInPaths) {
  paths_.Overlay = "/s,t/tesk-dev.qcow2";
  paths_.SerialLog = "/s,t/serial.log";
  paths_.QMPControlSocket = "/r,s/ab-qmp.sock";
  Options o = OptionsOf(buildQEMUArgs(paths_, Cfg("1G", 1), 2222, {{"ws_1", "/p/a,b"}}));
  EXPECT_EQ(One(o, "-drive"), "file=/s,,t/tesk-dev.qcow2,if=virtio,format=qcow2");
  EXPECT_EQ(One(o, "-serial"), "file:/s,t/serial.log");
  EXPECT_EQ(One(o, "-qmp"), "unix:/r,,s/ab-qmp.sock,server=on,wait=off");
  EXPECT_EQ(One(o, "-virtfs"),
            "local,path=/p/a,,b,mount_tag=ws_1,security_model=mapped-xattr,id=ws_1");
}

TEST_F(QEMUArgsTest, QEMUArgsPutSharesBeyondTheRootBusBehindBridges) {
  struct Case {
    int mounts, rootShares, bridges, rootBridges;
  } cases[] = {{27, 27, 0, 0},
               {28, 26, 1, 1},
               {57, 26, 1, 1},
               {58, 25, 2, 2},
               {105, 24, 3, 3},
               {807, 1, 26, 26},
               {837, 0, 27, 27},
               {838, 0, 28, 27},
               {1000, 0, 33, 27},
               {2500, 0, 83, 27},
               {ShareCapacity(), 0, 255, 27}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mounts);
    auto mounts = Mounts(c.mounts);
    auto args = buildQEMUArgs(paths_, Cfg("1G", 1), 2222, mounts);
    Layout l = Parse(args);
    EXPECT_EQ(l.rootShares, c.rootShares);
    EXPECT_EQ(l.bridges.size(), static_cast<size_t>(c.bridges));
    EXPECT_EQ(l.rootBridges, c.rootBridges);
    // Every share is there once, in the order given.
    ASSERT_EQ(l.tagsInOrder.size(), mounts.size());
    for (size_t i = 0; i < mounts.size(); ++i) EXPECT_EQ(l.tagsInOrder[i], mounts[i].Tag);
    // Each tag appears as "mount_tag=TAG," in some argument (how a running
    // VM's shares are told from its command line).
    std::map<std::string, int> hits;
    for (const auto& a : args) {
      for (size_t at = a.find("mount_tag="); at != std::string::npos;
           at = a.find("mount_tag=", at + 1)) {
        const size_t end = a.find(',', at);
        if (end != std::string::npos) ++hits[a.substr(at + 10, end - at - 10)];
      }
    }
    for (const auto& m : mounts) EXPECT_EQ(hits[m.Tag], 1) << m.Tag;
  }
  // Full: every slot of every bridge is taken.
  Layout full = Parse(buildQEMUArgs(paths_, Cfg("1G", 1), 2222, Mounts(ShareCapacity())));
  for (const auto& [bridge, slots] : full.slots) EXPECT_EQ(slots.size(), 31u) << bridge;
  EXPECT_EQ(ShareCapacity(), 27 + 255 * 30);
}

// Tags are QEMU option values like paths: a comma in one is doubled
// wherever it stands, on the root bus and behind a bridge.
TEST_F(QEMUArgsTest, QEMUArgsDoubleCommasInTags) {
  auto mounts = Mounts(28);
  mounts[0].Tag = "a,b";
  mounts[27].Tag = "c,d";
  Options o = OptionsOf(buildQEMUArgs(paths_, Cfg("1G", 1), 2222, mounts));
  // 26 on the root bus beside the bridge, the last two behind it.
  ASSERT_EQ(All(o, "-virtfs").size(), 26u);
  EXPECT_EQ(All(o, "-virtfs").front(),
            "local,path=/w/0,mount_tag=a,,b,security_model=mapped-xattr,id=a,,b");
  ASSERT_EQ(All(o, "-fsdev").size(), 2u);
  EXPECT_EQ(All(o, "-fsdev").back(), "local,id=c,,d,path=/w/27,security_model=mapped-xattr");
  EXPECT_EQ(Devices(o, "virtio-9p-pci"),
            (Args{"virtio-9p-pci,fsdev=ws_10000026,mount_tag=ws_10000026,bus=tesk_bridge0,addr=0x1",
                  "virtio-9p-pci,fsdev=c,,d,mount_tag=c,,d,bus=tesk_bridge0,addr=0x2"}));
}

TEST(OptionItemsTest, SplitsAtSingleCommasAndUndoublesTheRest) {
  struct Case {
    std::string option;
    std::vector<std::string> want;
  } cases[] = {
      {"local,path=/p/a,,b,mount_tag=x", {"local", "path=/p/a,b", "mount_tag=x"}},
      {"a,,,b", {"a,", "b"}},
      {"a,,", {"a,"}},
      {"a,", {"a", ""}},
      {"", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(OptionItems(c.option), c.want) << c.option;
  for (std::string v : {"x", "a,b", ",,", ",a,"}) {
    EXPECT_EQ(OptionItems("k=" + OptionValue(v) + ",z"), (std::vector<std::string>{"k=" + v, "z"}));
  }
}

// Relative paths of the layout (from a relative HOME or XDG directory) reach QEMU
// made absolute against the working directory at start-up; absolute ones
// stay as they are.
TEST_F(QEMUArgsTest, QEMUArgsMakeRelativePathsAbsolute) {
  paths_.StartDir = "/start";
  paths_.PIDFile = "./.local/state/tesk/vm.pid";
  paths_.Overlay = "st,ate/tesk-dev.qcow2";
  paths_.SerialLog = "../s/serial.log";
  Options o = OptionsOf(buildQEMUArgs(paths_, Cfg("1G", 1), 2222, Mounts(28)));
  EXPECT_EQ(One(o, "-pidfile"), "/start/./.local/state/tesk/vm.pid");
  EXPECT_EQ(One(o, "-drive"), "file=/start/st,,ate/tesk-dev.qcow2,if=virtio,format=qcow2");
  EXPECT_EQ(One(o, "-serial"), "file:/start/../s/serial.log");
  EXPECT_EQ(All(o, "-virtfs").front(),
            "local,path=/w/0,mount_tag=ws_10000000,security_model=mapped-xattr,id=ws_10000000");

  Options rel =
      OptionsOf(buildQEMUArgs(paths_, Cfg("1G", 1), 2222, {{"ws_1", "rel/dir"}, {"ws_2", "/abs"}}));
  EXPECT_EQ(All(rel, "-virtfs"),
            (Args{"local,path=/start/rel/dir,mount_tag=ws_1,security_model=mapped-xattr,id=ws_1",
                  "local,path=/abs,mount_tag=ws_2,security_model=mapped-xattr,id=ws_2"}));
}

// The layout must also be one that QEMU accepts: 105 shares, with the disk
// and network card, set up by the real QEMU (paused, so no guest runs).
TEST_F(QEMUArgsTest, RealQEMUAcceptsManyShares) {
  if (!QEMUInstalled()) GTEST_SKIP() << "qemu-system-x86_64 is not installed";
  StubDir tmp(true);
  const std::string& dir = tmp.path();
  paths_.PIDFile = dir + "/vm.pid";
  paths_.Overlay = dir + "/disk,1.qcow2";
  paths_.SerialLog = dir + "/serial.log";
  paths_.QMPControlSocket = dir + "/qmp.sock";
  ASSERT_TRUE(platform::RunCommandChecked({.Program = "qemu-img",
                                           .Args = {"create", "-f", "qcow2", paths_.Overlay, "64M"},
                                           .Out = platform::Stream::Null()}));
  ASSERT_TRUE(platform::MakeDirs(dir + "/share,x"));
  std::vector<Mount> mounts;
  for (int i = 0; i < 105; ++i) mounts.push_back({"ws_" + std::to_string(i), dir + "/share,x"});

  // QEMU binds the forwarded port at start-up: use one the kernel just
  // handed out and released.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);
  ::close(s);

  config::Config cfg = Cfg("128M", 1);
  cfg.VM.Accel = "tcg";  // no guest runs: KVM is not needed
  Args args = buildQEMUArgs(paths_, cfg, port, mounts);
  args.push_back("-S");
  auto r = platform::RunCommand({.Program = "qemu-system-x86_64",
                                 .Args = args,
                                 .In = platform::Stream::Null(),
                                 .Out = platform::Stream::Capture(),
                                 .Err = platform::Stream::Capture()});
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_TRUE(r->Ok()) << r->Describe() << ": " << r->Output;
  auto pid = ReadNumberFile(paths_.PIDFile);
  ASSERT_TRUE(pid) << "QEMU daemonized without a PID file";
  // The 9p boot's control socket tells the run state as QEMU words it: a
  // stopped guest that is not a full disk's is never resumed.
  auto state = QueryRunState(paths_.QMPControlSocket, platform::RealClock(), 10s);
  EXPECT_EQ(state.value_or(RunState{}), (RunState{.Running = false, .Status = "prelaunch"}));
  auto full = [](const std::string&) { return false; };
  auto resumed = ResumeIfPausedOn(paths_.QMPControlSocket, dir, full, platform::RealClock());
  ASSERT_FALSE(resumed);
  EXPECT_THAT(resumed.error().Message, ::testing::HasSubstr("QEMU's run state prelaunch"));
  ::kill(static_cast<pid_t>(*pid), SIGKILL);
}

}  // namespace
}  // namespace tesk::vm
