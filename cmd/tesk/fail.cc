#include <cstdlib>

#include "cmd/tesk/handlers.h"
#include "internal/logging/logger.h"
#include "internal/platform/process.h"

namespace tesk::cmd {

void ExitFailure(std::string_view msg) {
  logging::Error(msg);
  std::exit(1);
}

void ExitFailureOrInterrupted(std::string_view msg) {
  logging::Error(msg);
  const int sig = platform::ReceivedInterrupt();
  std::exit(sig != 0 ? 128 + sig : 1);
}

}  // namespace tesk::cmd
