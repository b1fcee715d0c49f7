// Where the shares go on q35's PCI buses, and how many fit.
#include "internal/vm/pci_layout.h"

#include <fmt/format.h>

#include "internal/config/config.h"

namespace tesk::vm {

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

std::string HotplugPortDevice(int port) {
  const int slot = kHotplugTopSlot - port / kPortsPerSlot;
  const int function = port % kPortsPerSlot;
  return fmt::format(
      "pcie-root-port,id={},bus=pcie.0,chassis=1,slot={},addr={:#x}.{}{},io-reserve=0",
      HotplugPortId(port), port + 1, slot, function, function == 0 ? ",multifunction=on" : "");
}

int ShareCapacity() { return ShareCapacityFor(kRootBusShares); }

}  // namespace tesk::vm
