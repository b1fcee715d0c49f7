// The QEMU vector: its options, the PCI layout of the shares, and what a real QEMU accepts.
#include "internal/vm/qemu_args.h"
#include "internal/vm/pause.h"
#include "internal/vm/pci_layout.h"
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
#include "tests/unit/vm/qemu_options.h"
#include "tests/unit/vm/stub_dir.h"

namespace tesk::vm {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

using test_support::All;
using test_support::Devices;
using test_support::One;
using test_support::Options;
using test_support::OptionsOf;
using test_support::StubDir;

// Whether the real QEMU can be run here.
bool qemuInstalled() {
  auto have = platform::RunCommand({.Program = "qemu-system-x86_64",
                                    .Args = {"--version"},
                                    .Out = platform::Stream::Null(),
                                    .Err = platform::Stream::Null()});
  return have && have->Ok();
}

class QEMUArgsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_.PIDFile = "/s/vm.pid";
    paths_.Overlay = "/s/tesk-dev.qcow2";
    paths_.SerialLog = "/s/serial.log";
    paths_.KnownHostsFile = "/s/known_hosts";
    paths_.QMPControlSocket = "/r/ab-qmp.sock";
  }
  static config::Config Cfg(std::string memory, int64_t cpus) {
    config::Config cfg;
    cfg.VM.Memory = std::move(memory);
    cfg.VM.CPUs = cpus;
    return cfg;
  }
  static std::vector<Mount> Mounts(int n) {
    std::vector<Mount> m;
    for (int i = 0; i < n; ++i)
      m.push_back({"ws_" + std::to_string(10000000 + i), "/w/" + std::to_string(i)});
    return m;
  }
  config::Paths paths_;
};

// The one test of the whole vector, in its order: QEMU gives the devices
// without an address (the disk, the network card, then the balloon and the
// shares on the root bus) the root bus's slots in the order of the command
// line, so the order fixes where the guest finds them. Every other test
// reads the options it is about from the option map.
TEST_F(QEMUArgsTest, QEMUArgsWithoutMounts) {
  EXPECT_EQ(BuildQEMUArgs(paths_, Cfg("8G", 4), 2223, {}),
            (Args{"-machine",
                  "q35",
                  "-accel",
                  "kvm",
                  "-cpu",
                  "host",
                  "-m",
                  "8G",
                  "-smp",
                  "4",
                  "-display",
                  "none",
                  "-daemonize",
                  "-pidfile",
                  "/s/vm.pid",
                  "-drive",
                  "file=/s/tesk-dev.qcow2,if=virtio,format=qcow2",
                  "-netdev",
                  "user,id=n0,hostfwd=tcp:127.0.0.1:2223-:22",
                  "-device",
                  "virtio-net-pci,netdev=n0",
                  "-serial",
                  "file:/s/serial.log",
                  "-qmp",
                  "unix:/r/ab-qmp.sock,server=on,wait=off"}));
}

TEST_F(QEMUArgsTest, QEMUArgsUnderTCG) {
  config::Config cfg = Cfg("8G", 4);
  Options kvm = OptionsOf(BuildQEMUArgs(paths_, cfg, 2223, Mounts(2)));
  cfg.VM.Accel = "tcg";
  Options tcg = OptionsOf(BuildQEMUArgs(paths_, cfg, 2223, Mounts(2)));
  // Only the accelerator and the CPU model change.
  EXPECT_EQ(One(kvm, "-accel"), "kvm");
  EXPECT_EQ(One(kvm, "-cpu"), "host");
  Options want = kvm;
  want["-accel"] = {"tcg"};
  want["-cpu"] = {"max"};
  EXPECT_EQ(tcg, want);
}

