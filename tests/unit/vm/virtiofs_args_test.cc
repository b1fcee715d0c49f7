// virtiofs shares in the QEMU vector: shared memory, one device per share, and
// the PCI layout.
#include "internal/vm/virtiofs.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/config/paths.h"
#include "internal/platform/dirs.h"
#include "internal/platform/files.h"
#include "internal/platform/strings.h"
#include "internal/platform/system.h"
#include "internal/vm/pci_layout.h"
#include "tests/unit/fake_clock.h"
#include "tests/unit/support.h"
#include "tests/unit/vm/qemu_options.h"

namespace tesk::vm {
namespace {

using Args = std::vector<std::string>;
using test_support::All;
using test_support::Devices;
using test_support::One;
using test_support::Options;
using test_support::OptionsOf;
using ::testing::HasSubstr;

config::Config Cfg() {
  config::Config cfg;
  cfg.VM.Memory = "2G";
  cfg.VM.CPUs = 2;
  return cfg;
}

class VirtiofsArgsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_.PIDFile = "/s/vm.pid";
    paths_.Overlay = "/s/tesk-dev.qcow2";
    paths_.SerialLog = "/s/serial.log";
  }
  config::Paths paths_;
};

// The memory backend at the configured size, the firmware entry and the
// spare ports, and per share a socket and a device with its tag in place of
// the 9p share; the rest of the vector, the control socket included, is the
// 9p vector's.
TEST_F(VirtiofsArgsTest, SharedMemoryAndOneDevicePerShare) {
  paths_.QMPControlSocket = "/r/ab-qmp.sock";
  std::vector<Mount> mounts = {{"cargo_home", "/c/cargo", "/r/ab-vfs0.sock", true},
                               {"ws_0badf00d", "/p/one", "/r/ab-vfs1.sock"}};
  Options nineP = OptionsOf(buildQEMUArgs(paths_, Cfg(), 2222, mounts));
  Options vfs = OptionsOf(buildQEMUArgs(paths_, Cfg(), 2222, mounts, ShareKind::kVirtiofs));
  EXPECT_EQ(One(nineP, "-qmp"), "unix:/r/ab-qmp.sock,server=on,wait=off");
  ASSERT_EQ(All(nineP, "-virtfs").size(), 2u);
  Options want = nineP;
  want.erase("-virtfs");
  want["-object"] = {"memory-backend-memfd,id=mem,size=2G,share=on"};
  want["-numa"] = {"node,memdev=mem"};
  want["-fw_cfg"] = {"name=opt/tesk/share,string=virtiofs"};
  for (int port = 0; port < kHotplugPorts; ++port) {
    want["-device"].push_back(HotplugPortDevice(port));
  }
  want["-chardev"] = {"socket,id=vfs0,path=/r/ab-vfs0.sock", "socket,id=vfs1,path=/r/ab-vfs1.sock"};
  for (std::string d : {"vhost-user-fs-pci,chardev=vfs0,tag=cargo_home",
                        "vhost-user-fs-pci,chardev=vfs1,tag=ws_0badf00d"}) {
    want["-device"].push_back(d);
  }
  EXPECT_EQ(vfs, want);
  // The ports' spelling, at both ends of their slots.
  EXPECT_EQ(Devices(vfs, "pcie-root-port").front(),
            "pcie-root-port,id=tesk_hp0,bus=pcie.0,chassis=1,slot=1,addr=0x1e.0,multifunction=on,"
            "io-reserve=0");
  EXPECT_EQ(Devices(vfs, "pcie-root-port").back(),
            "pcie-root-port,id=tesk_hp31,bus=pcie.0,chassis=1,slot=32,addr=0x1b.7,io-reserve=0");
  for (const auto& [option, values] : nineP) {
    for (const std::string& a : values) {
      EXPECT_THAT(a, ::testing::Not(HasSubstr("memfd")));
      EXPECT_THAT(a, ::testing::Not(HasSubstr("fw_cfg")));
      EXPECT_THAT(a, ::testing::Not(HasSubstr("pcie-root-port")));
    }
  }
  EXPECT_FALSE(nineP.contains("-fw_cfg"));
}

