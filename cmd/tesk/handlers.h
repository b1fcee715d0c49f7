// The eight command handlers. Each either returns (exit status 0) or ends
// the process itself.
#pragma once

#include <string>
#include <vector>

#include "internal/cli/cli.h"
#include "internal/config/config.h"
#include "internal/platform/error.h"
#include "internal/platform/process.h"
#include "internal/vm/qemu_args.h"
#include "internal/vm/ssh.h"
#include "internal/workspace/registry.h"

namespace tesk::cmd {

void RunStart(cli::Command& cmd, const std::vector<std::string>& args);
void RunStop(cli::Command& cmd, const std::vector<std::string>& args);
void RunStatus(cli::Command& cmd, const std::vector<std::string>& args);
void RunSSH(cli::Command& cmd, const std::vector<std::string>& args);
void RunRun(cli::Command& cmd, const std::vector<std::string>& args);
void RunRebuild(cli::Command& cmd, const std::vector<std::string>& args);
void RunReset(cli::Command& cmd, const std::vector<std::string>& args);
void RunClean(cli::Command& cmd, const std::vector<std::string>& args);
// Hidden: serves one egress proxy connection on standard input and output.
void RunEgressProxy(cli::Command& cmd, const std::vector<std::string>& args);

// The value of the ssh command's --command option.
inline std::string sshCommand;

// Where the default flake was found at start-up; empty when none was.
inline std::string DefaultFlakePath;
// Looks for the default flake and sets DefaultFlakePath.
void FindDefaultFlake();

// Seeds UserFlake from the default flake when it holds no flake.nix yet.
platform::Result<> ensureUserFlake();
// Copies the bytes of src to dst (created 0644, or truncated keeping its mode).
platform::Result<> copyFile(const std::string& src, const std::string& dst);

// Login steps shared by ssh and run. runningSSHPort waits for a boot in
// progress, reads the status of a VM that should be running and returns its
// port; when the status cannot be read or the VM is not running it ends the
// process (ExitFailure). runLogin runs the login (through the master when
// `mux`), tries a login that the guest closed before authentication again,
// and ends the process with its outcome (returns on status 0).
int64_t runningSSHPort();
struct LoginRequest {
  bool mux = false;
  int64_t port = 0;
  const vm::GuestLogin& login;
  bool terminal = false;
  const std::string& remoteCmd;
};
void runLogin(const LoginRequest& req);
// The login of ssh and run: through the shared SSH master when
// vm.ssh_multiplex is on and one can be had, otherwise a login of its own
// (vm.login: sshpass with the password, or ssh with the key). A VM booted
// with the other vm.login ends the process with an error.
// Ends the process like runLogin.
void runGuestLogin(const config::Config& cfg, int64_t port, bool terminal,
                   const std::string& remoteCmd);
// The guest shell line of run: mounts the workspace, enters it, runs args.
std::string runRemoteCommand(const workspace::Workspace& ws, const std::vector<std::string>& args,
                             vm::ShareKind kind = vm::ShareKind::k9p);
// The warning for a share whose virtiofs daemon has ended, naming its
// directory where the registry or the caches tell it.
std::string goneDaemonText(const std::string& tag, const workspace::Registry& reg);

// Reports a failure as one [ERROR] line and ends the process with status 1.
[[noreturn]] void ExitFailure(std::string_view msg);
// ExitFailure for steps that hold SIGINT, SIGTERM and SIGHUP back: when one of them
// was received, the status is 128 plus its number, as a shell reports a
// command that the signal ended.
[[noreturn]] void ExitFailureOrInterrupted(std::string_view msg);

}  // namespace tesk::cmd
