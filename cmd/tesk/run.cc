#include "cmd/tesk/handlers.h"

namespace tesk::cmd {

void RunRun(cli::Command&, const std::vector<std::string>&) { Fail("the run command is not built yet"); }

}  // namespace tesk::cmd
