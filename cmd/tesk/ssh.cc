// The ssh command: a login shell in the guest, or one command line there.
// Also the login steps that run shares with it.
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cmd/tesk/handlers.h"
#include "internal/config/config.h"
#include "internal/config/paths.h"
#include "internal/logging/logger.h"
#include "internal/vm/lifecycle.h"
#include "internal/vm/master.h"
#include "internal/vm/runstate.h"
#include "internal/vm/ssh.h"
#include "internal/workspace/registry.h"

namespace tesk::cmd {
namespace {

// How long a login waits for one of the master's session slots before it
// logs in on its own connection instead.
constexpr std::chrono::milliseconds kMasterSessionWait{5000};

}  // namespace

int64_t runningSSHPort() {
  // A VM found running may still be booting in another invocation.
  vm::WaitForBoot();
  auto st = vm::Status();
  if (!st) ExitFailure(st.error().message);
  // The VM may have ended since it was found running or was started; a
  // login to port 0 would only fail obscurely.
  if (!st->Running) ExitFailure("VM stopped before the login could start");
  return st->SSHPort;
}

void runLogin(const platform::Command& login) {
  // A SIGTERM or SIGHUP (timeout, a closed terminal) or a SIGINT sent to
  // tesk alone would otherwise end tesk and leave sshpass and ssh running.
  platform::Command cmd = login;
  cmd.pass_signals = true;
  auto r = platform::RunCommand(cmd);
  // ssh and sshpass report their own failures on the attached streams; the
  // tool adds nothing and passes the outcome on as its exit status.
  if (!r) std::exit(1);
  if (!r->exited) std::exit(255);
  if (r->exit_code != 0) std::exit(r->exit_code);
}

void runGuestLogin(const config::Config& cfg, int64_t port, bool terminal,
                   const std::string& remoteCmd) {
  if (cfg.VM.SSHMultiplex) {
    // A missing or dead master is made anew; when that fails too, the login
    // goes on without one.
    if (!vm::MasterAlive()) (void)vm::StartMaster(port, cfg.VM.SSHPassword);
    if (vm::MasterAlive()) {
      if (auto slot = vm::AcquireMasterSession(kMasterSessionWait); slot) {
        runLogin(vm::guestMuxCommand(port, cfg.VM.SSHPassword, terminal, remoteCmd));
        return;
      }
    }
  }
  runLogin(vm::guestSSHCommand(vm::SSHForm::kInteractive, port, cfg.VM.SSHPassword, terminal,
                               remoteCmd));
}

void RunSSH(cli::Command&, const std::vector<std::string>&) {
  auto cfg = config::Load();
  if (!cfg) ExitFailure(cfg.error().message);
  if (!vm::IsRunning()) {
    logging::Info("VM is not running, starting it...");
    auto reg = workspace::Load(config::WorkspacesFile);
    if (!reg) ExitFailure(reg.error().message);
    if (auto r = vm::StartUnlessRunning(*cfg, *reg); !r)
      ExitFailureOrInterrupted(r.error().message);
  }
  const int64_t port = runningSSHPort();
  // The guest would show a replaced workspace's old directory under the
  // path the user knows as the new one.
  auto replaced = vm::ReplacedWorkspaces();
  if (!replaced) ExitFailure(replaced.error().message);
  if (!replaced->empty()) {
    const bool one = replaced->size() == 1;
    ExitFailure(fmt::format(
        "{} {} {} replaced after the VM started, which still shares the {} that {} there at its "
        "boot; run 'tesk stop' then 'tesk start' to share {}",
        one ? "Workspace" : "Workspaces", fmt::join(*replaced, ", "), one ? "was" : "were",
        one ? "directory" : "directories", one ? "was" : "were",
        one ? "the new one" : "the new ones"));
  }
  runGuestLogin(*cfg, port, false, sshCommand);
}

}  // namespace tesk::cmd