// vm.login = "key" adds the firmware config entry with the public key, after
// everything else (many shares behind bridges included); "password" adds
// nothing. A comma in the path is doubled, as in every option value.
// Both keys go by file: the private host key is never text on QEMU's
// command line, which every account can read.
TEST_F(QEMUArgsTest, QEMUArgsHandTheKeysToTheGuest) {
  paths_.LoginKeyPub = "/d/login-key/authorized_keys";
  paths_.HostKey = "/d/host-key/ssh_host_ed25519_key";
  for (int shares : {0, 2, 60}) {
    SCOPED_TRACE(shares);
    config::Config cfg = Cfg("8G", 4);
    Args password = BuildQEMUArgs(paths_, cfg, 2223, Mounts(shares));
    cfg.VM.Login = "key";
    Args key = BuildQEMUArgs(paths_, cfg, 2223, Mounts(shares));
    Args want = password;
    want.insert(want.end(),
                {"-fw_cfg", "name=opt/tesk/ssh_host_key,file=/d/host-key/ssh_host_ed25519_key",
                 "-fw_cfg", "name=opt/tesk/authorized_keys,file=/d/login-key/authorized_keys"});
    EXPECT_EQ(key, want);
    for (const auto& a : password) EXPECT_EQ(a.find("fw_cfg"), std::string::npos) << a;
  }
  paths_.LoginKeyPub = "/d,e/authorized_keys";
  paths_.HostKey = "/h,k/ssh_host_ed25519_key";
  config::Config cfg = Cfg("8G", 4);
  cfg.VM.Login = "key";
  EXPECT_EQ(All(OptionsOf(BuildQEMUArgs(paths_, cfg, 2223, {})), "-fw_cfg"),
            (Args{"name=opt/tesk/ssh_host_key,file=/h,,k/ssh_host_ed25519_key",
                  "name=opt/tesk/authorized_keys,file=/d,,e/authorized_keys"}));
}

TEST_F(QEMUArgsTest, QEMUArgsPassSettingsUnchecked) {
  Options o = OptionsOf(BuildQEMUArgs(paths_, Cfg("lots", -3), 2222, {}));
  EXPECT_EQ(One(o, "-m"), "lots");
  EXPECT_EQ(One(o, "-smp"), "-3");
  EXPECT_EQ(One(o, "-netdev"), "user,id=n0,hostfwd=tcp:127.0.0.1:2222-:22");
}

TEST_F(QEMUArgsTest, QEMUArgsSharesFollowInOrder) {
  std::vector<Mount> mounts = {
      {"cargo_home", "/c/cargo-home"},    {"cargo_target", "/c/cargo-target"},
      {"pnpm_store", "/c/pnpm-store"},    {"sccache", "/c/sccache"},
      {"opencode_config", "/h/opencode"}, {"ws_0badf00d", "/p/one"},
      {"ws_12345678", "/p/two dirs"}};
  Options o = OptionsOf(BuildQEMUArgs(paths_, Cfg("30G", 30), 2222, mounts));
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
  Options o = OptionsOf(BuildQEMUArgs(paths_, Cfg("1G", 1), 2222, {{"ws_1", "/p/a,b"}}));
  EXPECT_EQ(One(o, "-drive"), "file=/s,,t/tesk-dev.qcow2,if=virtio,format=qcow2");
  EXPECT_EQ(One(o, "-serial"), "file:/s,t/serial.log");
  EXPECT_EQ(One(o, "-qmp"), "unix:/r,,s/ab-qmp.sock,server=on,wait=off");
  EXPECT_EQ(One(o, "-virtfs"),
            "local,path=/p/a,,b,mount_tag=ws_1,security_model=mapped-xattr,id=ws_1");
}

// What a vector puts where: shares on the root bus, bridges (each on the
// root bus or behind an earlier bridge) and shares behind bridges, checked
// as it is read: every bus a device names exists already, no slot of a
// bridge is used twice, chassis numbers are unique and within 1 to 255.
// Only the options that put a device on the PCI buses are read (in their
// order, which matters here); a device it does not know fails the test, as
// it takes a slot too. The disk and the network card have their own slots.
struct Layout {
  int rootShares = 0;
  int rootBridges = 0;
  int rootOther = 0;  // the balloon
  std::vector<std::string> bridges;
  std::map<std::string, std::set<int>> slots;  // bridge -> slots in use
  std::vector<std::string> tagsInOrder;
};

