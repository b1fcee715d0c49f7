// The QEMU argument vector of a boot.
#include "internal/vm/qemu_args.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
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

using Args = std::vector<std::string>;

void add(Args& args, std::string_view option, std::string value) {
  args.emplace_back(option);
  args.push_back(std::move(value));
}

// Where a device sits, as its -device value ends: empty on the root bus,
// where QEMU chooses the slot.
std::string placedAt(const PCIAddress& at) {
  if (at.OnRootBus()) return "";
  return fmt::format(",bus={},addr={:#x}", at.Bus, at.Slot);
}

// A spare root port, without an I/O window (virtiofs devices have none, and
// 32 windows would exhaust the 64 KiB of I/O space).
std::string portDevice(const HotplugPort& port) {
  return fmt::format("pcie-root-port,id={},bus={},chassis={},slot={},addr={:#x}.{}{},io-reserve=0",
                     port.Id, port.At.Bus, port.Chassis, port.PhysicalSlot, port.At.Slot,
                     port.At.Function, port.At.Function == 0 ? ",multifunction=on" : "");
}

// A 9p share. On the root bus it is QEMU's -virtfs, which creates the file
// system device and the PCI device together; -virtfs takes no address, so
// elsewhere the two are written as a pair.
void addNinePShare(Args& args, const config::Paths& paths, const Mount& m, const PCIAddress& at) {
  const std::string tag = OptionValue(m.Tag);
  const std::string path = OptionValue(paths.AbsolutePath(m.HostPath));
  if (at.OnRootBus()) {
    add(args, "-virtfs",
        fmt::format("local,path={},mount_tag={},security_model=mapped-xattr,id={}", path, tag,
                    tag));
    return;
  }
  add(args, "-fsdev", fmt::format("local,id={},path={},security_model=mapped-xattr", tag, path));
  add(args, "-device",
      fmt::format("virtio-9p-pci,fsdev={},mount_tag={}{}", tag, tag, placedAt(at)));
}

// A virtiofs share: the socket of its daemon, and the device.
void addVirtiofsShare(Args& args, int index, const Mount& m, const PCIAddress& at) {
  const std::string id = fmt::format("vfs{}", index);
  add(args, "-chardev", fmt::format("socket,id={},path={}", id, OptionValue(m.Socket)));
  add(args, "-device",
      fmt::format("vhost-user-fs-pci,chardev={},tag={}{}", id, OptionValue(m.Tag), placedAt(at)));
}

}  // namespace

std::string ForwardRule(int64_t host, int64_t guest) {
  return fmt::format("tcp:127.0.0.1:{}-:{}", host, guest);
}

std::string NetdevOption(const config::Paths& paths, const config::VMConfig& vm, int64_t sshPort,
                         const std::string& proxyProgram) {
  std::string opt = "user,id=n0,hostfwd=" + ForwardRule(sshPort, 22);
  for (const config::Forward& f : vm.Forwards) opt += ",hostfwd=" + ForwardRule(f.Host, f.Guest);
  if (vm.Network == "none" || vm.Network == "allowlist") opt += ",restrict=on";
  if (vm.Network == "allowlist") {
    opt += fmt::format(",guestfwd=tcp:{}:{}-cmd:{}", kProxyAddress, kProxyPort,
                       OptionValue(ProxyCommand(paths, proxyProgram)));
  }
  return opt;
}

std::string ProxyCommand(const config::Paths& paths, const std::string& program) {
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
  const bool vfs = kind == ShareKind::kVirtiofs;
  const PCILayout layout = LayOutShares(cfg.VM, static_cast<int>(mounts.size()), vfs);
  // TCG cannot offer the host's CPU model; "max" is its fullest one.
  const bool tcg = cfg.VM.Accel == "tcg";
  // One option and its value per line.
  // clang-format off
  Args args = {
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
      "-netdev", NetdevOption(paths, cfg.VM, sshPort, proxyProgram),
      "-device", "virtio-net-pci,netdev=n0",
      "-serial", "file:" + paths.AbsolutePath(paths.SerialLog),
      // The control socket: QEMU's run state (a guest paused by a disk that
      // cannot grow), and the shares added while a virtiofs VM runs.
      "-qmp", "unix:" + OptionValue(paths.QMPControlSocket) + ",server=on,wait=off",
  };
  // clang-format on
  // What the guest learns about this boot, each only with its key set.
  if (cfg.VM.Network == "allowlist") {
    add(args, "-fw_cfg",
        fmt::format("name=opt/tesk/egress,string=http://{}:{}", kProxyAddress, kProxyPort));
  }
  if (cfg.VM.Discard) add(args, "-fw_cfg", "name=opt/tesk/discard,string=1");
  if (cfg.VM.MemoryReclaim) add(args, "-device", "virtio-balloon-pci,free-page-reporting=on");
  if (vfs) {
    // vhost-user devices reach the guest's memory through a shared mapping
    // of all of it.
    add(args, "-object",
        "memory-backend-memfd,id=mem,size=" + OptionValue(cfg.VM.Memory) + ",share=on");
    add(args, "-numa", "node,memdev=mem");
    add(args, "-fw_cfg", "name=opt/tesk/share,string=virtiofs");
  }
  // The spare ports through which shares are added while the VM runs.
  for (const HotplugPort& port : layout.HotplugPorts) add(args, "-device", portDevice(port));
  // The shares, caches and workspaces alike, and the bridges they sit behind.
  for (const auto& device : layout.Devices) {
    if (const auto* bridge = std::get_if<PCIBridge>(&device)) {
      add(args, "-device",
          fmt::format("pci-bridge,id={},chassis_nr={}{}", bridge->Id, bridge->Chassis,
                      placedAt(bridge->At)));
      continue;
    }
    const PCIShare& share = std::get<PCIShare>(device);
    const Mount& mount = mounts[static_cast<size_t>(share.Share)];
    if (vfs) {
      addVirtiofsShare(args, share.Share, mount, share.At);
    } else {
      addNinePShare(args, paths, mount, share.At);
    }
  }
  // The guest reads the keys from /sys/firmware/qemu_fw_cfg before its sshd
  // starts; QEMU reads the files when it sets up the machine. Only their
  // paths are on the command line, which every account can read: the host
  // key's private half stays in its 0600 file.
  if (cfg.VM.Login == "key") {
    add(args, "-fw_cfg",
        "name=opt/tesk/ssh_host_key,file=" + OptionValue(paths.AbsolutePath(paths.HostKey)));
    add(args, "-fw_cfg",
        "name=opt/tesk/authorized_keys,file=" + OptionValue(paths.AbsolutePath(paths.LoginKeyPub)));
  }
  return args;
}

std::string HotplugPortDevice(int port) { return portDevice(HotplugPortAt(port)); }

}  // namespace tesk::vm
