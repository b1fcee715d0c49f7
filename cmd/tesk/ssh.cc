// The ssh command: a login shell in the guest, or one command line there.
// Also the login steps that run shares with it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cmd/tesk/handlers.h"
#include "internal/config/config.h"
#include "internal/config/paths.h"
#include "internal/locks/locks.h"
#include "internal/logging/logger.h"
#include "internal/platform/clock.h"
#include "internal/platform/files.h"
#include "internal/platform/scratch.h"
#include "internal/platform/system.h"
#include "internal/platform/tree.h"
#include "internal/vm/login.h"
#include "internal/vm/master.h"
#include "internal/vm/runstate.h"
#include "internal/vm/ssh.h"
#include "internal/vm/start.h"
#include "internal/workspace/registry.h"

namespace tesk::cmd {
namespace {

// How long a login waits for one of the master's session slots before it
// logs in on its own connection instead.
constexpr std::chrono::milliseconds kMasterSessionWait{5000};

}  // namespace

platform::Result<int64_t> waitForRunningPort(const config::Paths& paths) {
  // A VM found running may still be booting in another invocation.
  vm::WaitForBoot(paths);
  auto st = vm::Status(paths);
  if (!st) return std::unexpected(st.error());
  // The VM may have ended since it was found running or was started; a
  // login to port 0 would only fail obscurely.
  if (!st->Running) return platform::Fail("VM stopped before the login could start");
  return st->SSHPort;
}

namespace {

// A login the guest closed before authentication (its sshd's MaxStartups)
// is tried again after a short pause that doubles each time, with jitter so
// that many runs at once do not all come back together.
constexpr int kLoginAttempts = 6;

std::chrono::milliseconds backOff(int attempt, std::chrono::milliseconds first) {
  static std::minstd_rand jitter(
      static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  const auto base = first * (1 << (attempt - 1));
  return base / 2 + std::chrono::milliseconds(jitter() % static_cast<uint32_t>(base.count()));
}

// ssh's own messages go to a file of this invocation's in the socket
// directory, read once the login has ended; without one they go straight
// to the user's standard error, and nothing is retried.
std::optional<platform::TempFile> loginLog(const config::Paths& paths) {
  auto dir = config::SocketDir(paths);
  if (!dir) return std::nullopt;
  auto file = platform::TempFile::Create(*dir, paths.StateTag() + "-ssh-");
  if (!file) return std::nullopt;
  return std::move(*file);
}

std::string noAnswerMessage(const config::Paths& paths, const std::string& line) {
  std::string msg = "The guest does not respond (ssh: " + line + ")";
  for (const std::string* dir : {&paths.StateDir, &paths.DataDir}) {
    if (platform::FileSystemFull(*dir)) {
      return msg + "; the file system of " + *dir +
             " is full, and QEMU pauses the guest when its disk cannot grow: free space there, "
             "then run 'tesk stop' and 'tesk start'";
    }
  }
  return msg + "; if it stays so, 'tesk stop' and 'tesk start' restart the VM";
}

}  // namespace

int loginWithRetries(const config::Paths& paths, const LoginRequest& req, platform::Clock& clock) {
  for (int attempt = 1;; ++attempt) {
    std::optional<platform::TempFile> log = loginLog(paths);
    platform::Command cmd =
        req.Mux ? vm::guestMuxCommand(paths, req.Port, req.Login, req.Terminal, req.RemoteCmd,
                                      log ? log->path() : "")
                : vm::guestSSHCommand(paths, vm::SSHForm::kInteractive, req.Port, req.Login,
                                      req.Terminal, req.RemoteCmd, log ? log->path() : "");
    // A SIGTERM or SIGHUP (timeout, a closed terminal) or a SIGINT sent to
    // tesk alone would otherwise end tesk and leave sshpass and ssh running.
    cmd.PassSignals = true;
    if (req.InFd >= 0) {
      if (auto r = platform::RewindFile(req.InFd, false); !r) return Failed(r.error().Message);
      cmd.In = platform::Stream::ToFd(req.InFd);
    }
    if (req.OutFd >= 0) {
      if (auto r = platform::RewindFile(req.OutFd, true); !r) return Failed(r.error().Message);
      cmd.Out = platform::Stream::ToFd(req.OutFd);
    }
    auto r = platform::RunCommand(cmd);
    std::string said;
    if (log) said = log->Contents().value_or("");
    log.reset();
    // ssh and sshpass report their own failures; the tool adds nothing and
    // passes the outcome on as its exit status, except for a guest that does
    // not answer, which the user could not tell from a hang.
    if (!r) return 1;
    const bool sshFailed = r->Exited && r->ExitCode == 255;
    if (sshFailed && attempt < kLoginAttempts && platform::ReceivedInterrupt() == 0 &&
        vm::ClosedBeforeAuthentication(said)) {
      clock.Sleep(backOff(attempt, req.FirstPause));
      continue;
    }
    std::string shown = vm::LogForUser(said);
    const std::string noAnswer = sshFailed ? vm::NoAnswerLine(said) : "";
    if (!noAnswer.empty()) {
      // The error line carries ssh's own words.
      if (size_t at = shown.find(noAnswer + "\n"); at != std::string::npos) {
        shown.erase(at, noAnswer.size() + 1);
      }
      logging::Err(shown);
      return Failed(noAnswerMessage(paths, noAnswer));
    }
    logging::Err(shown);
    return r->Exited ? r->ExitCode : 255;
  }
}

int runGuestLogin(const config::Paths& paths, const config::Config& cfg, int64_t port,
                  bool terminal, const std::string& remoteCmd, int inFd, int outFd) {
  // Before anything reaches the VM, the master included: a VM booted with
  // the other vm.login is refused, not entered some other way.
  auto login = vm::LoginForRunningVM(paths, cfg.VM);
  if (!login) return Failed(login.error().Message);
  LoginRequest req{.Mux = false,
                   .Port = port,
                   .Login = *login,
                   .Terminal = terminal,
                   .RemoteCmd = remoteCmd,
                   .InFd = inFd,
                   .OutFd = outFd,
                   .FirstPause = cfg.VM.LoginRetryPause};
  if (cfg.VM.SSHMultiplex) {
    // A missing or dead master is made anew; when that fails too, the login
    // goes on without one.
    if (!vm::MasterAlive(paths)) (void)vm::StartMaster(paths, port, *login);
    if (vm::MasterAlive(paths)) {
      if (auto slot = vm::AcquireMasterSession(paths, kMasterSessionWait); slot) {
        req.Mux = true;
        return loginWithRetries(paths, req);
      }
    }
  }
  return loginWithRetries(paths, req);
}

int HandleSSH(const config::Paths& paths, cli::Command&, const std::vector<std::string>&) {
  auto cfg = loadSettings(paths);
  if (!cfg) return Failed(cfg.error().Message);
  if (!vm::IsRunning(paths)) {
    logging::Info("VM is not running, starting it...");
    auto reg = workspace::Load(paths.WorkspacesFile);
    if (!reg) return Failed(reg.error().Message);
    if (auto r = vm::StartUnlessRunning(paths, *cfg, *reg); !r)
      return FailedOrInterrupted(r.error().Message);
  }
  // Held to the end of the session: a restart for a new directory
  // (vm.new_directories) waits for no one and ends nothing (locks.h).
  auto guest = locks::AcquireGuestSession(paths);
  if (!guest) return Failed(guest.error().Message);
  const auto port = waitForRunningPort(paths);
  if (!port) return Failed(port.error().Message);
  // The guest would show a replaced workspace's old directory under the
  // path the user knows as the new one.
  auto replaced = vm::ReplacedWorkspaces(paths);
  if (!replaced) return Failed(replaced.error().Message);
  if (!replaced->empty()) {
    const bool one = replaced->size() == 1;
    return Failed(fmt::format(
        "{} {} {} replaced after the VM started, which still shares the {} that {} there at its "
        "boot; run 'tesk stop' then 'tesk start' to share {}",
        one ? "Workspace" : "Workspaces", fmt::join(*replaced, ", "), one ? "was" : "were",
        one ? "directory" : "directories", one ? "was" : "were",
        one ? "the new one" : "the new ones"));
  }
  return runGuestLogin(paths, *cfg, *port, false, sshCommand);
}

}  // namespace tesk::cmd