Layout Parse(const Args& args) {
  Layout l;
  static const std::regex fsdev("local,id=([^,]+),path=(.*),security_model=mapped-xattr");
  static const std::regex dev(
      "virtio-9p-pci,fsdev=([^,]+),mount_tag=([^,]+),bus=([^,]+),addr=0x([0-9a-f]+)");
  static const std::regex bridge(
      "pci-bridge,id=([^,]+),chassis_nr=([0-9]+)(,bus=([^,]+),addr=0x([0-9a-f]+))?");
  std::set<int> chassis;
  std::string pendingFsdev;
  auto takeSlot = [&](const std::string& bus, const std::string& addr) {
    EXPECT_TRUE(l.slots.contains(bus)) << "bus " << bus << " named before it exists";
    int slot = std::stoi(addr, nullptr, 16);
    EXPECT_GE(slot, 1);
    EXPECT_LE(slot, 31);
    EXPECT_TRUE(l.slots[bus].insert(slot).second)
        << "slot " << slot << " of " << bus << " used twice";
  };
  for (const auto& [opt, val] : test_support::OptionListOf(args)) {
    if (opt != "-virtfs" && opt != "-fsdev" && opt != "-device") continue;
    std::smatch m;
    if (opt == "-device" && val == "virtio-net-pci,netdev=n0") {
      continue;
    } else if (opt == "-virtfs") {
      ++l.rootShares;
      EXPECT_TRUE(l.bridges.empty()) << "root shares come first";
      auto at = val.find("mount_tag=");
      l.tagsInOrder.push_back(val.substr(at + 10, val.find(',', at) - at - 10));
    } else if (opt == "-device" && std::regex_match(val, m, bridge)) {
      EXPECT_FALSE(l.slots.contains(m[1])) << "bridge id used twice";
      int nr = std::stoi(m[2]);
      EXPECT_TRUE(nr >= 1 && nr <= 255) << "chassis " << nr;
      EXPECT_TRUE(chassis.insert(nr).second) << "chassis " << nr << " used twice";
      if (m[3].matched) {
        takeSlot(m[4], m[5]);
      } else {
        ++l.rootBridges;
      }
      l.bridges.push_back(m[1]);
      l.slots[m[1]];
    } else if (opt == "-device" && val == "virtio-balloon-pci,free-page-reporting=on") {
      ++l.rootOther;
    } else if (opt == "-fsdev" && std::regex_match(val, m, fsdev)) {
      pendingFsdev = m[1];
    } else if (opt == "-device" && std::regex_match(val, m, dev)) {
      EXPECT_EQ(m[1], pendingFsdev) << "each device follows its -fsdev";
      EXPECT_EQ(m[1], m[2]);
      takeSlot(m[3], m[4]);
      l.tagsInOrder.push_back(m[2]);
      pendingFsdev.clear();
    } else {
      ADD_FAILURE() << "unexpected pair " << opt << " " << val;
    }
  }
  // Bus 0 is the root bus; each bridge opens one more, numbered in 8 bits.
  EXPECT_LE(l.bridges.size() + 1, 256u);
  EXPECT_LE(l.rootShares + l.rootBridges + l.rootOther, 27) << "more devices than free root slots";
  return l;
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
    auto args = BuildQEMUArgs(paths_, Cfg("1G", 1), 2222, mounts);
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
  Layout full = Parse(BuildQEMUArgs(paths_, Cfg("1G", 1), 2222, Mounts(ShareCapacity())));
  for (const auto& [bridge, slots] : full.slots) EXPECT_EQ(slots.size(), 31u) << bridge;
  EXPECT_EQ(ShareCapacity(), 27 + 255 * 30);
}

