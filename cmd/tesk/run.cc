// The run command: registers the current directory as a workspace, boots the
// VM when needed and runs the command in the guest's copy of the directory.
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cmd/tesk/handlers.h"
#include "internal/config/config.h"
#include "internal/config/paths.h"
#include "internal/locks/locks.h"
#include "internal/logging/logger.h"
#include "internal/platform/files.h"
#include "internal/platform/system.h"
#include "internal/vm/hotplug.h"
#include "internal/vm/run_line.h"
#include "internal/vm/runstate.h"
#include "internal/vm/session.h"
#include "internal/vm/ssh.h"
#include "internal/vm/start.h"
#include "internal/vm/stop.h"
#include "internal/vm/virtiofs.h"
#include "internal/workspace/registry.h"

namespace tesk::cmd {

// PWD keeps the path through symbolic links as the user's shell shows it;
// it is used when it names the working directory itself.
platform::Result<std::string> CurrentDirectory() {
  std::string pwd = platform::GetEnv("PWD");
  if (!pwd.empty() && pwd[0] == '/') {
    auto viaPwd = platform::Stat(pwd);
    auto dot = platform::Stat(".");
    if (viaPwd && dot && viaPwd->st_dev == dot->st_dev && viaPwd->st_ino == dot->st_ino) return pwd;
  }
  return platform::Getcwd();
}

namespace {

// Where a run's command goes: the workspace whose share the guest mounts,
// and the path below its top when the directory lies inside it.
struct RunTarget {
  workspace::Workspace Share;
  std::string Below;
};

// A directory the VM does not share by itself may lie inside a workspace it
// shares: its files are in the guest already. `physical` is the directory's
// path without symbolic links; the share is found by the identity of its
// directory, so a link into or out of a workspace leads where the host's
// path leads, and a workspace replaced since the boot holds nothing.
platform::Result<std::optional<RunTarget>> insideSharedWorkspace(const config::Paths& paths,
                                                                 const workspace::Registry& reg,
                                                                 const std::string& physical) {
  auto found = TESK_TRY(vm::FindEnclosingShare(paths, physical));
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
  if (!ws || !vm::RunningVMHasShare(paths, ws->MountTag)) return std::optional<RunTarget>();
  return std::optional<RunTarget>(RunTarget{*ws, found->Below});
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
    if (vm::IsRunning(paths)) {
      auto share = TESK_TRY(vm::CheckWorkspaceShare(paths, ws));
      if (share.State == vm::ShareState::kNotShared) {
        // On standard error: `v=$(tesk run cat f)` must capture the file only.
        logging::Notice(fmt::format(
            "Restarting the VM to share {}, which was registered after it started: 9p cannot "
            "add a share to a running VM, and no other tesk command is running in it "
            "(vm.new_directories = \"restart\")",
            ws.HostPath));
        TESK_TRY_VOID(vm::Stop(paths, cfg));
      }
    }
  }
  TESK_TRY_VOID(vm::StartUnlessRunning(paths, cfg, reg));
  return Restart::kDone;
}

}  // namespace

