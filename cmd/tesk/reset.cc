// The reset command: stops the VM and deletes the overlay and the workspace
// registry, keeping the base image, the caches and the settings.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cmd/tesk/handlers.h"
#include "internal/config/paths.h"
#include "internal/copy/state.h"
#include "internal/locks/locks.h"
#include "internal/logging/logger.h"
#include "internal/platform/dirs.h"
#include "internal/platform/files.h"
#include "internal/vm/runstate.h"
#include "internal/vm/stop.h"
#include "internal/vm/virtiofs.h"

namespace tesk::cmd {

int HandleReset(const config::Paths& paths, cli::Command&, const std::vector<std::string>&) {
  // The copies live on the guest's disk: say what goes before it goes.
  int unapplied = 0;
  const std::string copies = CopiesText(paths, &unapplied);
  if (unapplied > 0) {
    logging::Warn(fmt::format("Discarding {} cop{} with unapplied changes:", unapplied,
                              unapplied == 1 ? "y" : "ies"));
    logging::Out(copies.substr(copies.find(":\n") + 2));
  }
  logging::Info("Resetting VM state...");
  // Every lock, held to the end: a boot cannot create or open the overlay
  // meanwhile, and a run cannot save a registry it loaded before the reset.
  auto held = locks::AcquireAll(paths);
  if (!held) return Failed(held.error().Message);
  if (vm::IsRunning(paths)) {
    logging::Info("Stopping VM...");
    if (auto r = vm::Stop(paths, LoadSettings(paths)); !r) return Failed(r.error().Message);
  }
  vm::EndDaemons(paths);
  if (platform::Exists(paths.Overlay)) {
    logging::Info("Deleting overlay: " + paths.Overlay);
    if (auto r = platform::Remove(paths.Overlay); !r) {
      return Failed("Failed to delete overlay: " + r.error().Message);
    }
  }
  if (platform::Exists(paths.WorkspacesFile)) {
    logging::Info("Deleting workspaces registry: " + paths.WorkspacesFile);
    if (auto r = platform::Remove(paths.WorkspacesFile); !r) {
      return Failed("Failed to delete workspaces: " + r.error().Message);
    }
  }
  if (auto r = platform::RemoveAll(copy::CopiesDir(paths)); !r) {
    return Failed("Failed to delete the copies' records: " + r.error().Message);
  }
  logging::Info("Reset complete!");
  logging::Out("\n");
  logging::Out("Next steps:\n");
  logging::Out("  - Run 'tesk start' to boot the VM with a fresh overlay\n");
  logging::Out("\n");
  return 0;
}

}  // namespace tesk::cmd
