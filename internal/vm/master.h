// The SSH control master of a VM boot (vm.ssh_multiplex): one authenticated
// connection that run and ssh share instead of logging in each time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "internal/config/paths.h"
#include "internal/locks/locks.h"
#include "internal/platform/clock.h"
#include "internal/platform/error.h"
#include "internal/platform/files.h"
#include "internal/vm/ssh.h"

namespace tesk::vm {

// True when a master answers on SSHControlSocket.
bool MasterAlive(const config::Paths& paths);

// Makes sure a master for the VM at `port` runs. One that answers is kept;
// anything else at the socket's place is ended and removed first. The error
// says why no master could be had; callers then log in without one.
// The master logs in once (password or key); under emulation that takes a
// second or two, never the default limit. `clock` times the wait.
inline constexpr std::chrono::milliseconds kMasterStartTimeout{30000};
platform::Result<> StartMaster(const config::Paths& paths, int64_t port, const GuestLogin& login,
                               std::chrono::milliseconds timeout = kMasterStartTimeout,
                               platform::Clock& clock = platform::RealClock());

// Ends the master (ssh -O exit) and removes its socket. Does nothing, and
// starts nothing, when there is no socket.
void EndMaster(const config::Paths& paths);

// Sessions through the master stay below what the guest's sshd allows on
// one connection (MaxSessions, 10 by default), with room for sessions that
// have ended here but are not yet closed in the guest.
inline constexpr int kMasterSessions = locks::kMasterSessions;

// One of the kMasterSessions session slots (locks.h), held until the value
// is destroyed (or the process ends). Waits up to `wait` for a free slot;
// empty when none became free, or when the slots cannot be locked at all.
// `clock` times the wait and its pauses.
std::optional<locks::Held> AcquireMasterSession(const config::Paths& paths,
                                                std::chrono::milliseconds wait,
                                                platform::Clock& clock = platform::RealClock());

}  // namespace tesk::vm
