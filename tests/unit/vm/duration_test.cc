// How durations are written.
#include "internal/vm/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace tesk::vm {
namespace {

using namespace std::chrono_literals;

TEST(FormatDurationTest, CompactNotation) {
  struct Case {
    std::chrono::milliseconds d;
    const char* want;
  } cases[] = {
      {2min, "2m0s"},   {90s, "1m30s"},
      {1h, "1h0m0s"},   {0ms, "0s"},
      {5s, "5s"},       {1h + 2min + 3s, "1h2m3s"},
      {1500ms, "1.5s"}, {61'250ms, "1m1.25s"},
      {500ms, "500ms"}, {-1s, "-1s"},
      {-90s, "-1m30s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

}  // namespace
}  // namespace tesk::vm
