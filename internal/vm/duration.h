// Durations as tesk's messages write them.
#pragma once

#include <chrono>
#include <string>

namespace tesk::vm {

// "2m0s", "1m30s", "1h0m0s", "0s", "250ms", "1.5s".
std::string FormatDuration(std::chrono::milliseconds d);

}  // namespace tesk::vm
