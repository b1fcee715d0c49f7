// The hidden virtiofs-check command: says whether a boot with share =
// "virtiofs" gets virtiofs shares here, through the very check that start
// makes, so that scripts/setup need not know the pieces itself.
#include <string>
#include <vector>

#include "cmd/tesk/handlers.h"
#include "internal/config/config.h"
#include "internal/logging/logger.h"
#include "internal/vm/virtiofs.h"

namespace tesk::cmd {

int HandleVirtiofsCheck(const config::Paths& paths, cli::Command&,
                        const std::vector<std::string>&) {
  auto cfg = config::Load(paths.ConfigFile);
  if (!cfg) return Failed(cfg.error().Message);
  if (auto setup = vm::VirtiofsAvailable(paths, cfg->VM); !setup) {
    logging::Out(setup.error().Message + "\n");
    return 1;
  }
  logging::Out("virtiofs shares are available\n");
  return 0;
}

}  // namespace tesk::cmd
