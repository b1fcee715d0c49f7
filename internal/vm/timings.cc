#include "internal/vm/timings.h"

#include <algorithm>

namespace tesk::vm {

Timings TimingsFor(const config::VMConfig& vm) {
  Timings t;
  t.ReadinessTimeout = vm.ReadinessTimeout;
  t.ProbePause = std::min(t.ProbePause, vm.ReadinessTimeout);
  t.SlowProbePause = std::min(t.SlowProbePause, vm.ReadinessTimeout);
  t.StopProbePause = std::min(t.StopProbePause, vm.StopTimeout);
  // As many checks as fit in the limit, rounded up.
  t.StopProbes = static_cast<int>(
      (vm.StopTimeout + t.StopProbePause - std::chrono::milliseconds(1)) / t.StopProbePause);
  t.FlushLimit = vm.FlushLimit;
  return t;
}

}  // namespace tesk::vm
