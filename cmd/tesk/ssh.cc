// The ssh command: a login shell in the guest, or one command line there.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cmd/tesk/handlers.h"
#include "internal/config/paths.h"
#include "internal/locks/locks.h"
#include "internal/logging/logger.h"
#include "internal/vm/runstate.h"
#include "internal/vm/session.h"
#include "internal/vm/start.h"
#include "internal/workspace/registry.h"

namespace tesk::cmd {

int HandleSSH(const config::Paths& paths, cli::Command&, const std::vector<std::string>&) {
  auto cfg = LoadSettings(paths);
  if (!cfg) return Failed(cfg.error().Message);
  if (!vm::IsRunning(paths)) {
    logging::Info("VM is not running, starting it...");
    auto reg = workspace::Load(paths.WorkspacesFile);
    if (!reg) return Failed(reg.error().Message);
    if (auto r = vm::StartUnlessRunning(paths, *cfg, *reg); !r)
      return FailedOrInterrupted(r.error().Message);
  }
  // Held to the end of the session: a restart for a new directory
  // (vm.new_directories) waits for no one and ends nothing (locks.h).
  auto guest = locks::AcquireGuestSession(paths);
  if (!guest) return Failed(guest.error().Message);
  const auto port = vm::WaitForRunningPort(paths);
  if (!port) return Failed(port.error().Message);
  // The guest would show a replaced workspace's old directory under the
  // path the user knows as the new one.
  auto replaced = vm::ReplacedWorkspaces(paths);
  if (!replaced) return Failed(replaced.error().Message);
  if (!replaced->empty()) {
    const bool one = replaced->size() == 1;
    return Failed(fmt::format(
        "{} {} {} replaced after the VM started, which still shares the {} that {} there at its "
        "boot; run 'tesk stop' then 'tesk start' to share {}",
        one ? "Workspace" : "Workspaces", fmt::join(*replaced, ", "), one ? "was" : "were",
        one ? "directory" : "directories", one ? "was" : "were",
        one ? "the new one" : "the new ones"));
  }
  return ReportLogin(vm::RunGuestLogin(paths, *cfg, *port, false, SSHCommand));
}

}  // namespace tesk::cmd
