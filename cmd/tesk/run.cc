// The run command: registers the current directory as a workspace, boots the
// VM when needed and runs the command in the guest's copy of the directory.
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cmd/tesk/handlers.h"
#include "internal/config/config.h"
#include "internal/config/paths.h"
#include "internal/logging/logger.h"
#include "internal/platform/files.h"
#include "internal/platform/strings.h"
#include "internal/platform/system.h"
#include "internal/vm/runstate.h"
#include "internal/vm/ssh.h"
#include "internal/vm/start.h"
#include "internal/vm/virtiofs.h"
#include "internal/workspace/registry.h"

namespace tesk::cmd {
namespace {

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
  // number of times, so a mount point is never mounted over.
  if (kind == vm::ShareKind::kVirtiofs) {
    return fmt::format(
        "mkdir -p {0} && {{ umount {0} 2>/dev/null; mountpoint -q {0} || mount -t virtiofs "
        "{1} {0} 2>/dev/null; }}; cd {0} && {2}",
        dir, shellWord(ws.MountTag), joinArgs(args));
  }
  // The 9p mount's errors are silenced and do not end the line: a share that
  // is already mounted there (every run after the first in a boot) makes
  // mount fail, and the command runs all the same.
  return fmt::format(
      "mkdir -p {0} && mount -t 9p {1} {0} -o trans=virtio,version=9p2000.L,msize=104857600 "
      "2>/dev/null || true && cd {0} && {2}",
      dir, shellWord(ws.MountTag), joinArgs(args));
}

int HandleRun(const config::Paths& paths, cli::Command&, const std::vector<std::string>& args) {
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

  auto cfg = config::Load(paths.ConfigFile);
  if (!cfg) return Failed(cfg.error().Message);
  if (!vm::IsRunning(paths)) {
    logging::Info("VM is not running, starting it...");
    if (auto r = vm::StartUnlessRunning(paths, *cfg, *reg); !r)
      return FailedOrInterrupted(r.error().Message);
  }
  const auto port = waitForRunningPort(paths);
  if (!port) return Failed(port.error().Message);

  // A VM booted before this directory was registered has no share for it;
  // the command would run in an empty directory. One booted before the
  // directory at this path was put there still shares the old one, which
  // the command must not change.
  auto share = vm::CheckWorkspaceShare(paths, ws);
  if (!share) return Failed(share.error().Message);
  switch (share->State) {
    case vm::ShareState::kShared:
      break;
    case vm::ShareState::kNotShared:
      return Failed(
          fmt::format("Directory {} was registered after the VM started; run 'tesk stop' then "
                      "'tesk start' to share it",
                      ws.HostPath));
    case vm::ShareState::kReplaced:
      return Failed(fmt::format(
          "Directory {} was replaced after the VM started, which still shares the directory that "
          "was there at its boot; run 'tesk stop' then 'tesk start' to share this one",
          ws.HostPath));
    case vm::ShareState::kOtherDirectory:
      return Failed(fmt::format(
          "Directory {} has the hash {} of {}, which the VM shares in its place; run tesk from "
          "another path to this directory (a symbolic link), which has a hash of its own",
          ws.HostPath, ws.Hash, share->OtherPath));
  }
  // A share whose daemon has gone hangs every access to it in the guest.
  for (const std::string& tag : vm::GoneDaemons(paths)) {
    if (tag == ws.MountTag) return Failed(goneShareMessage(tag, ws.HostPath));
    logging::Warn(goneDaemonText(paths, tag, *reg));
  }

  // The line for the kind of share the VM was booted with.
  const auto kind = vm::RunningVMShareKind(paths, ws.MountTag).value_or(vm::ShareKind::k9p);
  std::string line = remoteCmd;
  if (kind == vm::ShareKind::kVirtiofs) {
    line = remoteCommandLine(ws, args, kind);
    if (auto r = vm::CheckRemoteCommand(line); !r) return Failed(r.error().Message);
  }
  // The command's login also ends when the share's daemon goes meanwhile.
  return runGuestLogin(paths, *cfg, *port, platform::IsTerminal(0), line, &ws);
}

}  // namespace tesk::cmd
