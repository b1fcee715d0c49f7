// The QEMU vector of the sandbox keys and the balloon, and the devices a real
// QEMU takes on the spare ports.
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

// A loopback port the kernel just handed out and released.
int FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed struct leaves sin_port at 0, which asks the kernel to pick a free port in bind.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The number picked is known only from here: getsockname writes it into addr. It must run before
  // the close, while the socket still holds the port.
  EXPECT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(s);
  return ntohs(addr.sin_port);
}

// The sandbox keys add to the vector only what each one needs, before the
// shares; the rest stays as it is.
TEST_F(QEMUArgsTest, QEMUArgsOfTheSandboxKeys) {
  // Set before the plain vector is built, so every vector here comes from the same paths. The
  // check of -netdev below shows that the path alone adds no guestfwd.
  paths_.EgressConfig = "/s/egress.conf";
  const Args plain = buildQEMUArgs(paths_, Cfg("1G", 1), 2222, Mounts(1));
  const std::string drive = "file=/s/tesk-dev.qcow2,if=virtio,format=qcow2";
  const std::string ssh = "user,id=n0,hostfwd=tcp:127.0.0.1:2222-:22";
  // The cases build their expected values from these two strings, so a mismatch stops the test
  // here rather than failing in each case.
  ASSERT_EQ(One(OptionsOf(plain), "-drive"), drive);
  ASSERT_EQ(One(OptionsOf(plain), "-netdev"), ssh);
  // drive and netdev are the whole expected values of their options, while added lists the pairs
  // expected on top of the plain vector.
  struct Case {
    std::string name;
    std::function<void(config::VMConfig&)> set;
    std::string drive, netdev;
    std::vector<std::pair<std::string, std::string>> added;
  } cases[] = {
      // An explicit "open" is the usual vector.
      {"open",
       [](config::VMConfig& vm) {
         vm.Network = "open";
         vm.NetworkSet = true;
       },
       drive,
       ssh,
       {}},
      {"none", [](config::VMConfig& vm) { vm.Network = "none"; }, drive, ssh + ",restrict=on", {}},
      {"allowlist with forwards",
       [](config::VMConfig& vm) {
         vm.Network = "allowlist";
         vm.Forwards = {{3000, 3000}, {8080, 80}};
       },
       drive,
       ssh + ",hostfwd=tcp:127.0.0.1:3000-:3000,hostfwd=tcp:127.0.0.1:8080-:80,restrict=on,"
             "guestfwd=tcp:10.0.2.100:3128-cmd:'/opt/t k/tesk' egress-proxy '/s/egress.conf'",
       {{"-fw_cfg", "name=opt/tesk/egress,string=http://10.0.2.100:3128"}}},
      {"forward",
       [](config::VMConfig& vm) {
         // With no Network set, a forward brings neither restrict nor guestfwd.
         vm.Forwards = {{3000, 3000}};
       },
       drive,
       ssh + ",hostfwd=tcp:127.0.0.1:3000-:3000",
       {}},
      {"memory_reclaim",
       [](config::VMConfig& vm) { vm.MemoryReclaim = true; },
       drive,
       ssh,
       {{"-device", "virtio-balloon-pci,free-page-reporting=on"}}},
      {"discard",
       [](config::VMConfig& vm) { vm.Discard = true; },
       "file=/s/tesk-dev.qcow2,if=virtio,format=qcow2,discard=unmap,detect-zeroes=unmap",
       ssh,
       {{"-fw_cfg", "name=opt/tesk/discard,string=1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = Cfg("1G", 1);
    c.set(cfg.VM);
    // Each case passes the program path, but only the allowlist case expects it, so the comparison
    // also shows that it stays out of the other vectors.
    const Args got = buildQEMUArgs(paths_, cfg, 2222, Mounts(1), "/opt/t k/tesk");
    // Starting from the plain options makes a change to any option the case does not name fail the
    // comparison.
    Options want = OptionsOf(plain);
    want["-drive"] = {c.drive};
    want["-netdev"] = {c.netdev};
    // Values are appended to those already there: for memory_reclaim, -device holds the network
    // card first and then the balloon.
    for (const auto& [option, value] : c.added) want[option].push_back(value);
    // The map groups values by option and loses their place among other options, so the order is
    // checked on the list below.
    EXPECT_EQ(OptionsOf(got), want);
    // Before the share.
    const test_support::OptionList list = test_support::OptionListOf(got);
    auto share = std::ranges::find(list, "-virtfs", &std::pair<std::string, std::string>::first);
    // A pair that is missing is found at the end of the list, which is not before the share, so it
    // fails too.
    for (const auto& added : c.added) EXPECT_LT(std::ranges::find(list, added), share);
  }
}

// The proxy's command line is split by QEMU with shell quoting rules: each
// word comes back whole, quotes and blanks included, and a comma in it is
// doubled for QEMU's option syntax.
TEST_F(QEMUArgsTest, ProxyCommandSurvivesQuotingAndCommas) {
  paths_.EgressConfig = "/state dir/it's,here/egress.conf";
  // Unquoted, the shell would run $(tesk) as a command, split the path at the blank and take the
  // quote as an opening one.
  const std::string program = "/a b/o'dd,dir/$(tesk)";
  const std::string cmd = ProxyCommand(paths_, program);
  config::VMConfig vm;
  vm.Network = "allowlist";
  std::string guestfwd;
  // OptionItems splits at single commas and undoubles the others. Were the comma in "o'dd,dir" not
  // doubled, the guestfwd item would end there and differ from cmd, which has its commas single.
  for (const auto& item : OptionItems(NetdevOption(paths_, vm, 2222, program))) {
    if (item.starts_with("guestfwd=")) guestfwd = item;
  }
  EXPECT_EQ(guestfwd, "guestfwd=tcp:10.0.2.100:3128-cmd:" + cmd);
  // printf repeats its format for each argument, so every word gets its own line, and a word split
  // at a blank would show up as an extra line.
  auto words = platform::RunCommandChecked({.Program = "sh",
                                            .Args = {"-c", "printf '%s\\n' " + cmd},
                                            .Out = platform::Stream::Capture()});
  ASSERT_TRUE(words) << words.error().Message;
  EXPECT_EQ(*words, program + "\negress-proxy\n" + paths_.EgressConfig + "\n");
}

// The balloon takes a slot of the root bus: one share fewer fits there.
TEST_F(QEMUArgsTest, BalloonTakesARootSlot) {
  config::Config cfg = Cfg("1G", 1);
  Layout without = Parse(buildQEMUArgs(paths_, cfg, 2222, Mounts(27)));
  cfg.VM.MemoryReclaim = true;
  Layout with = Parse(buildQEMUArgs(paths_, cfg, 2222, Mounts(27)));
  EXPECT_EQ(without.rootShares, 27);
  EXPECT_TRUE(without.bridges.empty());
  // Of the 27 free root slots the balloon takes one, leaving 26 for 27 shares. A bridge is then
  // needed and takes another, so 25 shares stay on the root bus and 2 go behind the bridge.
  EXPECT_EQ(with.rootShares, 25);
  EXPECT_EQ(with.bridges.size(), 1u);
  EXPECT_EQ(with.tagsInOrder.size(), 27u);
}

// QEMU 7.2 takes every sandbox option together (restrict, guestfwd with a
// command, forwards, fw_cfg entries, the balloon's free page reporting,
// discards on the drive).
TEST_F(QEMUArgsTest, RealQEMUAcceptsTheSandboxOptions) {
  if (!QEMUInstalled()) GTEST_SKIP() << "qemu-system-x86_64 is not installed";
  StubDir tmp(true);
  const std::string& dir = tmp.path();
  // QEMU really creates or opens these files, so the fixture's made-up paths are replaced by ones
  // in the temporary directory.
  paths_.PIDFile = dir + "/vm.pid";
  paths_.Overlay = dir + "/disk.qcow2";
  paths_.SerialLog = dir + "/serial.log";
  paths_.QMPControlSocket = dir + "/qmp.sock";
  paths_.EgressConfig = dir + "/egress.conf";
  // The drive option says format=qcow2 and QEMU opens the image at start-up, so a real one must
  // exist first.
  ASSERT_TRUE(platform::RunCommandChecked({.Program = "qemu-img",
                                           .Args = {"create", "-f", "qcow2", paths_.Overlay, "64M"},
                                           .Out = platform::Stream::Null()}));
  config::Config cfg = Cfg("128M", 1);
  cfg.VM.Accel = "tcg";
  cfg.VM.Network = "allowlist";
  // The cast is needed because FreePort returns an int, which braces do not narrow to uint16_t.
  cfg.VM.Forwards = {{static_cast<uint16_t>(FreePort()), 80}};
  cfg.VM.MemoryReclaim = true;
  cfg.VM.Discard = true;
  // The proxy program is never needed: its command serves connections from the guest, and the
  // guest does not run.
  Args args = buildQEMUArgs(paths_, cfg, FreePort(), {}, "/bin/true");
  // -S keeps the guest's CPUs stopped, yet QEMU still parses every option and creates every
  // device.
  args.push_back("-S");
  // The vector has -daemonize, so this command returns once QEMU is set up, and its exit status
  // tells whether the set-up worked. QEMU itself runs on in the background.
  auto r = platform::RunCommand({.Program = "qemu-system-x86_64",
                                 .Args = args,
                                 .In = platform::Stream::Null(),
                                 .Out = platform::Stream::Capture(),
                                 .Err = platform::Stream::Capture()});
  ASSERT_TRUE(r) << r.error().Message;
  // A failure here does not end the test, so a PID file that was written still leads to the kill
  // below.
  EXPECT_TRUE(r->Ok()) << r->Describe() << ": " << r->Output;
  // The process started above has already exited, so the daemon's own PID has to come from the
  // file.
  auto pid = ReadNumberFile(paths_.PIDFile);
  ASSERT_TRUE(pid) << "QEMU daemonized without a PID file";
  ::kill(static_cast<pid_t>(*pid), SIGKILL);
}

// A virtiofs boot's vector as QEMU 7.2 takes it: its control socket
// answers, and each spare port takes a device hot-plugged onto it (the
// last one too); there is no port beyond them.
TEST_F(QEMUArgsTest, RealQEMUTakesDevicesOnTheSparePorts) {
  if (!QEMUInstalled()) GTEST_SKIP() << "qemu-system-x86_64 is not installed";
  StubDir tmp(true);
  const std::string& dir = tmp.path();
  paths_.PIDFile = dir + "/vm.pid";
  paths_.Overlay = dir + "/disk.qcow2";
  paths_.SerialLog = dir + "/serial.log";
  paths_.QMPControlSocket = dir + "/qmp.sock";
  ASSERT_TRUE(platform::RunCommandChecked({.Program = "qemu-img",
                                           .Args = {"create", "-f", "qcow2", paths_.Overlay, "64M"},
                                           .Out = platform::Stream::Null()}));
  config::Config cfg = Cfg("128M", 1);
  cfg.VM.Accel = "tcg";
  cfg.VM.MemoryReclaim = true;
  // No shares are given: the share kind alone makes the vector include the spare ports.
  Args args = buildQEMUArgs(paths_, cfg, FreePort(), {}, ShareKind::kVirtiofs);
  args.push_back("-S");
  auto r = platform::RunCommand({.Program = "qemu-system-x86_64",
                                 .Args = args,
                                 .In = platform::Stream::Null(),
                                 .Out = platform::Stream::Capture(),
                                 .Err = platform::Stream::Capture()});
  ASSERT_TRUE(r) << r.error().Message;
  // Unlike in the test above, a failed start ends the test here, as the steps below talk to the
  // running QEMU.
  ASSERT_TRUE(r->Ok()) << r->Describe() << ": " << r->Output;
  auto pid = ReadNumberFile(paths_.PIDFile);
  ASSERT_TRUE(pid) << "QEMU daemonized without a PID file";
  {
    // The enclosing block ends the session's lifetime before QEMU is killed.
    auto qmp = QMPSession::Open(paths_.QMPControlSocket, platform::RealClock(), 10s);
    ASSERT_TRUE(qmp) << qmp.error().Message;
    // A sample of the ports, counted from 0: the first, two neighbours and the last valid index.
    for (int port : {0, 7, 8, kHotplugPorts - 1}) {
      // QEMU device ids must be unique, so each carries its port's number, such as rng7; bus names
      // the port to plug into.
      auto added = qmp->Execute("device_add", {{"driver", "virtio-rng-pci"},
                                               {"id", fmt::format("rng{}", port)},
                                               {"bus", HotplugPortId(port)}});
      EXPECT_TRUE(added) << port << ": " << added.error().Message;
    }
    // Ports count from 0, so the index kHotplugPorts is one past the last and names a bus that
    // QEMU does not have.
    auto beyond = qmp->Execute("device_add", {{"driver", "virtio-rng-pci"},
                                              {"id", "rng_beyond"},
                                              {"bus", HotplugPortId(kHotplugPorts)}});
    ASSERT_FALSE(beyond);
    // The text shows that the command itself was refused, not that something else failed.
    EXPECT_THAT(beyond.error().Message, ::testing::HasSubstr("QEMU refused device_add"));
  }
  ::kill(static_cast<pid_t>(*pid), SIGKILL);
}

}  // namespace
}  // namespace tesk::vm
