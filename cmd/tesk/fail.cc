/*
 * Turns failures into a printed line and an exit status, which handlers return up to main.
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
  // SIGINT is 2, so an interrupted step gives 130.
  return sig != 0 ? 128 + sig : 1;
}

int ReportLogin(const platform::Result<vm::LoginEnd>& end) {
  if (!end) return Failed(end.error().Message);
  logging::Err(end->Said);
  if (!end->Error.empty()) logging::Error(end->Error);
  return end->Status;
}

}  // namespace tesk::cmd
