#include "cmd/tesk/handlers.h"

namespace tesk::cmd {

void RunStop(cli::Command&, const std::vector<std::string>&) { Fail("the stop command is not built yet"); }

}  // namespace tesk::cmd
