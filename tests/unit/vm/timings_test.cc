// The waits' time limits and how the settings give them: what must hold
// between the pauses and the limits they serve, for the usual timings and
// for any limits the settings give.
#include "internal/vm/timings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <tuple>

#include "internal/config/config.h"

namespace tesk::vm {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

TEST(TimingsTest, UsualTimingsFitTheirLimits) {
  const Timings usual;
  const config::VMConfig defaults;
  // The default settings give exactly the usual timings.
  EXPECT_EQ(TimingsFor(defaults), usual);
  // The fast probes are the start of the readiness wait, and probe more
  // often than the slow ones after them.
  EXPECT_LT(usual.ProbePause, usual.FastProbeSpan);
  EXPECT_LT(usual.FastProbeSpan, usual.ReadinessTimeout);
  EXPECT_LT(usual.ProbePause, usual.SlowProbePause);
  EXPECT_LT(usual.SlowProbePause, usual.ReadinessTimeout);
  // The stop's checks span its limit exactly.
  EXPECT_EQ(usual.StopProbes * usual.StopProbePause, defaults.StopTimeout);
}

// For each setting of the three limits: every limit is taken as set, a
// pause is never longer than the limit it is part of and is shortened only
// for a limit shorter than it, and the stop's checks are the fewest that
// cover its limit.
TEST(TimingsTest, SettingsGiveLimitsThatHold) {
  const Timings usual;
  struct Case {
    milliseconds boot, stop, sync;
  };
  const Case cases[] = {
      {5min, 90s, 1s},  {2500ms, 2510ms, 20s}, {300ms, 200ms, 100ms}, {50ms, 5ms, 100ms},
      {1ms, 1ms, 1ms},  {100ms, 20ms, 10s},    {1s, 21ms, 10s},       {24h, 24h, 24h},
      {30s, 39ms, 10s}, {99ms, 19ms, 10s},
  };
  for (const Case& c : cases) {
    config::VMConfig vm;
    vm.ReadinessTimeout = c.boot;
    vm.StopTimeout = c.stop;
    vm.FlushLimit = c.sync;
    const Timings got = TimingsFor(vm);
    SCOPED_TRACE(testing::Message() << "boot " << c.boot.count() << " ms, stop " << c.stop.count()
                                    << " ms, sync " << c.sync.count() << " ms");
    EXPECT_EQ(got.ReadinessTimeout, c.boot);
    EXPECT_EQ(got.FlushLimit, c.sync);
    EXPECT_EQ(got.FastProbeSpan, usual.FastProbeSpan);
    for (const auto& [pause, usualPause, limit] :
         {std::tuple{got.ProbePause, usual.ProbePause, c.boot},
          std::tuple{got.SlowProbePause, usual.SlowProbePause, c.boot},
          std::tuple{got.StopProbePause, usual.StopProbePause, c.stop}}) {
      if (limit < usualPause) {
        EXPECT_EQ(pause, limit);
      } else {
        EXPECT_EQ(pause, usualPause);
      }
    }
    ASSERT_GE(got.StopProbes, 1);
    EXPECT_GE(got.StopProbes * got.StopProbePause, c.stop);
    EXPECT_LT((got.StopProbes - 1) * got.StopProbePause, c.stop);
  }
}

}  // namespace
}  // namespace tesk::vm
