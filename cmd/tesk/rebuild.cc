#include "cmd/tesk/handlers.h"

namespace tesk::cmd {

void FindDefaultFlake() {}

void RunRebuild(cli::Command&, const std::vector<std::string>&) { Fail("the rebuild command is not built yet"); }

}  // namespace tesk::cmd
