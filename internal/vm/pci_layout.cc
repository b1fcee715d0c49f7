// Where the shares go on q35's PCI buses, and how many fit.
#include "internal/vm/pci_layout.h"

#include "internal/config/config.h"

namespace tesk::vm {

// Each bridge gives up one slot of its parent and adds kBridgeSlots.
int bridgesFor(int shares, int rootShares) {
  if (shares <= rootShares) return 0;
  return (shares - rootShares + kBridgeSlots - 2) / (kBridgeSlots - 1);
}

// Root-bus slots left for shares: the balloon device of vm.memory_reclaim
// takes one.
int rootSharesFor(const config::VMConfig& vm) {
  return kRootBusShares - (vm.MemoryReclaim ? 1 : 0);
}

int shareCapacityFor(int rootShares) { return rootShares + kMaxBridges * (kBridgeSlots - 1); }

int shareCapacity() { return shareCapacityFor(kRootBusShares); }

}  // namespace tesk::vm
