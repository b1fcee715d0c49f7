#include "internal/vm/stop.h"
#include "cmd/tesk/handlers.h"
#include "internal/config/config.h"
#include "internal/locks/locks.h"
#include "internal/logging/logger.h"
#include "internal/vm/runstate.h"
#include "internal/vm/virtiofs.h"

namespace tesk::cmd {

int HandleStop(const config::Paths& paths, cli::Command&, const std::vector<std::string>&) {
  // Under the VM lock: a start waits until this stop has removed the state
  // files, instead of booting a VM whose files the stop then deletes.
  auto lock = locks::Acquire(paths, locks::Kind::kVM);
  if (!lock) return Failed(lock.error().Message);
  // A PID file left by a VM that ended by itself stays in place here.
  if (!vm::IsRunning(paths)) {
    // Daemons of a VM that ended by itself go all the same.
    vm::EndDaemons(paths);
    logging::Info("VM is not running");
    return 0;
  }
  logging::Info("Stopping VM...");
  // The settings give the guest's flush its login; stop needs none, so
  // settings that do not load leave the flush out.
  if (auto r = vm::Stop(paths, LoadSettings(paths)); !r) return Failed(r.error().Message);
  logging::Info("VM stopped successfully");
  return 0;
}

}  // namespace tesk::cmd
