// The start command: boots the VM with the workspaces registered so far.
#include "internal/vm/start.h"
#include "cmd/tesk/handlers.h"
#include "internal/config/config.h"
#include "internal/config/paths.h"
#include "internal/logging/logger.h"
#include "internal/workspace/registry.h"

namespace tesk::cmd {

void RunStart(cli::Command&, const std::vector<std::string>&) {
  auto cfg = config::Load();
  if (!cfg) ExitFailure(cfg.error().message);
  auto reg = workspace::Load(config::WorkspacesFile);
  if (!reg) ExitFailure(reg.error().message);
  logging::Info("Starting VM...");
  if (auto r = vm::Start(*cfg, *reg); !r) ExitFailureOrInterrupted(r.error().message);
  logging::Info("VM started successfully");
}

}  // namespace tesk::cmd
