// Time for the waits: what the time is and a pause, behind one interface so
// that a test can drive the waits without waiting; and the time of day that
// log lines carry.
#pragma once

#include <chrono>
#include <string>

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

// The current time of day in UTC as "2026-12-24T20:31:07Z", for log lines.
std::string UTCNow();

}  // namespace tesk::platform
