#include "internal/vm/run_target.h"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "internal/locks/locks.h"
#include "internal/logging/logger.h"
#include "internal/platform/system.h"
#include "internal/vm/hotplug.h"
#include "internal/vm/runstate.h"
#include "internal/vm/session.h"
#include "internal/vm/start.h"
#include "internal/vm/stop.h"
#include "internal/vm/virtiofs.h"

namespace tesk::vm {
namespace {

// A directory the VM does not share by itself may lie inside a workspace it
// shares: its files are in the guest already. `physical` is the directory's
// path without symbolic links; the share is found by the identity of its
// directory, so a link into or out of a workspace leads where the host's
// path leads, and a workspace replaced since the boot holds nothing.
platform::Result<std::optional<RunTarget>> insideSharedWorkspace(const config::Paths& paths,
                                                                 const workspace::Registry& reg,
                                                                 const std::string& physical) {
  auto found = TESK_TRY(FindEnclosingShare(paths, physical));
  if (!found) return std::optional<RunTarget>();
  auto byTag = [&](const workspace::Registry& r) -> std::optional<workspace::Workspace> {
    for (const workspace::Workspace& ws : r.List()) {
      if (ws.MountTag == found->Share.Tag && ws.HostPath == found->Share.HostPath) return ws;
    }
    return std::nullopt;
  };
  std::optional<workspace::Workspace> ws = byTag(reg);
  if (!ws) {
    // Registered by another run after this one read the registry.
    auto now = TESK_TRY(workspace::Load(paths.WorkspacesFile));
    ws = byTag(now);
  }
  if (!ws || !RunningVMHasShare(paths, ws->MountTag)) return std::optional<RunTarget>();
  return std::optional<RunTarget>(RunTarget{.Share = *ws, .Below = found->Below});
}

std::string notSharedMessage(const std::string& dir) {
  return fmt::format(
      "Directory {} was registered after the VM started; run 'tesk stop' then 'tesk start' to "
      "share it (with share = \"virtiofs\" in the vm table of tesk.toml, new directories are "
      "shared at once)",
      dir);
}

// What became of a restart for a new directory.
enum class Restart { kDone, kBusy };

// Restarts the VM so that it shares `ws` (vm.new_directories = "restart"),
// only while no run or ssh holds the guest lock: a restart ends whatever
// runs in the guest. The lock stays held through the stop and the boot, so
// a login that starts meanwhile waits for the new boot. A VM that another
// invocation restarted or stopped meanwhile is left as it is.
platform::Result<Restart> restartForDirectory(const config::Paths& paths, const config::Config& cfg,
                                              const workspace::Registry& reg,
                                              const workspace::Workspace& ws) {
  auto alone = TESK_TRY(locks::TryAcquireGuestAlone(paths));
  if (!alone) return Restart::kBusy;
  {
    auto vmLock = TESK_TRY(locks::Acquire(paths, locks::Kind::kVM));
    if (IsRunning(paths)) {
      auto share = TESK_TRY(CheckWorkspaceShare(paths, ws));
      if (share.State == ShareState::kNotShared) {
        // On standard error: `v=$(tesk run cat f)` must capture the file only.
        logging::Notice(fmt::format(
            "Restarting the VM to share {}, which was registered after it started: 9p cannot "
            "add a share to a running VM, and no other tesk command is running in it "
            "(vm.new_directories = \"restart\")",
            ws.HostPath));
        TESK_TRY_VOID(Stop(paths, cfg));
      }
    }
  }
  TESK_TRY_VOID(StartUnlessRunning(paths, cfg, reg));
  return Restart::kDone;
}

std::unexpected<RunTargetError> failed(std::string message) {
  return std::unexpected(RunTargetError{.Message = std::move(message)});
}

}  // namespace

std::expected<RunTarget, RunTargetError> FindRunTarget(const config::Paths& paths,
                                                       const config::Config& cfg,
                                                       const workspace::Registry& reg,
                                                       const workspace::Workspace& ws,
                                                       std::optional<locks::Held>& guest) {
  RunTarget target{.Share = ws};
  for (bool restarted = false, added = false;;) {
    auto port = WaitForRunningPort(paths);
    if (!port) return failed(port.error().Message);
    target.Port = *port;

    // A VM booted before this directory was registered has no share for it;
    // the command would run in an empty directory. One booted before the
    // directory at this path was put there still shares the old one, which
    // the command must not change.
    auto share = CheckWorkspaceShare(paths, ws);
    if (!share) return failed(share.error().Message);
    if (share->State == ShareState::kShared) break;
    if (share->State == ShareState::kNotShared) {
      auto physical = platform::Getcwd();
      if (!physical) return failed("Failed to get current directory: " + physical.error().Message);
      auto inside = insideSharedWorkspace(paths, reg, *physical);
      if (!inside) return failed(inside.error().Message);
      if (*inside) {
        (*inside)->Port = target.Port;
        target = std::move(**inside);
        break;
      }
      // A VM with virtiofs shares gets the directory added while it runs;
      // what follows is for those that cannot.
      if (!added && RunningVMTakesShares(paths)) {
        if (auto r = AddWorkspaceShare(paths, cfg, ws); !r) return failed(r.error().Message);
        added = true;
        continue;
      }
      if (cfg.VM.NewDirectories != "restart" || restarted) {
        return failed(notSharedMessage(ws.HostPath));
      }
      guest.reset();
      auto r = restartForDirectory(paths, cfg, reg, ws);
      if (!r)
        return std::unexpected(RunTargetError{.Message = r.error().Message, .Restarting = true});
      if (auto held = locks::AcquireGuestSession(paths); held) {
        guest.emplace(std::move(*held));
      } else {
        return failed(held.error().Message);
      }
      restarted = true;
      if (*r == Restart::kBusy) {
        // Another command was in the guest, or another restart was under
        // way (which may have shared this directory too).
        if (auto again = CheckWorkspaceShare(paths, ws);
            again && again->State == ShareState::kShared) {
          continue;
        }
        return failed(fmt::format(
            "Directory {} was registered after the VM started, and another tesk command (run or "
            "ssh) is running in the VM, which a restart would end; once it has ended, run tesk "
            "again here or 'tesk stop' then 'tesk start' to share it (with share = \"virtiofs\" "
            "in the vm table of tesk.toml, new directories are shared at once)",
            ws.HostPath));
      }
      continue;
    }
    if (share->State == ShareState::kReplaced) {
      return failed(fmt::format(
          "Directory {} was replaced after the VM started, which still shares the directory that "
          "was there at its boot; run 'tesk stop' then 'tesk start' to share this one",
          ws.HostPath));
    }
    return failed(fmt::format(
        "Directory {} has the hash {} of {}, which the VM shares in its place; run tesk from "
        "another path to this directory (a symbolic link), which has a hash of its own",
        ws.HostPath, ws.Hash, share->OtherPath));
  }
  // A share whose daemon has gone hangs every access to it in the guest.
  for (const std::string& tag : GoneDaemons(paths)) {
    if (tag == target.Share.MountTag) return failed(GoneShareMessage(tag, target.Share.HostPath));
    logging::Warn(GoneDaemonText(paths, tag, reg));
  }
  return target;
}

}  // namespace tesk::vm
