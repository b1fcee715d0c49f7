// The start command: boots the VM with the workspaces registered so far.
#include "internal/vm/start.h"
#include "cmd/tesk/handlers.h"
#include "internal/config/config.h"
#include "internal/config/paths.h"
#include "internal/logging/logger.h"
#include "internal/workspace/registry.h"

namespace tesk::cmd {

// Settings and registry are both loaded before the boot, so a failure in either ends the command
// with nothing started.
int HandleStart(const config::Paths& paths, cli::Command&, const std::vector<std::string>&) {
  auto cfg = LoadSettings(paths);
  if (!cfg) return Failed(cfg.error().Message);
  auto reg = workspace::Load(paths.WorkspacesFile);
  if (!reg) return Failed(reg.error().Message);
  logging::Info("Starting VM...");
  // Run and ssh check IsRunning and then call StartUnlessRunning; here Start is called without
  // asking first.
  if (auto r = vm::Start(paths, *cfg, *reg); !r) return FailedOrInterrupted(r.error().Message);
  logging::Info("VM started successfully");
  return 0;
}

}  // namespace tesk::cmd