// Tags are QEMU option values like paths: a comma in one is doubled
// wherever it stands, on the root bus and behind a bridge.
TEST_F(QEMUArgsTest, QEMUArgsDoubleCommasInTags) {
  auto mounts = Mounts(28);
  mounts[0].Tag = "a,b";
  mounts[27].Tag = "c,d";
  Options o = OptionsOf(BuildQEMUArgs(paths_, Cfg("1G", 1), 2222, mounts));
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
  Options o = OptionsOf(BuildQEMUArgs(paths_, Cfg("1G", 1), 2222, Mounts(28)));
  EXPECT_EQ(One(o, "-pidfile"), "/start/./.local/state/tesk/vm.pid");
  EXPECT_EQ(One(o, "-drive"), "file=/start/st,,ate/tesk-dev.qcow2,if=virtio,format=qcow2");
  EXPECT_EQ(One(o, "-serial"), "file:/start/../s/serial.log");
  EXPECT_EQ(All(o, "-virtfs").front(),
            "local,path=/w/0,mount_tag=ws_10000000,security_model=mapped-xattr,id=ws_10000000");

  Options rel =
      OptionsOf(BuildQEMUArgs(paths_, Cfg("1G", 1), 2222, {{"ws_1", "rel/dir"}, {"ws_2", "/abs"}}));
  EXPECT_EQ(All(rel, "-virtfs"),
            (Args{"local,path=/start/rel/dir,mount_tag=ws_1,security_model=mapped-xattr,id=ws_1",
                  "local,path=/abs,mount_tag=ws_2,security_model=mapped-xattr,id=ws_2"}));
}

// The layout must also be one that QEMU accepts: 105 shares, with the disk
// and network card, set up by the real QEMU (paused, so no guest runs).
TEST_F(QEMUArgsTest, RealQEMUAcceptsManyShares) {
  if (!qemuInstalled()) GTEST_SKIP() << "qemu-system-x86_64 is not installed";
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
  Args args = BuildQEMUArgs(paths_, cfg, port, mounts);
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

// A loopback port the kernel just handed out and released.
int FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(s);
  return ntohs(addr.sin_port);
}

// The sandbox keys add to the vector only what each one needs, before the
// shares; the rest stays as it is.
TEST_F(QEMUArgsTest, QEMUArgsOfTheSandboxKeys) {
  paths_.EgressConfig = "/s/egress.conf";
  const Args plain = BuildQEMUArgs(paths_, Cfg("1G", 1), 2222, Mounts(1));
  const std::string drive = "file=/s/tesk-dev.qcow2,if=virtio,format=qcow2";
  const std::string ssh = "user,id=n0,hostfwd=tcp:127.0.0.1:2222-:22";
  ASSERT_EQ(One(OptionsOf(plain), "-drive"), drive);
  ASSERT_EQ(One(OptionsOf(plain), "-netdev"), ssh);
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
    const Args got = BuildQEMUArgs(paths_, cfg, 2222, Mounts(1), "/opt/t k/tesk");
    Options want = OptionsOf(plain);
    want["-drive"] = {c.drive};
    want["-netdev"] = {c.netdev};
    for (const auto& [option, value] : c.added) want[option].push_back(value);
    EXPECT_EQ(OptionsOf(got), want);
    // Before the share.
    const test_support::OptionList list = test_support::OptionListOf(got);
    auto share = std::ranges::find(list, "-virtfs", &std::pair<std::string, std::string>::first);
    for (const auto& added : c.added) EXPECT_LT(std::ranges::find(list, added), share);
  }
}

// The proxy's command line is split by QEMU with shell quoting rules: each
// word comes back whole, quotes and blanks included, and a comma in it is
// doubled for QEMU's option syntax.
TEST_F(QEMUArgsTest, ProxyCommandSurvivesQuotingAndCommas) {
  paths_.EgressConfig = "/state dir/it's,here/egress.conf";
  const std::string program = "/a b/o'dd,dir/$(tesk)";
  const std::string cmd = ProxyCommand(paths_, program);
  config::VMConfig vm;
  vm.Network = "allowlist";
  std::string guestfwd;
  for (const auto& item : OptionItems(NetdevOption(paths_, vm, 2222, program))) {
    if (item.starts_with("guestfwd=")) guestfwd = item;
  }
  EXPECT_EQ(guestfwd, "guestfwd=tcp:10.0.2.100:3128-cmd:" + cmd);
  auto words = platform::RunCommandChecked({.Program = "sh",
                                            .Args = {"-c", "printf '%s\\n' " + cmd},
                                            .Out = platform::Stream::Capture()});
  ASSERT_TRUE(words) << words.error().Message;
  EXPECT_EQ(*words, program + "\negress-proxy\n" + paths_.EgressConfig + "\n");
}

