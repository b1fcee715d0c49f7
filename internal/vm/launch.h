// Running QEMU for a boot, and waiting for the PID file of the VM it
// daemonized.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/config/paths.h"
#include "internal/platform/clock.h"
#include "internal/platform/error.h"

namespace tesk::vm {

// Kills every process whose command line names our PID file: QEMU's parent
// of a launch cut short, a child half-way through daemonizing, and the
// daemon (in a session of its own, which a kill of the parent's group
// misses), until none is left (1 s at most).
void KillLaunchedVM(const config::Paths& paths, platform::Clock& clock = platform::RealClock());

// Why a launch failed, as the boot tells the cases apart: Cause in words;
// SSHPortTaken when QEMU could not listen on the SSH forward's port (another
// port may do); ForwardTaken, the rule of vm.forward whose host port QEMU
// could not listen on, when its message names one.
struct LaunchError {
  platform::Error Cause;
  bool SSHPortTaken = false;
  std::optional<config::Forward> ForwardTaken;
};

// Runs QEMU with `args`, its standard error in an unnamed file in StateDir:
// the daemon inherits the descriptor and keeps it until it detaches, so a
// pipe would not reach its end. A failure's cause is the exit status
// followed by what QEMU said, on one line. `forwards` are vm.forward's
// rules, which QEMU names in its message when it cannot set one up. A
// launch that takes longer than `limit`, or that a SIGINT, SIGTERM, SIGHUP
// or SIGQUIT interrupts (kept for ReceivedInterrupt()), is ended: every
// process of it is killed (KillLaunchedVM), and an error says why.
std::expected<void, LaunchError> LaunchQEMU(const config::Paths& paths,
                                            const std::vector<std::string>& args, int64_t sshPort,
                                            const std::vector<config::Forward>& forwards,
                                            std::chrono::milliseconds limit);

// When the PID file was last written, if it exists.
std::optional<timespec> PIDFileWritten(const config::Paths& paths);
// Waits up to 5 s for the PID file of the QEMU just launched. A file left by
// a VM that ended by itself is still there until QEMU writes over it:
// `before` is when it was written, and only a file written since counts.
platform::Result<> WaitForPIDFile(const config::Paths& paths, std::optional<timespec> before,
                                  platform::Clock& clock = platform::RealClock());

}  // namespace tesk::vm
