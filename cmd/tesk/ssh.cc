#include "cmd/tesk/handlers.h"

namespace tesk::cmd {

void RunSSH(cli::Command&, const std::vector<std::string>&) { Fail("the ssh command is not built yet"); }

}  // namespace tesk::cmd
