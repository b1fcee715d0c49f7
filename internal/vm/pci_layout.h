// Where a boot's devices sit on q35's PCI buses: the shares on the root bus
// first, then PCI bridges behind it with the shares behind them, and how
// many shares fit at all; and a virtiofs boot's spare ports for shares added
// while the VM runs. Data only: qemu_args spells it in QEMU's syntax.
#pragma once

#include <string>
#include <variant>
#include <vector>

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

// Where a device sits: slot `Slot`, function `Function` of bus `Bus`, or,
// with `Bus` empty, on the root bus at a slot QEMU chooses.
struct PCIAddress {
  std::string Bus;
  int Slot = 0;
  int Function = 0;
  bool OnRootBus() const { return Bus.empty(); }
};

// A PCI bridge: the id its bus goes by, its chassis number and its place.
struct PCIBridge {
  std::string Id;
  int Chassis = 0;
  PCIAddress At;
};

// Share number `Share` of the boot (in the order given) and its place.
struct PCIShare {
  int Share = 0;
  PCIAddress At;
};

// A spare root port: the id a device added to it names as its bus, its
// physical slot number and its place on the root bus (a multifunction
// device at function 0).
struct HotplugPort {
  std::string Id;
  int Chassis = 1;
  int PhysicalSlot = 0;
  PCIAddress At;
};

// What a boot puts on the PCI buses. `Devices` holds the bridges and the
// shares in the order QEMU must create them (a bridge before what sits
// behind it): the shares on the root bus, then each bridge followed by the
// shares on its bus.
struct PCILayout {
  std::vector<HotplugPort> HotplugPorts;
  std::vector<std::variant<PCIBridge, PCIShare>> Devices;
};

// The layout of `shares` shares under these settings, with or without the
// spare hot-plug ports. The caller checks first that they fit
// (ShareCapacityFor).
PCILayout LayOutShares(const config::VMConfig& vm, int shares, bool hotplugPorts);

// The id of spare port `port` (0 to kHotplugPorts - 1), which a device
// added to it names as its bus.
std::string HotplugPortId(int port);
// Spare port `port`: a root port at slot kHotplugTopSlot - port / 8,
// function port % 8, with physical slot number port + 1.
HotplugPort HotplugPortAt(int port);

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
