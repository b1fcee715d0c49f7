// The eight command handlers. Each returns the process's exit status, which
// main passes on: nothing below main ends the process.
#pragma once

#include <string>
#include <vector>

#include "internal/cli/cli.h"
#include "internal/config/config.h"
#include "internal/config/paths.h"
#include "internal/platform/clock.h"
#include "internal/platform/error.h"
#include "internal/platform/process.h"
#include "internal/vm/qemu_args.h"
#include "internal/vm/ssh.h"
#include "internal/workspace/registry.h"

namespace tesk::cmd {

int HandleStart(const config::Paths& paths, cli::Command& cmd,
                const std::vector<std::string>& args);
int HandleStop(const config::Paths& paths, cli::Command& cmd, const std::vector<std::string>& args);
int HandleStatus(const config::Paths& paths, cli::Command& cmd,
                 const std::vector<std::string>& args);
int HandleSSH(const config::Paths& paths, cli::Command& cmd, const std::vector<std::string>& args);
int HandleRun(const config::Paths& paths, cli::Command& cmd, const std::vector<std::string>& args);
int HandleRebuild(const config::Paths& paths, cli::Command& cmd,
                  const std::vector<std::string>& args);
int HandleReset(const config::Paths& paths, cli::Command& cmd,
                const std::vector<std::string>& args);
int HandleClean(const config::Paths& paths, cli::Command& cmd,
                const std::vector<std::string>& args);
// Hidden: serves one egress proxy connection on standard input and output.
int HandleEgressProxy(const config::Paths& paths, cli::Command& cmd,
                      const std::vector<std::string>& args);
// Hidden: prints whether virtiofs shares can be had here (status 0) or why
// not (status 1), for scripts/setup.
int HandleVirtiofsCheck(const config::Paths& paths, cli::Command& cmd,
                        const std::vector<std::string>& args);

// The value of the ssh command's --command option.
inline std::string sshCommand;

// Where the default flake was found at start-up; empty when none was.
inline std::string DefaultFlakePath;
// Looks for the default flake and sets DefaultFlakePath.
void FindDefaultFlake();

// Seeds UserFlake from the default flake when it holds no flake.nix yet.
platform::Result<> ensureUserFlake(const config::Paths& paths);
// Copies the bytes of src to dst (created 0644, or truncated keeping its mode).
platform::Result<> copyFile(const std::string& src, const std::string& dst);

// Login steps shared by ssh and run. waitForRunningPort waits for a boot in
// progress, reads the status of a VM that should be running and returns its
// port; an error when the status cannot be read or the VM is not running.
// loginWithRetries runs the login (through the master when `mux`), tries a
// login that the guest closed before authentication again, and returns the
// exit status of the outcome: ssh's own, 255 for an ssh ended by a signal,
// 1 with an [ERROR] line for a guest that does not answer, and 1 with no
// line of its own for an ssh that could not be started. The pauses between
// attempts are taken on `clock`.
platform::Result<int64_t> waitForRunningPort(const config::Paths& paths);
struct LoginRequest {
  bool Mux = false;
  int64_t Port = 0;
  const vm::GuestLogin& Login;
  bool Terminal = false;
  const std::string& RemoteCmd;
};
int loginWithRetries(const config::Paths& paths, const LoginRequest& req,
                     platform::Clock& clock = platform::RealClock());
// The login of ssh and run: through the shared SSH master when
// vm.ssh_multiplex is on and one can be had, otherwise a login of its own
// (vm.login: sshpass with the password, or ssh with the key). A VM booted
// with the other vm.login is refused with an [ERROR] line and status 1, and
// so is a guest that QEMU paused and that cannot be resumed yet
// (vm::ResumeIfPaused), before anything reaches the VM. Returns the exit
// status as loginWithRetries does.
int runGuestLogin(const config::Paths& paths, const config::Config& cfg, int64_t port,
                  bool terminal, const std::string& remoteCmd);
// The guest shell line of run: mounts the workspace, enters it, runs args.
std::string remoteCommandLine(const workspace::Workspace& ws, const std::vector<std::string>& args,
                              vm::ShareKind kind = vm::ShareKind::k9p);
// The warning for a share whose virtiofs daemon has ended, naming its
// directory where the registry or the caches tell it.
std::string goneDaemonText(const config::Paths& paths, const std::string& tag,
                           const workspace::Registry& reg);

// Reports a failure as one [ERROR] line and returns the exit status 1, for
// a handler to return.
int Failed(std::string_view msg);
// Failed for steps that hold SIGINT, SIGTERM and SIGHUP back: when one of
// them was received, the status is 128 plus its number, as a shell reports a
// command that the signal ended.
int FailedOrInterrupted(std::string_view msg);

}  // namespace tesk::cmd
