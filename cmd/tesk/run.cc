// The run command: registers the current directory as a workspace, boots the
// VM when needed and runs the command in the guest's copy of the directory.
#include <sys/stat.h>

#include <algorithm>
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
#include "internal/platform/strings.h"
#include "internal/platform/system.h"
#include "internal/vm/hotplug.h"
#include "internal/vm/runstate.h"
#include "internal/vm/ssh.h"
#include "internal/vm/start.h"
#include "internal/vm/stop.h"
#include "internal/vm/virtiofs.h"
#include "internal/workspace/registry.h"

namespace tesk::cmd {
namespace {}  // namespace

// PWD keeps the path through symbolic links as the user's shell shows it;
// it is used when it names the working directory itself.
platform::Result<std::string> currentDirectory() {
  std::string pwd = platform::GetEnv("PWD");
  if (!pwd.empty() && pwd[0] == '/') {
    auto viaPwd = platform::Stat(pwd);
    auto dot = platform::Stat(".");
    if (viaPwd && dot && viaPwd->st_dev == dot->st_dev && viaPwd->st_ino == dot->st_ino) return pwd;
  }
  return platform::Getcwd();
}

// One blank between neighbours, empty arguments included.
std::string joinArgs(const std::vector<std::string>& args) {
  std::string text;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) text += ' ';
    text += args[i];
  }
  return text;
}

namespace {

// The mount tag as one word of the guest's shell: a tag as the registry makes
// it ("ws_" and hex digits) stands as it is; any other is single-quoted.
std::string shellWord(const std::string& word) {
  const bool plain = !word.empty() && std::ranges::all_of(word, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
  });
  return plain ? word : platform::ShellQuote(word);
}

}  // namespace

// The share is mounted by the workspace's MountTag, the tag it was shared
// with (see vm::RunningVMHasShare). Both it and the GuestPath come from the
// registry file, which any text can be written into: each stays one quoted
// word of the root shell's line.
std::string remoteCommandLine(const workspace::Workspace& ws, const std::vector<std::string>& args,
                              vm::ShareKind kind) {
  const std::string dir = platform::ShellQuote(ws.GuestPath);
  // A virtiofs workspace is mounted afresh by each run: the guest then holds
  // nothing cached from before, and a file changed on the host since is read
  // whole and current. A mount still in use (a command of another run is in
  // the directory) stays, and so does its cache; a tag can be mounted any
  // number of times, so a mount point is never mounted over. The remount and
  // the cd happen under a lock of the guest's, per share: another run's
  // umount can then never land between this one's mount and its cd, and once
  // the shell is in the directory the mount is busy and stays. The lock is
  // let go before the command runs. A share added while the VM runs appears
  // in the guest a moment after it was added: the mount is tried for up to
  // ten seconds. Without its mount the command does not run at all.
  if (kind == vm::ShareKind::kVirtiofs) {
    const std::string tag = shellWord(ws.MountTag);
    return fmt::format(
        "mkdir -p {0} && exec 9>>/run/tesk-{1}.lock && flock 9 && {{ umount {0} 2>/dev/null; "
        "mountpoint -q {0} || {{ n=0; until mount -t virtiofs {1} {0} 2>/dev/null; do "
        "n=$((n+1)); [ $n -lt 100 ] || break; sleep 0.1; done; }}; }} && mountpoint -q {0} && "
        "cd {0} && exec 9>&- || {{ echo tesk: share {1} is not mounted at {0} >&2; exit 125; }}; "
        "{2}",
        dir, tag, joinArgs(args));
  }
  // The 9p mount's errors are silenced and do not end the line: a share that
  // is already mounted there (every run after the first in a boot) makes
  // mount fail, and the command runs all the same.
  return fmt::format(
      "mkdir -p {0} && mount -t 9p {1} {0} -o trans=virtio,version=9p2000.L,msize=104857600 "
      "2>/dev/null || true && cd {0} && {2}",
      dir, shellWord(ws.MountTag), joinArgs(args));
}

namespace {

// Where a run's command goes: the workspace whose share the guest mounts,
// and the path below its top when the directory lies inside it.
struct RunTarget {
  workspace::Workspace Share;
  std::string Below;
};

// The guest shell line of the run in `target`: a directory below the share's
// top is entered once the share's own directory is.
std::string targetLine(const RunTarget& target, const std::vector<std::string>& args,
                       vm::ShareKind kind) {
  if (target.Below.empty()) return remoteCommandLine(target.Share, args, kind);
  std::vector<std::string> inside = {"cd", platform::ShellQuote(target.Below), "&&"};
  inside.insert(inside.end(), args.begin(), args.end());
  return remoteCommandLine(target.Share, inside, kind);
}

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
  if (runCopy && runShared) return Failed("--copy and --shared cannot be used together");
  // The settings choose the default: loaded first only when they can make
  // a difference, so that a plain run keeps its order of steps.
  if (runCopy || !runShared) {
    auto cfg = config::Load(paths.ConfigFile);
    if (runCopy || (cfg && cfg->VM.Workspace == "copy")) {
      // Loaded again to say its warnings, as every command that reads them.
      auto settings = loadSettings(paths);
      if (!settings) return Failed(settings.error().Message);
      return runInCopy(paths, *settings, args);
    }
  }
  auto cwd = currentDirectory();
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
  const std::string remoteCmd = remoteCommandLine(ws, args);
  if (auto r = vm::CheckRemoteCommand(remoteCmd); !r) return Failed(r.error().Message);

  auto cfg = loadSettings(paths);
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
    port = waitForRunningPort(paths);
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
      return Failed(goneShareMessage(tag, target.Share.HostPath));
    }
    logging::Warn(goneDaemonText(paths, tag, *reg));
  }

  // The line for the kind of share the VM was booted with.
  const auto kind =
      vm::RunningVMShareKind(paths, target.Share.MountTag).value_or(vm::ShareKind::k9p);
  const std::string line = targetLine(target, args, kind);
  if (line != remoteCmd) {
    if (auto r = vm::CheckRemoteCommand(line); !r) return Failed(r.error().Message);
  }
  // The command's login also ends when the share's daemon goes meanwhile.
  return runGuestLogin(paths, *cfg, *port, platform::IsTerminal(0), line, &target.Share);
}

}  // namespace tesk::cmd
