#include "cmd/tesk/handlers.h"

namespace tesk::cmd {

void RunClean(cli::Command&, const std::vector<std::string>&) { Fail("the clean command is not built yet"); }

}  // namespace tesk::cmd
