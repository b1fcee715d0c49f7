/*
 * Logs a failure and turns it into an exit status: 1, or after a held-back SIGINT (2), 128 + 2 =
 * 130.
 */
#include "cmd/tesk/handlers.h"
#include "internal/logging/logger.h"
#include "internal/platform/process.h"

namespace tesk::cmd {

int Failed(std::string_view msg) {
  logging::Error(msg);
  return 1;
}

int FailedOrInterrupted(std::string_view msg) {
  logging::Error(msg);
  const int sig = platform::ReceivedInterrupt();
  return sig != 0 ? 128 + sig : 1;
}

}  // namespace tesk::cmd
