// The QEMU vector tests' fixture: paths and settings to build a vector from,
// whether a real QEMU is here, and the PCI layout of the shares read back.
#pragma once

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
#include "tests/unit/vm/qemu_options.h"
#include "tests/unit/vm/stub_dir.h"

namespace tesk::vm::test_support {

// Whether the real QEMU can be run here.
inline bool QEMUInstalled() {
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

inline Layout Parse(const Args& args) {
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

}  // namespace tesk::vm::test_support
