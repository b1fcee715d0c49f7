#include "cmd/tesk/handlers.h"

namespace tesk::cmd {

void RunReset(cli::Command&, const std::vector<std::string>&) { Fail("the reset command is not built yet"); }

}  // namespace tesk::cmd
