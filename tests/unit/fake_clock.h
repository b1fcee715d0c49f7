// A clock for the unit tests: Sleep moves its time on at once and records
// the pause; nothing waits. OnSleep, when set, runs after each pause, so a
// test can change the world at a chosen point of a wait.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "internal/platform/clock.h"

namespace tesk::test {

class FakeClock final : public platform::Clock {
 public:
  TimePoint Now() override { return now_; }
  void Sleep(std::chrono::milliseconds d) override {
    Sleeps.push_back(d);
    now_ += d;
    if (OnSleep) OnSleep();
  }

  // The time since the clock was made.
  std::chrono::milliseconds Elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now_ - TimePoint{});
  }

  std::vector<std::chrono::milliseconds> Sleeps;
  std::function<void()> OnSleep;

 private:
  TimePoint now_{};
};

}  // namespace tesk::test
