// The rebuild command: builds the base image and the VM runner from the
// user's flake, seeding that flake from the default flake shipped with tesk.
#include <string>
#include <vector>

#include "cmd/tesk/handlers.h"
#include "internal/config/paths.h"
#include "internal/image/build.h"
#include "internal/locks/locks.h"
#include "internal/logging/logger.h"
#include "internal/vm/overlay.h"
#include "internal/vm/runstate.h"

namespace tesk::cmd {

int HandleRebuild(const config::Paths& paths, cli::Command&, const std::vector<std::string>&) {
  logging::Info("Rebuilding base VM image...");
  if (auto r = paths.EnsureDirs(); !r)
    return Failed("Failed to create directories: " + r.error().Message);

  // The same lock VM start holds: a start never creates an overlay on a base
  // image that is being replaced, and two rebuilds do not interleave.
  auto lock = locks::Acquire(paths, locks::Kind::kVM);
  if (!lock) return Failed(lock.error().Message);

  if (auto r = image::Rebuild(paths); !r) {
    return r.error().Interrupted ? FailedOrInterrupted(r.error().Message)
                                 : Failed(r.error().Message);
  }
  logging::Info("Rebuild complete!");
  // The overlay is left alone (a running VM still writes to it); a start
  // replaces an overlay that was made on another base image.
  if (vm::OverlayOnOtherBase(paths)) {
    logging::Info(
        "The next start creates a fresh overlay on the new base image: the guest's disk "
        "is reset");
  }

  if (vm::IsRunning(paths)) {
    logging::Warn("VM is currently running");
    logging::Out("\n");
    logging::Out("The new base image will only take effect after restarting the VM:\n");
    logging::Out("  tesk stop\n");
    logging::Out("  tesk start\n");
    logging::Out("\n");
  }
  return 0;
}

}  // namespace tesk::cmd
