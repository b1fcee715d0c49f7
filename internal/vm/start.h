// Starting the VM, and waiting for a start that another invocation runs.
// The steps of a boot are units of their own: qemu_args.h, pci_layout.h,
// port.h, overlay.h, file_limit.h, launch.h, settle.h, readiness.h; the run
// state it leaves is in runstate.h.
#pragma once

#include "internal/config/config.h"
#include "internal/config/paths.h"
#include "internal/platform/error.h"
#include "internal/workspace/registry.h"

namespace tesk::vm {

// Boots the VM under the VM and boot locks, sharing every workspace in the
// registry file once registrations have settled (read under the registry
// lock), and those of `reg`, which is only read.
platform::Result<> Start(const config::Paths& paths, const config::Config& cfg,
                         const workspace::Registry& reg);
// Start for callers that only need a running VM: a VM found running, also
// one that another invocation booted while this one waited for the VM lock,
// counts as success instead of "VM is already running".
platform::Result<> StartUnlessRunning(const config::Paths& paths, const config::Config& cfg,
                                      const workspace::Registry& reg);

// Returns once no invocation is booting the VM (a VM found running may not
// answer logins yet). Every failure to wait counts as nothing to wait for.
void WaitForBoot(const config::Paths& paths);

}  // namespace tesk::vm
