// The waits' time limits and how the settings give them.
#include "internal/vm/timings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/config/config.h"

namespace tesk::vm {
namespace {

using namespace std::chrono_literals;

// Checks the defaults first, then feeds boot, stop and flush limits through TimingsFor and
// compares the result field by field.
TEST(TimingsTest, DefaultsAndSettings) {
  const Timings usual;
  EXPECT_EQ(usual.ReadinessTimeout, 2min);
  EXPECT_EQ(usual.ProbePause, 100ms);
  EXPECT_EQ(usual.FastProbeSpan, 30s);
  EXPECT_EQ(usual.SlowProbePause, 1s);
  // With the 20 ms pause below, 1500 probes span 30 s.
  EXPECT_EQ(usual.StopProbes, 1500);
  EXPECT_EQ(usual.StopProbePause, 20ms);
  EXPECT_EQ(usual.FlushLimit, 10s);
  // The default settings give exactly the usual timings.
  EXPECT_EQ(TimingsFor(config::VMConfig{}), usual);

  struct Case {
    std::chrono::milliseconds boot, stop, sync;
    // Fields that a row leaves out keep their defaults, so they must come through TimingsFor
    // unchanged.
    Timings want;
  };
  // The stop limit becomes a probe count, rounded up: 2510 ms / 20 ms = 125.5 gives 126. A limit
  // shorter than a pause cuts that pause: a 5 ms stop gives one 5 ms probe, and a 50 ms boot
  // lowers both readiness pauses to 50 ms.
  const Case cases[] = {
      {5min, 90s, 1s, {.ReadinessTimeout = 5min, .StopProbes = 4500, .FlushLimit = 1s}},
      {2500ms, 2510ms, 20s, {.ReadinessTimeout = 2500ms, .StopProbes = 126, .FlushLimit = 20s}},
      {300ms,
       200ms,
       100ms,
       {.ReadinessTimeout = 300ms, .SlowProbePause = 300ms, .StopProbes = 10, .FlushLimit = 100ms}},
      {50ms,
       5ms,
       100ms,
       {.ReadinessTimeout = 50ms,
        .ProbePause = 50ms,
        .SlowProbePause = 50ms,
        .StopProbes = 1,
        .StopProbePause = 5ms,
        .FlushLimit = 100ms}},
  };
  for (const Case& c : cases) {
    config::VMConfig vm;
    vm.ReadinessTimeout = c.boot;
    vm.StopTimeout = c.stop;
    vm.FlushLimit = c.sync;
    Timings got = TimingsFor(vm);
    EXPECT_EQ(got.ReadinessTimeout, c.want.ReadinessTimeout);
    EXPECT_EQ(got.ProbePause, c.want.ProbePause);
    // Stays 30 s in every row, even when the readiness timeout is shorter.
    EXPECT_EQ(got.FastProbeSpan, c.want.FastProbeSpan);
    EXPECT_EQ(got.SlowProbePause, c.want.SlowProbePause);
    // The stop limit in milliseconds identifies the failing row.
    EXPECT_EQ(got.StopProbes, c.want.StopProbes) << c.stop.count();
    EXPECT_EQ(got.StopProbePause, c.want.StopProbePause);
    EXPECT_EQ(got.FlushLimit, c.want.FlushLimit);
  }
}

}  // namespace
}  // namespace tesk::vm
