// The run command: registers the current directory as a workspace, boots the
// VM when needed and runs the command in the guest's copy of the directory.
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "cmd/tesk/handlers.h"
#include "internal/config/config.h"
#include "internal/config/paths.h"
#include "internal/locks/locks.h"
#include "internal/logging/logger.h"
#include "internal/platform/files.h"
#include "internal/platform/system.h"
#include "internal/vm/run_line.h"
#include "internal/vm/run_target.h"
#include "internal/vm/runstate.h"
#include "internal/vm/ssh.h"
#include "internal/vm/start.h"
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

  auto target = vm::FindRunTarget(paths, *cfg, *reg, ws, guest);
  if (!target) {
    return target.error().Restarting ? FailedOrInterrupted(target.error().Message)
                                     : Failed(target.error().Message);
  }

  // The line for the kind of share the VM was booted with.
  const auto kind =
      vm::RunningVMShareKind(paths, target->Share.MountTag).value_or(vm::ShareKind::k9p);
  const std::string line = vm::RemoteCommandLine(target->Share, args, kind, target->Below);
  if (line != remoteCmd) {
    if (auto r = vm::CheckRemoteCommand(line); !r) return Failed(r.error().Message);
  }
  // The command's login also ends when the share's daemon goes meanwhile.
  return ReportLogin(
      vm::RunGuestLogin(paths, *cfg, target->Port, platform::IsTerminal(0), line, &target->Share));
}

}  // namespace tesk::cmd
