// The QEMU argument vector of a boot.
#include "internal/vm/qemu_args.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/config/paths.h"
#include "internal/platform/strings.h"
#include "internal/vm/pci_layout.h"
#include "internal/vm/qemu_option.h"

namespace tesk::vm {
namespace {

// Where the guest finds the egress proxy: an address of QEMU's user network
// that its guestfwd serves.
constexpr std::string_view kProxyAddress = "10.0.2.100";
constexpr int kProxyPort = 3128;

}  // namespace

std::string forwardRule(int64_t host, int64_t guest) {
  return fmt::format("tcp:127.0.0.1:{}-:{}", host, guest);
}

std::string netdevOption(const config::Paths& paths, const config::VMConfig& vm, int64_t sshPort,
                         const std::string& proxyProgram) {
  std::string opt = "user,id=n0,hostfwd=" + forwardRule(sshPort, 22);
  for (const config::Forward& f : vm.Forwards) opt += ",hostfwd=" + forwardRule(f.Host, f.Guest);
  if (vm.Network == "none" || vm.Network == "allowlist") opt += ",restrict=on";
  if (vm.Network == "allowlist") {
    opt += fmt::format(",guestfwd=tcp:{}:{}-cmd:{}", kProxyAddress, kProxyPort,
                       OptionValue(proxyCommand(paths, proxyProgram)));
  }
  return opt;
}

std::string proxyCommand(const config::Paths& paths, const std::string& program) {
  // guestfwd splits its command line with shell rules.
  return platform::ShellQuote(program) + " egress-proxy " +
         platform::ShellQuote(paths.AbsolutePath(paths.EgressConfig));
}

std::vector<std::string> buildQEMUArgs(const config::Paths& paths, const config::Config& cfg,
                                       int64_t sshPort, const std::vector<Mount>& mounts,
                                       const std::string& proxyProgram) {
  return buildQEMUArgs(paths, cfg, sshPort, mounts, ShareKind::k9p, proxyProgram);
}

std::vector<std::string> buildQEMUArgs(const config::Paths& paths, const config::Config& cfg,
                                       int64_t sshPort, const std::vector<Mount>& mounts,
                                       ShareKind kind, const std::string& proxyProgram) {
  // TCG cannot offer the host's CPU model; "max" is its fullest one.
  const bool tcg = cfg.VM.Accel == "tcg";
  // One option and its value per line.
  // clang-format off
  std::vector<std::string> args = {
      "-machine", "q35",
      "-accel", tcg ? "tcg" : "kvm",
      "-cpu", tcg ? "max" : "host",
      "-m", cfg.VM.Memory,
      "-smp", std::to_string(cfg.VM.CPUs),
      "-display", "none",
      "-daemonize",
      "-pidfile", paths.AbsolutePath(paths.PIDFile),
      "-drive", fmt::format("file={},if=virtio,format=qcow2{}",
                            OptionValue(paths.AbsolutePath(paths.Overlay)),
                            cfg.VM.Discard ? ",discard=unmap,detect-zeroes=unmap" : ""),
      "-netdev", netdevOption(paths, cfg.VM, sshPort, proxyProgram),
      "-device", "virtio-net-pci,netdev=n0",
      "-serial", "file:" + paths.AbsolutePath(paths.SerialLog),
      // The control socket: QEMU's run state (a guest paused by a disk that
      // cannot grow), and the shares added while a virtiofs VM runs.
      "-qmp", "unix:" + OptionValue(paths.QMPControlSocket) + ",server=on,wait=off",
  };
  // clang-format on
  // What the guest learns about this boot, each only with its key set.
  if (cfg.VM.Network == "allowlist") {
    args.push_back("-fw_cfg");
    args.push_back(
        fmt::format("name=opt/tesk/egress,string=http://{}:{}", kProxyAddress, kProxyPort));
  }
  if (cfg.VM.Discard) {
    args.push_back("-fw_cfg");
    args.push_back("name=opt/tesk/discard,string=1");
  }
  if (cfg.VM.MemoryReclaim) {
    args.push_back("-device");
    args.push_back("virtio-balloon-pci,free-page-reporting=on");
  }
  const bool vfs = kind == ShareKind::kVirtiofs;
  if (vfs) {
    // vhost-user devices reach the guest's memory through a shared mapping
    // of all of it.
    const std::string backend =
        "memory-backend-memfd,id=mem,size=" + OptionValue(cfg.VM.Memory) + ",share=on";
    args.insert(args.end(), {"-object", backend, "-numa", "node,memdev=mem", "-fw_cfg",
                             "name=opt/tesk/share,string=virtiofs"});
    // The spare ports through which shares are added while the VM runs.
    for (int port = 0; port < kHotplugPorts; ++port) {
      args.push_back("-device");
      args.push_back(HotplugPortDevice(port));
    }
  }
  // One virtiofs share: its daemon's socket and the device, at `where`
  // (",bus=...,addr=..." behind a bridge, else empty).
  auto virtiofsShare = [&](int index, const Mount& m, const std::string& where) {
    const std::string id = fmt::format("vfs{}", index);
    args.push_back("-chardev");
    args.push_back(fmt::format("socket,id={},path={}", id, OptionValue(m.Socket)));
    args.push_back("-device");
    args.push_back(
        fmt::format("vhost-user-fs-pci,chardev={},tag={}{}", id, OptionValue(m.Tag), where));
  };

  const int rootShares = RootSharesFor(cfg.VM, vfs);
  const int total = static_cast<int>(mounts.size());
  const int bridges = BridgesFor(total, rootShares);
  const int rootBridges = std::min(bridges, rootShares);
  const int onRoot = total > rootShares ? rootShares - rootBridges : total;

  for (int i = 0; i < onRoot; ++i) {
    const Mount& m = mounts[static_cast<size_t>(i)];
    if (vfs) {
      virtiofsShare(i, m, "");
      continue;
    }
    const std::string tag = OptionValue(m.Tag);
    args.push_back("-virtfs");
    args.push_back(fmt::format("local,path={},mount_tag={},security_model=mapped-xattr,id={}",
                               OptionValue(paths.AbsolutePath(m.HostPath)), tag, tag));
  }
  // Bridges beyond the root bus's slots sit behind earlier bridges, in the
  // order they are numbered: bridge 0 takes the first 31 of them, bridge 1
  // the next 31, and so on. A bridge's own child bridges take its lowest
  // slots, its shares the slots after them. Every bridge is listed after its
  // parent, as QEMU needs the bus to exist.
  auto childBridges = [&](int b) {
    return std::clamp(bridges - rootBridges - b * kBridgeSlots, 0, kBridgeSlots);
  };
  for (int b = 0, next = onRoot; b < bridges; ++b) {
    const std::string bridge = fmt::format("tesk_bridge{}", b);
    args.push_back("-device");
    if (b < rootBridges) {
      args.push_back(fmt::format("pci-bridge,id={},chassis_nr={}", bridge, b + 1));
    } else {
      const int nested = b - rootBridges;
      args.push_back(fmt::format("pci-bridge,id={},chassis_nr={},bus=tesk_bridge{},addr={:#x}",
                                 bridge, b + 1, nested / kBridgeSlots,
                                 nested % kBridgeSlots + kBridgeFirstSlot));
    }
    for (int slot = childBridges(b); slot < kBridgeSlots && next < total; ++slot, ++next) {
      const Mount& m = mounts[static_cast<size_t>(next)];
      if (vfs) {
        virtiofsShare(next, m, fmt::format(",bus={},addr={:#x}", bridge, slot + kBridgeFirstSlot));
        continue;
      }
      const std::string tag = OptionValue(m.Tag);
      args.push_back("-fsdev");
      args.push_back(fmt::format("local,id={},path={},security_model=mapped-xattr", tag,
                                 OptionValue(paths.AbsolutePath(m.HostPath))));
      args.push_back("-device");
      args.push_back(fmt::format("virtio-9p-pci,fsdev={},mount_tag={},bus={},addr={:#x}", tag, tag,
                                 bridge, slot + kBridgeFirstSlot));
    }
  }
  // The guest reads the keys from /sys/firmware/qemu_fw_cfg before its sshd
  // starts; QEMU reads the files when it sets up the machine. Only their
  // paths are on the command line, which every account can read: the host
  // key's private half stays in its 0600 file.
  if (cfg.VM.Login == "key") {
    args.push_back("-fw_cfg");
    args.push_back("name=opt/tesk/ssh_host_key,file=" +
                   OptionValue(paths.AbsolutePath(paths.HostKey)));
    args.push_back("-fw_cfg");
    args.push_back("name=opt/tesk/authorized_keys,file=" +
                   OptionValue(paths.AbsolutePath(paths.LoginKeyPub)));
  }
  return args;
}

}  // namespace tesk::vm
