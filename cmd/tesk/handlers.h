// The eight command handlers. Each returns the process's exit status, which
// main passes on: nothing below main ends the process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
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

// Login steps shared by ssh and run. waitForRunningPort waits for a boot in
// progress, reads the status of a VM that should be running and returns its
// port; an error when the status cannot be read or the VM is not running.
// loginWithRetries runs the login (through the master when `mux`), tries a
// login that the guest closed before authentication again, and returns the
// exit status of the outcome: ssh's own, 255 for an ssh ended by a signal,
// 1 with an [ERROR] line for a guest that does not answer, and 1 with an
// [ERROR] line naming the program for an ssh that could not be started. The
// pauses between attempts are taken on `clock`.
//
// With a RunID the remote command runs guarded (vm::GuardedCommand): a
// SIGINT, SIGTERM, SIGHUP or SIGQUIT that reaches tesk is passed to the
// command's process group in the guest by a second login, the command has
// its grace to end, and the status is the command's, or 128 plus the
// signal's number when the login brings none back. Without one the signal
// is passed to the login itself. With a Share, a virtiofs daemon of that
// share found gone ends the wait with an [ERROR] line naming it (status 1).
// With the VM's PID, a login that loses its connection because the VM
// stopped or ended says so in an [ERROR] line (status 255, ssh's).
platform::Result<int64_t> waitForRunningPort(const config::Paths& paths);
struct LoginRequest {
  bool Mux = false;
  int64_t Port = 0;
  const vm::GuestLogin& Login;
  bool Terminal = false;
  const std::string& RemoteCmd;
  // When not -1, files that stand for the login's standard input and
  // output: each attempt reads the input from its start and writes the
  // output afresh.
  int InFd = -1;
  int OutFd = -1;
  // The first pause before a retry (vm.login_retry_pause).
  std::chrono::milliseconds FirstPause = std::chrono::milliseconds(200);
  std::string RunID;
  const workspace::Workspace* Share = nullptr;
  std::optional<pid_t> VMPID;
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
// `share`: the workspace that run's command uses (see LoginRequest).
int runGuestLogin(const config::Paths& paths, const config::Config& cfg, int64_t port,
                  bool terminal, const std::string& remoteCmd,
                  const workspace::Workspace* share = nullptr, int inFd = -1, int outFd = -1);
// The error of a workspace whose virtiofs daemon has ended.
std::string goneShareMessage(const std::string& tag, const std::string& hostPath);
// The guest shell line of run: mounts the workspace, enters it, runs args.
std::string remoteCommandLine(const workspace::Workspace& ws, const std::vector<std::string>& args,
                              vm::ShareKind kind = vm::ShareKind::k9p);
// The warning for a share whose virtiofs daemon has ended, naming its
// directory where the registry or the caches tell it.
std::string goneDaemonText(const config::Paths& paths, const std::string& tag,
                           const workspace::Registry& reg);

// The settings (config::Load of the layout's ConfigFile), each of their
// warnings printed on standard error as one [WARN] line.
platform::Result<config::Config> loadSettings(const config::Paths& paths);
// The command text of run: the arguments joined with one blank between
// neighbours.
std::string joinArgs(const std::vector<std::string>& args);
// The working directory as run takes it (PWD when it names ".").
platform::Result<std::string> currentDirectory();
// run in the guest's own copy of the current directory (run --copy).
int runInCopy(const config::Paths& paths, const config::Config& cfg,
              const std::vector<std::string>& args);
// The copies for status and reset: one line per copy with its number of
// changed paths (counted in the guest when the VM runs); `unapplied` gets
// how many have changes.
std::string copiesText(const config::Paths& paths, int* unapplied = nullptr);
int HandleDiff(const config::Paths& paths, cli::Command& cmd, const std::vector<std::string>& args);
int HandleApply(const config::Paths& paths, cli::Command& cmd,
                const std::vector<std::string>& args);
int HandleDiscard(const config::Paths& paths, cli::Command& cmd,
                  const std::vector<std::string>& args);
// The switches of run, diff and apply.
inline bool runCopy = false, runShared = false;
inline bool diffStat = false, diffNameStatus = false;
inline bool applyForce = false;

// Reports a failure as one [ERROR] line and returns the exit status 1, for
// a handler to return.
int Failed(std::string_view msg);
// Failed for steps that hold SIGINT, SIGTERM and SIGHUP back: when one of
// them was received, the status is 128 plus its number, as a shell reports a
// command that the signal ended.
int FailedOrInterrupted(std::string_view msg);

}  // namespace tesk::cmd
