// The QEMU argument vector of a boot: machine, disk, network (the SSH
// forward, vm.forward and the egress policy), the shares on the PCI layout
// of pci_layout.h, and the firmware config entries the guest reads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/config/paths.h"
#include "internal/vm/qemu_option.h"

namespace tesk::vm {

// One host directory exported to the guest.
struct Mount {
  std::string Tag;
  std::string HostPath;
  // virtiofs: the daemon's socket. Cache: written only by the guest.
  std::string Socket;
  bool Cache = false;
};

// `proxyProgram` is the tesk binary that QEMU's guestfwd runs for each
// connection to the egress proxy (vm.network = "allowlist" only). With
// virtiofs every mount needs its Socket; the guest learns which kind it got
// from the firmware entry opt/tesk/share. With vm.login = "key" the vector
// ends with the firmware config entries opt/tesk/ssh_host_key holding
// HostKey, the private host key the guest's sshd then presents, and
// opt/tesk/authorized_keys holding LoginKeyPub, the public key the guest
// then accepts alone.
std::vector<std::string> buildQEMUArgs(const config::Paths& paths, const config::Config& cfg,
                                       int64_t sshPort, const std::vector<Mount>& mounts,
                                       ShareKind kind, const std::string& proxyProgram = "tesk");
std::vector<std::string> buildQEMUArgs(const config::Paths& paths, const config::Config& cfg,
                                       int64_t sshPort, const std::vector<Mount>& mounts,
                                       const std::string& proxyProgram = "tesk");
// The -netdev value: SSH's forward, vm.forward's, and the egress policy.
std::string NetdevOption(const config::Paths& paths, const config::VMConfig& vm, int64_t sshPort,
                         const std::string& proxyProgram);
// The command line guestfwd runs per proxy connection, each word quoted.
std::string ProxyCommand(const config::Paths& paths, const std::string& program);
// The -device value of spare port `port` of pci_layout.h.
std::string HotplugPortDevice(int port);
// A hostfwd rule from loopback port `host` to guest port `guest`, as QEMU
// also names it in its error when the port is taken.
std::string ForwardRule(int64_t host, int64_t guest);

}  // namespace tesk::vm
