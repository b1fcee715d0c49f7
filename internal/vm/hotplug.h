// Shares added to a running virtiofs VM: the workspace's daemon, and its
// device on one of the boot's spare ports through QEMU's control socket.
#pragma once

#include <chrono>

#include "internal/config/config.h"
#include "internal/config/paths.h"
#include "internal/platform/clock.h"
#include "internal/platform/error.h"
#include "internal/workspace/registry.h"

namespace tesk::vm {

// How long the exchange with QEMU may take in all.
inline constexpr std::chrono::milliseconds kQMPLimit{10000};

// Adds the share of `ws` to the running VM, which RunningVMTakesShares:
// starts its virtiofsd, adds its device on the first free spare port and
// records it (HotplugFile, SharesFile with the directory's identity, the
// daemon record). Takes the VM lock, so the caller holds none; a share that
// another invocation added meanwhile counts as success. A failure leaves
// nothing behind: the daemon ended, QEMU's new character device removed,
// the records as they were. With every spare port taken the error says so
// and how to share the directory all the same.
platform::Result<> AddWorkspaceShare(const config::Paths& paths, const config::Config& cfg,
                                     const workspace::Workspace& ws,
                                     platform::Clock& clock = platform::RealClock());

// Internal steps, exposed for tests.
// The QMP exchange that adds the device of `tag`, whose daemon listens on
// `socket`, on spare port `port`: chardev-add, then device_add; a refused
// device_add removes the character device again.
platform::Result<> PlugShare(const std::string& qmpSocket, int port, const std::string& tag,
                             const std::string& socket, platform::Clock& clock);
// The ids of the character device and the device on spare port `port`.
std::string HotplugCharDevId(int port);
std::string HotplugDeviceId(int port);

}  // namespace tesk::vm
