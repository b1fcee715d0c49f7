#include "cmd/tesk/handlers.h"

namespace tesk::cmd {

void RunStart(cli::Command&, const std::vector<std::string>&) { Fail("the start command is not built yet"); }

}  // namespace tesk::cmd
