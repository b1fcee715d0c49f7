// Where run's command goes: the workspace whose share the guest mounts for
// the current directory, found among the running VM's shares, added to a VM
// that takes shares while it runs, or shared by a restart
// (vm.new_directories = "restart").
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "internal/config/config.h"
#include "internal/config/paths.h"
#include "internal/locks/locks.h"
#include "internal/workspace/registry.h"

namespace tesk::vm {

struct RunTarget {
  workspace::Workspace Share;
  std::string Below;  // the directory's path below the share's top, or ""
  int64_t Port = 0;   // the running VM's SSH port
};

// Why no target was found. `Restarting`: the failure is a restart's, whose
// steps hold SIGINT, SIGTERM and SIGHUP back (the caller's status then
// tells a signal received meanwhile).
struct RunTargetError {
  std::string Message;
  bool Restarting = false;
};

// The target of a run in `ws`, the directory just registered in `reg`,
// once the VM runs, with `guest` (the guest lock, shared) held. A VM booted
// before the directory was registered has no share for it: the directory
// may lie inside a workspace the VM shares; otherwise a VM that takes
// shares while it runs gets it added, and with vm.new_directories =
// "restart" the VM is restarted when no other command runs in it (`guest`
// let go for the restart, taken again after). A directory replaced since
// the boot, one whose hash another shared directory has, and a share whose
// virtiofs daemon has gone are errors; a warning is printed for each other
// share whose daemon has gone.
std::expected<RunTarget, RunTargetError> FindRunTarget(const config::Paths& paths,
                                                       const config::Config& cfg,
                                                       const workspace::Registry& reg,
                                                       const workspace::Workspace& ws,
                                                       std::optional<locks::Held>& guest);

}  // namespace tesk::vm
