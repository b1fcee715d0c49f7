// The readiness wait of a boot: probe logins until the guest's SSH accepts
// one, within the settings' limits.
#pragma once

#include <cstdint>

#include "internal/config/paths.h"
#include "internal/platform/error.h"
#include "internal/platform/process.h"
#include "internal/vm/progress.h"
#include "internal/vm/ssh.h"
#include "internal/vm/timings.h"

namespace tesk::vm {

// What ends the readiness wait early, besides SSH answering: the VM
// recorded in PIDFile having gone (an error), and an interrupt held by
// `hold` (success: the caller asks `hold` and abandons the start).
struct WaitEnds {
  bool FailIfVMEnds = false;
  platform::InterruptHold* Hold = nullptr;
};
// The readiness wait: a probe login, then a pause (timings.ProbePause
// early, timings.SlowProbePause after timings.FastProbeSpan), until one is
// accepted or timings.ReadinessTimeout has passed; `timedOut`, when given,
// tells a wait that ran out from the other failures; `progress`, when given,
// is ticked before each probe and through each pause. With the key login a
// probe that ssh ends refusing the server's host key ends the wait at once,
// with an error that says so: the host key was pinned before the launch.
platform::Result<> waitForSSH(const config::Paths& paths, int64_t port, const GuestLogin& login,
                              const Timings& timings, WaitEnds ends = {}, bool* timedOut = nullptr,
                              BootProgress* progress = nullptr);

}  // namespace tesk::vm