int HandleRun(const config::Paths& paths, cli::Command&, const std::vector<std::string>& args) {
  if (RunCopy && RunShared) return Failed("--copy and --shared cannot be used together");
  // The settings choose the default: loaded first only when they can make
  // a difference, so that a plain run keeps its order of steps.
  if (RunCopy || !RunShared) {
    auto cfg = config::Load(paths.ConfigFile);
    if (RunCopy || (cfg && cfg->VM.Workspace == "copy")) {
      // Loaded again to say its warnings, as every command that reads them.
      auto settings = LoadSettings(paths);
      if (!settings) return Failed(settings.error().Message);
      return RunInCopy(paths, *settings, args);
    }
  }
  auto cwd = CurrentDirectory();
  if (!cwd) return Failed("Failed to get current directory: " + cwd.error().Message);

  // Concurrent runs must not lose each other's registrations. The registry
  // lock is let go before the VM lock is taken (lock order, locks.h); a boot
  // that starts after this save shares the directory.
  workspace::Workspace ws;
  const platform::Result<workspace::Registry> reg = [&]() -> platform::Result<workspace::Registry> {
    auto lock = TESK_TRY(workspace::LockRegistry(paths));
    auto loaded = TESK_TRY(workspace::Load(paths.WorkspacesFile));
    ws = TESK_TRY(loaded.Register(*cwd));
    TESK_TRY_VOID(loaded.Save());
    return loaded;
  }();
  if (!reg) return Failed(reg.error().Message);

  // A line that no program could be given fails here, before any boot or
  // login, rather than as a login that cannot start.
  const std::string remoteCmd = vm::RemoteCommandLine(ws, args);
  if (auto r = vm::CheckRemoteCommand(remoteCmd); !r) return Failed(r.error().Message);

  auto cfg = LoadSettings(paths);
  if (!cfg) return Failed(cfg.error().Message);
  if (!vm::IsRunning(paths)) {
    logging::Info("VM is not running, starting it...");
    if (auto r = vm::StartUnlessRunning(paths, *cfg, *reg); !r)
      return FailedOrInterrupted(r.error().Message);
  }

  // Held from here to the end of the login: a restart for a new directory
  // waits for no one and ends nothing (locks.h).
  std::optional<locks::Held> guest;
  if (auto held = locks::AcquireGuestSession(paths); held) {
    guest.emplace(std::move(*held));
  } else {
    return Failed(held.error().Message);
  }

  RunTarget target{ws, ""};
  platform::Result<int64_t> port = 0;
  for (bool restarted = false, added = false;;) {
    port = vm::WaitForRunningPort(paths);
    if (!port) return Failed(port.error().Message);

    // A VM booted before this directory was registered has no share for it;
    // the command would run in an empty directory. One booted before the
    // directory at this path was put there still shares the old one, which
    // the command must not change.
    auto share = vm::CheckWorkspaceShare(paths, ws);
    if (!share) return Failed(share.error().Message);
    if (share->State == vm::ShareState::kShared) break;
    if (share->State == vm::ShareState::kNotShared) {
      auto physical = platform::Getcwd();
      if (!physical) return Failed("Failed to get current directory: " + physical.error().Message);
      auto inside = insideSharedWorkspace(paths, *reg, *physical);
      if (!inside) return Failed(inside.error().Message);
      if (*inside) {
        target = std::move(**inside);
        break;
      }
      // A VM with virtiofs shares gets the directory added while it runs;
      // what follows is for those that cannot.
      if (!added && vm::RunningVMTakesShares(paths)) {
        if (auto r = vm::AddWorkspaceShare(paths, *cfg, ws); !r) return Failed(r.error().Message);
        added = true;
        continue;
      }
      if (cfg->VM.NewDirectories != "restart" || restarted) {
        return Failed(notSharedMessage(ws.HostPath));
      }
      guest.reset();
      auto r = restartForDirectory(paths, *cfg, *reg, ws);
      if (!r) return FailedOrInterrupted(r.error().Message);
      if (auto held = locks::AcquireGuestSession(paths); held) {
        guest.emplace(std::move(*held));
      } else {
        return Failed(held.error().Message);
      }
      restarted = true;
      if (*r == Restart::kBusy) {
        // Another command was in the guest, or another restart was under
        // way (which may have shared this directory too).
        if (auto again = vm::CheckWorkspaceShare(paths, ws);
            again && again->State == vm::ShareState::kShared) {
          continue;
        }
        return Failed(fmt::format(
            "Directory {} was registered after the VM started, and another tesk command (run or "
            "ssh) is running in the VM, which a restart would end; once it has ended, run tesk "
            "again here or 'tesk stop' then 'tesk start' to share it (with share = \"virtiofs\" "
            "in the vm table of tesk.toml, new directories are shared at once)",
            ws.HostPath));
      }
      continue;
    }
    if (share->State == vm::ShareState::kReplaced) {
      return Failed(fmt::format(
          "Directory {} was replaced after the VM started, which still shares the directory that "
          "was there at its boot; run 'tesk stop' then 'tesk start' to share this one",
          ws.HostPath));
    }
    return Failed(fmt::format(
        "Directory {} has the hash {} of {}, which the VM shares in its place; run tesk from "
        "another path to this directory (a symbolic link), which has a hash of its own",
        ws.HostPath, ws.Hash, share->OtherPath));
  }
  // A share whose daemon has gone hangs every access to it in the guest.
  for (const std::string& tag : vm::GoneDaemons(paths)) {
    if (tag == target.Share.MountTag) {
      return Failed(vm::GoneShareMessage(tag, target.Share.HostPath));
    }
    logging::Warn(vm::GoneDaemonText(paths, tag, *reg));
  }

  // The line for the kind of share the VM was booted with.
  const auto kind =
      vm::RunningVMShareKind(paths, target.Share.MountTag).value_or(vm::ShareKind::k9p);
  const std::string line = vm::RemoteCommandLine(target.Share, args, kind, target.Below);
  if (line != remoteCmd) {
    if (auto r = vm::CheckRemoteCommand(line); !r) return Failed(r.error().Message);
  }
  // The command's login also ends when the share's daemon goes meanwhile.
  return ReportLogin(
      vm::RunGuestLogin(paths, *cfg, *port, platform::IsTerminal(0), line, &target.Share));
}

}  // namespace tesk::cmd