// The balloon takes a slot of the root bus: one share fewer fits there.
TEST_F(QEMUArgsTest, BalloonTakesARootSlot) {
  config::Config cfg = Cfg("1G", 1);
  Layout without = Parse(BuildQEMUArgs(paths_, cfg, 2222, Mounts(27)));
  cfg.VM.MemoryReclaim = true;
  Layout with = Parse(BuildQEMUArgs(paths_, cfg, 2222, Mounts(27)));
  EXPECT_EQ(without.rootShares, 27);
  EXPECT_TRUE(without.bridges.empty());
  EXPECT_EQ(with.rootShares, 25);
  EXPECT_EQ(with.bridges.size(), 1u);
  EXPECT_EQ(with.tagsInOrder.size(), 27u);
}

// QEMU 7.2 takes every sandbox option together (restrict, guestfwd with a
// command, forwards, fw_cfg entries, the balloon's free page reporting,
// discards on the drive).
TEST_F(QEMUArgsTest, RealQEMUAcceptsTheSandboxOptions) {
  if (!qemuInstalled()) GTEST_SKIP() << "qemu-system-x86_64 is not installed";
  StubDir tmp(true);
  const std::string& dir = tmp.path();
  paths_.PIDFile = dir + "/vm.pid";
  paths_.Overlay = dir + "/disk.qcow2";
  paths_.SerialLog = dir + "/serial.log";
  paths_.QMPControlSocket = dir + "/qmp.sock";
  paths_.EgressConfig = dir + "/egress.conf";
  ASSERT_TRUE(platform::RunCommandChecked({.Program = "qemu-img",
                                           .Args = {"create", "-f", "qcow2", paths_.Overlay, "64M"},
                                           .Out = platform::Stream::Null()}));
  config::Config cfg = Cfg("128M", 1);
  cfg.VM.Accel = "tcg";
  cfg.VM.Network = "allowlist";
  cfg.VM.Forwards = {{static_cast<uint16_t>(FreePort()), 80}};
  cfg.VM.MemoryReclaim = true;
  cfg.VM.Discard = true;
  Args args = BuildQEMUArgs(paths_, cfg, FreePort(), {}, "/bin/true");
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
  ::kill(static_cast<pid_t>(*pid), SIGKILL);
}

// A virtiofs boot's vector as QEMU 7.2 takes it: its control socket
// answers, and each spare port takes a device hot-plugged onto it (the
// last one too); there is no port beyond them.
TEST_F(QEMUArgsTest, RealQEMUTakesDevicesOnTheSparePorts) {
  if (!qemuInstalled()) GTEST_SKIP() << "qemu-system-x86_64 is not installed";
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
  Args args = BuildQEMUArgs(paths_, cfg, FreePort(), {}, ShareKind::kVirtiofs);
  args.push_back("-S");
  auto r = platform::RunCommand({.Program = "qemu-system-x86_64",
                                 .Args = args,
                                 .In = platform::Stream::Null(),
                                 .Out = platform::Stream::Capture(),
                                 .Err = platform::Stream::Capture()});
  ASSERT_TRUE(r) << r.error().Message;
  ASSERT_TRUE(r->Ok()) << r->Describe() << ": " << r->Output;
  auto pid = ReadNumberFile(paths_.PIDFile);
  ASSERT_TRUE(pid) << "QEMU daemonized without a PID file";
  {
    auto qmp = QMPSession::Open(paths_.QMPControlSocket, platform::RealClock(), 10s);
    ASSERT_TRUE(qmp) << qmp.error().Message;
    for (int port : {0, 7, 8, kHotplugPorts - 1}) {
      auto added = qmp->Execute("device_add", {{"driver", "virtio-rng-pci"},
                                               {"id", fmt::format("rng{}", port)},
                                               {"bus", HotplugPortId(port)}});
      EXPECT_TRUE(added) << port << ": " << added.error().Message;
    }
    auto beyond = qmp->Execute("device_add", {{"driver", "virtio-rng-pci"},
                                              {"id", "rng_beyond"},
                                              {"bus", HotplugPortId(kHotplugPorts)}});
    ASSERT_FALSE(beyond);
    EXPECT_THAT(beyond.error().Message, ::testing::HasSubstr("QEMU refused device_add"));
  }
  ::kill(static_cast<pid_t>(*pid), SIGKILL);
}

}  // namespace
}  // namespace tesk::vm
