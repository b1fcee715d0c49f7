// Time for the waits: what the time is and a pause, behind one interface so
// that a test can drive the waits without waiting.
#pragma once

#include <chrono>

namespace tesk::platform {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  virtual void Sleep(std::chrono::milliseconds d) = 0;
};

// The steady clock and a real sleep. It holds no state.
Clock& RealClock();

}  // namespace tesk::platform
