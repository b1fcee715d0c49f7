// Stopping the VM: the guest's flush, SIGTERM and SIGKILL, and the clean-up
// of what a boot left running beside QEMU (the SSH master, the virtiofs
// daemons) and of the run-state files.
#pragma once

#include "internal/config/config.h"
#include "internal/config/paths.h"
#include "internal/platform/error.h"
#include "internal/vm/timings.h"

namespace tesk::vm {

// Stops the VM recorded in PIDFile. The caller holds the VM lock (locks.h).
// The run-state files are removed only while they still name the VM stopped.
// `cfg` is the settings as the caller loaded them: they give the stop's
// timings and the flush its login. Settings that did not load give the
// usual timings and no flush (the caller says so).
platform::Result<> Stop(const config::Paths& paths, const platform::Result<config::Config>& cfg);
// Stop with the given timings instead of those of the settings.
platform::Result<> Stop(const config::Paths& paths, const platform::Result<config::Config>& cfg,
                        const Timings& timings);

// Ends the SSH master and the virtiofs daemons, and removes every file of
// RunStateFiles (runstate.h).
void cleanupStateFiles(const config::Paths& paths);

}  // namespace tesk::vm
