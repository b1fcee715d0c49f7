// Durations as the messages write them.
#include "internal/vm/duration.h"

#include <chrono>
#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace tesk::vm {

// Splits the magnitude into hours, minutes, seconds and a millisecond fraction and leaves out
// leading units that are zero, with the sign set aside first and put back in front.
std::string FormatDuration(std::chrono::milliseconds d) {
  int64_t ms = d.count();
  if (ms == 0) return "0s";
  std::string sign;
  uint64_t u = static_cast<uint64_t>(ms);
  if (ms < 0) {
    sign = "-";
    // Negated as unsigned, so that even the lowest int64_t value has a magnitude.
    u = 0 - u;
  }
  if (u < 1000) return sign + std::to_string(u) + "ms";
  const uint64_t h = u / 3'600'000, m = u / 60'000 % 60, s = u / 1000 % 60, frac = u % 1000;
  std::string out = sign;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += std::to_string(s);
  if (frac > 0) {
    // Padded to three digits so that 1050 ms gives "050", trimmed to "05" and written "1.05s";
    // frac is above zero, so the trimming stops at a digit.
    std::string f = fmt::format("{:03}", frac);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "s";
}

}  // namespace tesk::vm
