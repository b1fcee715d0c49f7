// The status line of the readiness wait: on a terminal, one line on standard
// error, rewritten about once a second with the seconds waited and the
// guest's latest serial output, and erased when the wait ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "internal/platform/clock.h"

namespace tesk::vm {

// The last line of serial output in `tail` (the end of the serial log) that
// shows anything, with terminal escape sequences and control characters
// removed; "" when there is none.
std::string LastSerialLine(std::string_view tail);

// The status line for `seconds` of waiting: the latest serial line, or,
// with accel "kvm" and a serial log still empty after 10 s, the hint that the
// guest printed nothing and that accel = "tcg" is for hosts whose KVM cannot
// run it. Cut to fit `columns` (one column left free, so that the terminal
// does not wrap).
std::string ProgressText(int64_t seconds, std::string_view serialLine, bool serialEmpty,
                         std::string_view accel, size_t columns);

// Draws the line while it lives, when `show` is set, from the tail of the
// serial log `serialLog`; Erase (or the end of its life) takes it away again.
// The seconds shown are `clock`'s since the line was made.
class BootProgress {
 public:
  BootProgress(std::string serialLog, std::string accel, bool show,
               platform::Clock& clock = platform::RealClock());
  ~BootProgress();
  BootProgress(const BootProgress&) = delete;
  BootProgress& operator=(const BootProgress&) = delete;

  // Redraws the line when a new second has begun since the last drawing.
  void Tick();
  void Erase();

 private:
  std::string serialLog_;
  std::string accel_;
  bool show_;
  bool drawn_ = false;
  int64_t lastSecond_ = -1;
  platform::Clock* clock_;
  platform::Clock::TimePoint start_;
};

}  // namespace tesk::vm
