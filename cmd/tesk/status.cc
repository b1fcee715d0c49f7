#include "cmd/tesk/handlers.h"

namespace tesk::cmd {

void RunStatus(cli::Command&, const std::vector<std::string>&) { Fail("the status command is not built yet"); }

}  // namespace tesk::cmd
