#include <cstdlib>

#include "cmd/tesk/handlers.h"
#include "internal/logging/logger.h"

namespace tesk::cmd {

void Fail(std::string_view msg) {
  logging::Error(msg);
  std::exit(1);
}

}  // namespace tesk::cmd
