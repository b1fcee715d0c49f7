// Shares added to a running VM.
#include "internal/vm/hotplug.h"

#include <sys/stat.h>

#include <set>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/config/paths.h"
#include "internal/locks/locks.h"
#include "internal/platform/files.h"
#include "internal/vm/pci_layout.h"
#include "internal/vm/qemu_args.h"
#include "internal/vm/qmp.h"
#include "internal/vm/runstate.h"
#include "internal/vm/virtiofs.h"

namespace tesk::vm {

using nlohmann::json;
using platform::Result;

// Both ids follow from the port alone, so two shares on different ports cannot clash in QEMU.
std::string HotplugCharDevId(int port) { return fmt::format("tesk_hpc{}", port); }
std::string HotplugDeviceId(int port) { return fmt::format("tesk_hpd{}", port); }

// Runs the whole exchange in one QMP session opened with kQMPLimit. The character device comes
// first because device_add refers to it by id.
Result<> PlugShare(const std::string& qmpSocket, int port, const std::string& tag,
                   const std::string& socket, platform::Clock& clock) {
  QMPSession qmp = TESK_TRY(QMPSession::Open(qmpSocket, clock, kQMPLimit));
  const std::string chardev = HotplugCharDevId(port);
  const json unixAddress = {{"type", "unix"}, {"data", {{"path", socket}}}};
  // With "server" false QEMU is the side that connects, so the daemon must already be listening on
  // `socket`. A failure here returns at once, with no device added yet.
  TESK_TRY(qmp.Execute(
      "chardev-add",
      {{"id", chardev},
       {"backend", {{"type", "socket"}, {"data", {{"addr", unixAddress}, {"server", false}}}}}}));
  auto added = qmp.Execute("device_add", {{"driver", "vhost-user-fs-pci"},
                                          {"id", HotplugDeviceId(port)},
                                          {"chardev", chardev},
                                          {"tag", tag},
                                          {"bus", HotplugPortId(port)}});
  // The result of the removal is dropped so that the caller sees why device_add was refused.
  if (!added) {
    (void)qmp.Execute("chardev-remove", {{"id", chardev}});
    return std::unexpected(added.error());
  }
  return {};
}

// Everything that can be refused cheaply is checked before the daemon starts; then the daemon, the
// device and the records follow in that order, all under the VM lock.
Result<> AddWorkspaceShare(const config::Paths& paths, const config::Config& cfg,
                           const workspace::Workspace& ws, platform::Clock& clock) {
  // One addition at a time, and none beside a boot or a stop.
  auto lock = TESK_TRY(locks::Acquire(paths, locks::Kind::kVM));
  // Asked under the lock, since the VM may have stopped while this call waited for it.
  if (!RunningVMTakesShares(paths)) {
    return platform::Fail(fmt::format(
        "the VM stopped while directory {} was being shared with it; run the command again",
        ws.HostPath));
  }
  auto check = TESK_TRY(CheckWorkspaceShare(paths, ws));
  // Any state but kNotShared ends here as success, before a port is chosen or a daemon started.
  if (check.State != ShareState::kNotShared) return {};

  // The status is kept beyond the directory check: its device and inode go into the share record
  // below.
  auto st = platform::Stat(ws.HostPath);
  if (!st) return platform::Wrap("failed to share directory " + ws.HostPath, st.error());
  if (!S_ISDIR(st->st_mode)) return platform::Fail(ws.HostPath + " is not a directory");

  // Picks the lowest free port: with 0 and 2 taken the loop stops at 1. When it reaches
  // kHotplugPorts, none is free.
  std::set<int> taken;
  for (const HotpluggedShare& h : TESK_TRY(HotpluggedShares(paths))) taken.insert(h.Port);
  int port = 0;
  while (port < kHotplugPorts && taken.contains(port)) ++port;
  if (port == kHotplugPorts) {
    return platform::Fail(fmt::format(
        "Directory {} cannot be shared with the running VM: all {} of its ports for directories "
        "added while it runs are taken; run 'tesk stop' then 'tesk start' to share it (a boot "
        "shares every registered directory)",
        ws.HostPath, kHotplugPorts));
  }

  auto setup = FindVirtiofs(cfg.VM);
  if (!setup) return platform::Wrap("failed to share directory " + ws.HostPath, setup.error());
  auto dir = config::SocketDir(paths);
  if (!dir) return platform::Wrap("failed to share directory " + ws.HostPath, dir.error());
  // The port in the socket's name keeps it apart from the sockets of shares on other ports.
  const Mount m{.Tag = ws.MountTag,
                .HostPath = ws.HostPath,
                .Socket = fmt::format("{}/{}-hp{}.sock", *dir, paths.StateTag(), port)};
  if (auto r = AddDaemon(paths, *setup, m, clock); !r) {
    return platform::Wrap("failed to share directory " + ws.HostPath, r.error());
  }
  // The daemon must be up before this call, as QEMU connects to its socket during chardev-add.
  auto plugged = PlugShare(paths.QMPControlSocket, port, m.Tag, m.Socket, clock);
  // QEMU is connected to the daemon once chardev-add has returned.
  (void)platform::Remove(m.Socket);
  if (!plugged) {
    // PlugShare has already asked QEMU to drop the character device if device_add failed, so the
    // daemon is what remains to be ended here.
    EndDaemon(paths, m.Tag, clock);
    return platform::Fail(
        fmt::format("failed to share directory {} with the running VM: {} (the "
                    "virtiofs daemons log to {})",
                    ws.HostPath, plugged.error().Message, paths.VirtiofsdLog));
  }
  // The identity is that of the directory as it was checked above, before the daemon started, and
  // not a fresh look at the path.
  const SharedDirectory shared{.Tag = ws.MountTag,
                               .HostPath = ws.HostPath,
                               .Device = static_cast<uint64_t>(st->st_dev),
                               .Inode = static_cast<uint64_t>(st->st_ino)};
  if (auto r = RecordHotplugged(paths, {.Port = port, .Tag = ws.MountTag}, shared); !r) {
    return platform::Wrap("failed to share directory " + ws.HostPath, r.error());
  }
  return {};
}

}  // namespace tesk::vm
