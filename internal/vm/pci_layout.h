// Where a boot's shares sit on q35's PCI buses: the root bus first, then
// PCI bridges behind it, and how many shares fit at all.
#pragma once

#include "internal/config/config.h"

namespace tesk::vm {

// q35's root bus holds 27 9p devices beside the disk and the network card;
// further shares go behind PCI bridges, each of which takes one root slot
// itself and offers slots 1 to 31 (slot 0 is left to the bridge).
inline constexpr int kRootBusShares = 27;
inline constexpr int kBridgeFirstSlot = 1;
inline constexpr int kBridgeSlots = 31;
// Every bridge opens a bus of its own; bus numbers are 8 bits wide and 0 is
// the root bus, which leaves 255. Chassis numbers run from 1 to 255 too.
inline constexpr int kMaxBridges = 255;

// The bridges that `shares` shares need when `rootShares` fit on the root bus.
int bridgesFor(int shares, int rootShares);
// Root-bus slots left for shares under these settings.
int rootSharesFor(const config::VMConfig& vm);
// Shares that fit with `rootShares` on the root bus, as far as PCI bus
// numbers reach; a start with more fails before QEMU is run.
int shareCapacityFor(int rootShares);
// shareCapacityFor the whole root bus (no balloon device).
int shareCapacity();

}  // namespace tesk::vm
