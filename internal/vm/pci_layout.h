// Where a boot's shares sit on q35's PCI buses: the root bus first, then
// PCI bridges behind it, and how many shares fit at all; and a virtiofs
// boot's spare ports for shares added while the VM runs.
#pragma once

#include <string>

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

// A virtiofs boot's spare PCI Express root ports, each of which takes one
// share added while the VM runs (conventional bridges offer no hot-plug
// that the guest notices by itself). They are packed eight to a root-bus
// slot, as the functions of multifunction devices, in the slots below
// 0x1f (the chipset's own): kHotplugSlots slots fewer for boot shares on
// the root bus, and one bus number each.
inline constexpr int kHotplugPorts = 32;
inline constexpr int kPortsPerSlot = 8;
inline constexpr int kHotplugSlots = kHotplugPorts / kPortsPerSlot;
inline constexpr int kHotplugTopSlot = 0x1e;

// The id of spare port `port` (0 to kHotplugPorts - 1), which a device
// added to it names as its bus.
std::string HotplugPortId(int port);
// Its -device value: a root port at slot kHotplugTopSlot - port / 8,
// function port % 8, with physical slot number port + 1 and no I/O window
// (virtiofs devices have none, and 32 windows would exhaust the 64 KiB of
// I/O space).
std::string HotplugPortDevice(int port);

// The bridges that `shares` shares need when `rootShares` fit on the root bus.
int BridgesFor(int shares, int rootShares);
// Root-bus slots left for shares under these settings, with or without the
// spare hot-plug ports.
int RootSharesFor(const config::VMConfig& vm, bool hotplugPorts = false);
// Shares that fit with `rootShares` on the root bus, as far as PCI bus
// numbers reach (`hotplugPorts` of them taken by spare ports); a start with
// more fails before QEMU is run.
int ShareCapacityFor(int rootShares, int hotplugPorts = 0);
// ShareCapacityFor the whole root bus (no balloon device).
int ShareCapacity();

}  // namespace tesk::vm
