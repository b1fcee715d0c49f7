// How long the VM layer waits for what: the readiness wait of a start, the
// stop's liveness checks and the guest flush before it. The defaults are the
// usual values; the settings can lengthen or shorten each limit.
#pragma once

#include <chrono>

#include "internal/config/config.h"
#include "internal/platform/clock.h"

namespace tesk::vm {

struct Timings {
  // The readiness wait: one SSH probe, then a pause, until the limit. The
  // pause is ProbePause during the first FastProbeSpan of the wait, which a
  // boot that comes up at all usually needs, and SlowProbePause after it:
  // a guest that answers is seen soon after its SSH server starts, and one
  // that never does is not probed ten times a second for minutes.
  std::chrono::milliseconds ReadinessTimeout = std::chrono::minutes(2);
  std::chrono::milliseconds ProbePause = std::chrono::milliseconds(100);
  std::chrono::milliseconds FastProbeSpan = std::chrono::seconds(30);
  std::chrono::milliseconds SlowProbePause = std::chrono::seconds(1);
  // After SIGTERM: StopProbes checks, StopProbePause apart (30 s in all),
  // then SIGKILL and a wait of up to one second for the process to go. A
  // QEMU told to end exits within milliseconds, so the checks are close.
  int StopProbes = 1500;
  std::chrono::milliseconds StopProbePause = std::chrono::milliseconds(20);
  // The "sync" login asked of the guest before SIGTERM is cut after this.
  std::chrono::milliseconds FlushLimit = std::chrono::seconds(10);
  // The clock the waits read and sleep on.
  platform::Clock* Time = &platform::RealClock();

  bool operator==(const Timings&) const = default;
};

// The timings that the settings ask for. A limit shorter than one of the
// usual pauses shortens that pause to the limit, so that the limit holds.
Timings TimingsFor(const config::VMConfig& vm);

}  // namespace tesk::vm