// Beyond the root bus the devices sit behind the same bridges, at the same
// slots, as 9p shares do; the root bus holds kHotplugSlots fewer of them,
// its top slots being the spare ports'.
TEST_F(VirtiofsArgsTest, BridgesAsFor9pOnAShorterRootBus) {
  auto mounts = [](int n) {
    std::vector<Mount> out;
    for (int i = 0; i < n; ++i) {
      out.push_back({"ws_" + std::to_string(10000000 + i), "/w/" + std::to_string(i),
                     "/r/s" + std::to_string(i)});
    }
    return out;
  };
  auto placement = [](const Args& args, const std::string& device) {
    std::vector<std::string> out;
    for (const std::string& a : args) {
      if (a.starts_with("pci-bridge")) out.push_back(a);
      if (!a.starts_with(device)) continue;
      size_t bus = a.find(",bus=");
      out.push_back(bus == std::string::npos ? "root" : a.substr(bus));
    }
    return out;
  };
  // 60 virtiofs shares sit behind the bridges as 9p's 60 + kHotplugSlots.
  Args nineP = buildQEMUArgs(paths_, Cfg(), 2222, mounts(60 + kHotplugSlots));
  Args vfs = buildQEMUArgs(paths_, Cfg(), 2222, mounts(60), ShareKind::kVirtiofs);
  auto want = placement(nineP, "virtio-9p-pci");
  // The 9p shares on the root bus are -virtfs options, without a device.
  size_t onRoot = 0;
  for (const std::string& a : nineP) onRoot += a == "-virtfs";
  ASSERT_GT(onRoot, static_cast<size_t>(kHotplugSlots));
  want.insert(want.begin(), onRoot - kHotplugSlots, "root");
  EXPECT_EQ(placement(vfs, "vhost-user-fs-pci"), want);
}

// The devices QEMU places itself on the root bus (no "bus="): the display,
// the disk and the network card, the balloon, the shares and the bridges
// there. However many shares, they fit in the slots below the spare ports
// (slot 0 is the host bridge), so no device of the vector takes a slot
// that a port names. The ports themselves: each function of their slots
// once, a multifunction device at function 0, distinct physical slots and
// ids.
TEST_F(VirtiofsArgsTest, SparePortsKeepTheirSlots) {
  for (bool balloon : {false, true}) {
    for (int n : {0, 1, 22, 23, 24, 60, 400}) {
      SCOPED_TRACE(testing::Message() << n << " shares, balloon " << balloon);
      config::Config cfg = Cfg();
      cfg.VM.MemoryReclaim = balloon;
      std::vector<Mount> mounts;
      for (int i = 0; i < n; ++i) {
        mounts.push_back({"ws_" + std::to_string(i), "/w", "/r/s" + std::to_string(i)});
      }
      Args vfs = buildQEMUArgs(paths_, cfg, 2222, mounts, ShareKind::kVirtiofs);
      int placedByQEMU = 1;  // the display
      std::set<std::string> addrs, ids, slots;
      for (size_t i = 0; i + 1 < vfs.size(); ++i) {
        if (vfs[i] == "-drive") ++placedByQEMU;
        if (vfs[i] != "-device") continue;
        const std::string& d = vfs[i + 1];
        if (d.starts_with("pcie-root-port,")) {
          std::string addr = d.substr(d.find(",addr=") + 6);
          addr = addr.substr(0, addr.find(','));
          EXPECT_TRUE(addrs.insert(addr).second) << d;
          EXPECT_EQ(addr.ends_with(".0"), d.find(",multifunction=on") != std::string::npos) << d;
          EXPECT_TRUE(ids.insert(d.substr(0, d.find(",bus="))).second) << d;
          EXPECT_TRUE(
              slots.insert(d.substr(d.find(",slot="), d.find(",addr=") - d.find(",slot="))).second)
              << d;
          continue;
        }
        if (d.find(",bus=") == std::string::npos) ++placedByQEMU;
      }
      EXPECT_EQ(static_cast<int>(addrs.size()), kHotplugPorts);
      std::set<std::string> want;
      for (int slot = kHotplugTopSlot - kHotplugSlots + 1; slot <= kHotplugTopSlot; ++slot) {
        for (int f = 0; f < kPortsPerSlot; ++f) want.insert(fmt::format("{:#x}.{}", slot, f));
      }
      EXPECT_EQ(addrs, want);
      EXPECT_LE(placedByQEMU, kHotplugTopSlot - kHotplugSlots);
    }
  }
}

// The capacity of a virtiofs boot: its bridges and the spare ports share
// the 255 bus numbers, so the most shares it takes need every one of them
// and one share more would need one beyond.
TEST(VirtiofsCapacityTest, PortsAndBridgesShareTheBusNumbers) {
  for (bool balloon : {false, true}) {
    config::VMConfig vm;
    vm.MemoryReclaim = balloon;
    const int root = RootSharesFor(vm, true);
    EXPECT_EQ(root, RootSharesFor(vm) - kHotplugSlots);
    const int most = ShareCapacityFor(root, kHotplugPorts);
    EXPECT_EQ(BridgesFor(most, root) + kHotplugPorts, kMaxBridges) << balloon;
    EXPECT_GT(BridgesFor(most + 1, root) + kHotplugPorts, kMaxBridges) << balloon;
  }
}

TEST_F(VirtiofsArgsTest, CommasInSocketTagAndMemoryAreEscaped) {
  Args vfs =
      buildQEMUArgs(paths_, Cfg(), 2222, {{"t,x", "/p", "/r,s/0.sock"}}, ShareKind::kVirtiofs);
  EXPECT_THAT(vfs, ::testing::Contains("socket,id=vfs0,path=/r,,s/0.sock"));
  EXPECT_THAT(vfs, ::testing::Contains("vhost-user-fs-pci,chardev=vfs0,tag=t,,x"));
}

}  // namespace
}  // namespace tesk::vm
