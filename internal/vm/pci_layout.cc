// Where the shares go on q35's PCI buses, and how many fit.
#include "internal/vm/pci_layout.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "internal/config/config.h"

namespace tesk::vm {
namespace {

std::string bridgeId(int bridge) { return fmt::format("tesk_bridge{}", bridge); }

}  // namespace

// Bridges beyond the root bus's slots sit behind earlier bridges, in the
// order they are numbered: bridge 0 takes the first 31 of them, bridge 1
// the next 31, and so on. A bridge's own child bridges take its lowest
// slots, its shares the slots after them.
PCILayout LayOutShares(const config::VMConfig& vm, int shares, bool hotplugPorts) {
  PCILayout layout;
  if (hotplugPorts) {
    for (int port = 0; port < kHotplugPorts; ++port) {
      layout.HotplugPorts.push_back(HotplugPortAt(port));
    }
  }
  const int rootShares = RootSharesFor(vm, hotplugPorts);
  const int bridges = BridgesFor(shares, rootShares);
  const int rootBridges = std::min(bridges, rootShares);
  const int onRoot = shares > rootShares ? rootShares - rootBridges : shares;
  auto childBridges = [&](int b) {
    return std::clamp(bridges - rootBridges - b * kBridgeSlots, 0, kBridgeSlots);
  };

  int next = 0;
  for (; next < onRoot; ++next) layout.Devices.emplace_back(PCIShare{.Share = next});
  for (int b = 0; b < bridges; ++b) {
    PCIBridge bridge{.Id = bridgeId(b), .Chassis = b + 1};
    if (b >= rootBridges) {
      const int nested = b - rootBridges;
      bridge.At = {.Bus = bridgeId(nested / kBridgeSlots),
                   .Slot = nested % kBridgeSlots + kBridgeFirstSlot};
    }
    layout.Devices.emplace_back(bridge);
    for (int slot = childBridges(b); slot < kBridgeSlots && next < shares; ++slot, ++next) {
      layout.Devices.emplace_back(
          PCIShare{.Share = next, .At = {.Bus = bridge.Id, .Slot = slot + kBridgeFirstSlot}});
    }
  }
  return layout;
}

// Each bridge gives up one slot of its parent and adds kBridgeSlots.
int BridgesFor(int shares, int rootShares) {
  if (shares <= rootShares) return 0;
  return (shares - rootShares + kBridgeSlots - 2) / (kBridgeSlots - 1);
}

// Root-bus slots left for shares: the balloon device of vm.memory_reclaim
// takes one.
int RootSharesFor(const config::VMConfig& vm, bool hotplugPorts) {
  return kRootBusShares - (vm.MemoryReclaim ? 1 : 0) - (hotplugPorts ? kHotplugSlots : 0);
}

int ShareCapacityFor(int rootShares, int hotplugPorts) {
  return rootShares + (kMaxBridges - hotplugPorts) * (kBridgeSlots - 1);
}

std::string HotplugPortId(int port) { return fmt::format("tesk_hp{}", port); }

HotplugPort HotplugPortAt(int port) {
  return {.Id = HotplugPortId(port),
          .PhysicalSlot = port + 1,
          .At = {.Bus = "pcie.0",
                 .Slot = kHotplugTopSlot - port / kPortsPerSlot,
                 .Function = port % kPortsPerSlot}};
}

int ShareCapacity() { return ShareCapacityFor(kRootBusShares); }

}  // namespace tesk::vm
