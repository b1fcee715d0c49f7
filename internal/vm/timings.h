// How long the VM layer waits for what: the readiness wait of a start, the
// stop's liveness probes and the guest flush before it. The defaults are the
// usual values; the settings can lengthen or shorten each limit.
#pragma once

#include <chrono>

#include "internal/config/config.h"

namespace tesk::vm {

struct Timings {
  // The readiness wait: one SSH probe, then ProbePause, until the limit.
  std::chrono::milliseconds ReadinessTimeout = std::chrono::minutes(2);
  std::chrono::milliseconds ProbePause = std::chrono::seconds(1);
  // After SIGTERM: StopProbes checks, StopProbePause apart, then SIGKILL and
  // one more pause.
  int StopProbes = 30;
  std::chrono::milliseconds StopProbePause = std::chrono::seconds(1);
  // The "sync" login asked of the guest before SIGTERM is cut after this.
  std::chrono::milliseconds FlushLimit = std::chrono::seconds(10);

  bool operator==(const Timings&) const = default;
};

// The timings that the settings ask for. A limit shorter than the usual
// one-second pause shortens the pause to the limit, so that the limit holds.
Timings TimingsFor(const config::VMConfig& vm);

}  // namespace tesk::vm
