// A VM that QEMU has paused: its run state over the control socket, told
// apart from a guest that is only slow, and resumed once the cause is gone.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "internal/config/paths.h"
#include "internal/platform/clock.h"
#include "internal/platform/error.h"

namespace tesk::vm {

// How long a question to QEMU about its run state may take in all; QEMU
// answers within milliseconds, paused or not.
inline constexpr std::chrono::milliseconds kRunStateLimit{3000};
// How long a resumed guest is given before its state is asked again: QEMU
// retries the failed disk writes at once and pauses again when they fail.
inline constexpr std::chrono::milliseconds kResumeSettle{300};

// QEMU's run state as query-status gives it: whether the guest runs, and
// QEMU's word for the state ("running", "io-error", "paused", ...).
struct RunState {
  bool Running = true;
  std::string Status;
  bool operator==(const RunState&) const = default;
};

// The running VM's run state over its control socket; empty when it was
// booted without one or does not answer within kRunStateLimit.
std::optional<RunState> RunningVMRunState(const config::Paths& paths,
                                          platform::Clock& clock = platform::RealClock());

// What a paused VM needs and why, in one sentence for the user; `diskDir`
// holds the VM's disk, `diskFull` whether its file system is full.
std::string PausedText(const RunState& state, const std::string& diskDir, bool diskFull);

// What run and ssh found before the login.
enum class PauseOutcome {
  kRunning,  // the guest runs
  kResumed,  // it was paused by a full disk that has room again, and runs now
  kUnknown,  // no control socket, or no answer: the login's own bounds hold
};
// Before a login: a VM paused because its disk could not grow (io-error)
// is resumed once the file system of StateDir, which holds the disk, is no
// longer full; a paused VM that cannot be resumed is an error that says
// what to do. A read-only command never calls this.
platform::Result<PauseOutcome> ResumeIfPaused(const config::Paths& paths,
                                              platform::Clock& clock = platform::RealClock());

// Internal steps, exposed for tests.
// query-status over `socket`, within `limit`.
platform::Result<RunState> QueryRunState(const std::string& socket, platform::Clock& clock,
                                         std::chrono::milliseconds limit);
// ResumeIfPaused on the control socket `socket`, the disk's file system
// judged by `diskFull(diskDir)`.
platform::Result<PauseOutcome> ResumeIfPausedOn(
    const std::string& socket, const std::string& diskDir,
    const std::function<bool(const std::string&)>& diskFull, platform::Clock& clock);

}  // namespace tesk::vm
