#include "internal/vm/session.h"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>

#include <fmt/format.h>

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
#include "internal/vm/pause.h"
#include "internal/vm/runstate.h"
#include "internal/vm/ssh.h"
#include "internal/vm/start.h"
#include "internal/vm/virtiofs.h"
#include "internal/workspace/registry.h"

namespace tesk::vm {
namespace {

// How long a login waits for one of the master's session slots before it
// logs in on its own connection instead.
constexpr std::chrono::milliseconds kMasterSessionWait{5000};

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
  // QEMU paused it meanwhile (a disk that could not grow during the login).
  if (auto state = RunningVMRunState(paths); state && !state->Running) {
    std::string paused =
        PausedText(*state, paths.StateDir, platform::FileSystemFull(paths.StateDir));
    paused[0] = 't';  // "The VM is paused..." within the sentence
    return msg + "; " + paused;
  }
  for (const std::string* dir : {&paths.StateDir, &paths.DataDir}) {
    if (platform::FileSystemFull(*dir)) {
      return msg + "; the file system of " + *dir +
             " is full, and QEMU pauses the guest when its disk cannot grow: free space there, "
             "then run 'tesk stop' and 'tesk start'";
    }
  }
  return msg + "; if it stays so, 'tesk stop' and 'tesk start' restart the VM";
}

// After a signal has been passed to the guest command, how long its login
// may take to bring the status back once the signal's login has ended.
constexpr std::chrono::milliseconds kEndAfterSignal{3000};
// The signal's login as a whole: its connection, the command's grace in the
// guest (kSignalGraceTenths) and room for a slow guest.
constexpr std::chrono::milliseconds kSignalLoginLimit{30000};
// How often a waiting run looks whether its share's daemon still runs.
constexpr std::chrono::milliseconds kShareCheckInterval{1000};
// How long a login that lost its connection waits for a stop under way (it
// holds the VM lock) to finish before it says what happened.
constexpr std::chrono::milliseconds kStopWait{5000};
constexpr std::chrono::milliseconds kStopPoll{50};

// Passes `sig` to the guarded command of `req` in the guest, through the
// master when the login used it and a session slot is free, and waits for
// that login (it returns once the command's group has ended).
void passSignalToGuest(const config::Paths& paths, const LoginRequest& req, int sig) {
  std::optional<locks::Held> slot =
      req.Mux ? AcquireMasterSession(paths, std::chrono::milliseconds(0)) : std::nullopt;
  // SIGKILL needs no grace.
  const int grace = sig == SIGKILL ? 0 : kSignalGraceTenths;
  platform::Command cmd = GuestSignalCommand(paths, req.Port, req.Login, slot.has_value(),
                                             SignalGuestCommand(req.RunID, sig, grace));
  cmd.Timeout = kSignalLoginLimit;
  (void)platform::RunCommand(cmd);
}

bool shareGone(const config::Paths& paths, const workspace::Workspace& ws) {
  for (const std::string& tag : GoneDaemons(paths)) {
    if (tag == ws.MountTag) return IsRunning(paths);
  }
  return false;
}

struct WaitOutcome {
  platform::Result<platform::ProcessResult> Result;
  int Forwarded = 0;       // the signal passed to the guest command, or 0
  bool ShareGone = false;  // ended because the share's daemon has gone
};

// Ends a login that is no longer waited for: SIGTERM, then SIGKILL.
platform::ProcessResult endLogin(platform::Child& child) {
  child.Kill(SIGTERM);
  for (int i = 0; i < 10; ++i) {
    auto ev = child.Wait(std::chrono::milliseconds(100));
    if (ev && ev->Ended) return *ev->Ended;
  }
  child.Kill(SIGKILL);
  for (;;) {
    auto ev = child.Wait(std::chrono::milliseconds(1000));
    if (!ev) return {.Signal = SIGKILL};
    if (ev->Ended) return *ev->Ended;
  }
}

WaitOutcome waitForLogin(const config::Paths& paths, const LoginRequest& req,
                         const platform::Command& cmd, platform::Clock& clock) {
  auto child = platform::Child::Start(cmd);
  if (!child) return {std::unexpected(child.error())};
  WaitOutcome out{platform::ProcessResult{}};
  std::optional<platform::Clock::TimePoint> endBy;
  for (;;) {
    auto ev = child->Wait(kShareCheckInterval);
    if (!ev) return {std::unexpected(ev.error()), out.Forwarded};
    if (ev->Ended) {
      // A signal that ended the login with it (sent to the whole group)
      // may have left the command running in the guest.
      if (ev->Signal != 0 && !req.RunID.empty() && out.Forwarded == 0) {
        out.Forwarded = ev->Signal;
        passSignalToGuest(paths, req, ev->Signal);
      }
      out.Result = *ev->Ended;
      return out;
    }
    if (ev->Signal != 0) {
      // An unguarded login (ssh's login shell) gets the signal itself. Once
      // one has been passed on, more (the same one to tesk and to its group,
      // as timeout sends it) change nothing: the command has had its grace,
      // and the wait for its status is bounded.
      if (req.RunID.empty()) {
        child->Kill(ev->Signal);
        continue;
      }
      if (out.Forwarded == 0) {
        out.Forwarded = ev->Signal;
        passSignalToGuest(paths, req, ev->Signal);
        endBy = clock.Now() + kEndAfterSignal;
        continue;
      }
    }
    if (endBy && clock.Now() >= *endBy) {
      out.Result = endLogin(*child);
      return out;
    }
    // A command that reads a share whose daemon has gone waits for good.
    if (req.Share != nullptr && out.Forwarded == 0 && shareGone(paths, *req.Share)) {
      if (!req.RunID.empty()) passSignalToGuest(paths, req, SIGKILL);
      out.Result = endLogin(*child);
      out.ShareGone = true;
      return out;
    }
  }
}

// Why a login lost its connection, when the VM it used has stopped: an
// error text, or "" when the VM still runs.
std::string vmEndedText(const config::Paths& paths, pid_t vmPID, platform::Clock& clock) {
  // A stop holds the VM lock until QEMU has ended and its files are gone.
  for (auto waited = std::chrono::milliseconds(0); waited < kStopWait && locks::VMLockBusy(paths);
       waited += kStopPoll) {
    clock.Sleep(kStopPoll);
  }
  const std::optional<pid_t> recorded = RecordedProcess(paths);
  if (recorded == vmPID) {
    if (IsRunning(paths)) return "";
    return "The VM ended while the command ran (its QEMU process is gone); 'tesk start' boots it "
           "again";
  }
  return "The VM was stopped while the command ran";
}

}  // namespace

platform::Result<int64_t> WaitForRunningPort(const config::Paths& paths) {
  // A VM found running may still be booting in another invocation.
  WaitForBoot(paths);
  auto st = Status(paths);
  if (!st) return std::unexpected(st.error());
  // The VM may have ended since it was found running or was started; a
  // login to port 0 would only fail obscurely.
  if (!st->Running) return platform::Fail("VM stopped before the login could start");
  return st->SSHPort;
}

AttemptVerdict ClassifyAttempt(const platform::ProcessResult& r, std::string_view log,
                               bool mayRetry) {
  AttemptVerdict v;
  const bool sshFailed = r.Exited && r.ExitCode == 255;
  if (sshFailed && mayRetry && ClosedBeforeAuthentication(log)) {
    v.End = AttemptEnd::kRetry;
    return v;
  }
  v.Shown = LogForUser(log);
  if (sshFailed) v.NoAnswer = NoAnswerLine(log);
  if (!v.NoAnswer.empty()) {
    // The error line carries ssh's own words.
    if (size_t at = v.Shown.find(v.NoAnswer + "\n"); at != std::string::npos) {
      v.Shown.erase(at, v.NoAnswer.size() + 1);
    }
    v.End = AttemptEnd::kNoAnswer;
    return v;
  }
  v.Status = r.Exited ? r.ExitCode : 255;
  v.Lost = sshFailed || !r.Exited;
  return v;
}

platform::Result<LoginEnd> LoginWithRetries(const config::Paths& paths, const LoginRequest& req,
                                            platform::Clock& clock) {
  const std::string line =
      req.RunID.empty() ? req.RemoteCmd : GuardedCommand(req.RemoteCmd, req.RunID);
  for (int attempt = 1;; ++attempt) {
    std::optional<platform::TempFile> log = loginLog(paths);
    platform::Command cmd = req.Mux
                                ? GuestMuxCommand(paths, req.Port, req.Login, req.Terminal, line,
                                                  log ? log->path() : "")
                                : guestSSHCommand(paths, SSHForm::kInteractive, req.Port, req.Login,
                                                  req.Terminal, line, log ? log->path() : "");
    if (req.InFd >= 0) {
      TESK_TRY_VOID(platform::RewindFile(req.InFd, false));
      cmd.In = platform::Stream::ToFd(req.InFd);
    }
    if (req.OutFd >= 0) {
      TESK_TRY_VOID(platform::RewindFile(req.OutFd, true));
      cmd.Out = platform::Stream::ToFd(req.OutFd);
    }
    WaitOutcome outcome = waitForLogin(paths, req, cmd, clock);
    std::string said;
    if (log) said = log->Contents().value_or("");
    log.reset();
    // ssh and sshpass report their own failures; the tool adds nothing and
    // passes the outcome on as its exit status, except for a program that
    // is missing, and a guest that does not answer, which the user could
    // not tell from a hang.
    if (!outcome.Result) {
      if (outcome.Result.error().Code == ENOENT) {
        return platform::Fail(
            fmt::format("{} was not found on the search path (PATH)", cmd.Program));
      }
      return platform::Fail(
          fmt::format("{} could not be started: {}", cmd.Program, outcome.Result.error().Message));
    }
    const platform::ProcessResult& r = *outcome.Result;
    if (outcome.ShareGone) {
      return LoginEnd{.Status = 1,
                      .Said = LogForUser(said),
                      .Error = GoneShareMessage(req.Share->MountTag, req.Share->HostPath)};
    }
    if (outcome.Forwarded != 0) {
      // The command's own status when the login brought it back; otherwise
      // what a shell reports for a command that the signal ended.
      const bool sshFailed = r.Exited && r.ExitCode == 255;
      return LoginEnd{.Status = r.Exited && !sshFailed ? r.ExitCode : 128 + outcome.Forwarded,
                      .Said = LogForUser(said)};
    }
    AttemptVerdict v =
        ClassifyAttempt(r, said, attempt < kLoginAttempts && platform::ReceivedInterrupt() == 0);
    switch (v.End) {
      case AttemptEnd::kRetry:
        clock.Sleep(backOff(attempt, req.FirstPause));
        continue;
      case AttemptEnd::kNoAnswer:
        return LoginEnd{
            .Status = 1, .Said = std::move(v.Shown), .Error = noAnswerMessage(paths, v.NoAnswer)};
      case AttemptEnd::kEnded:
        break;
    }
    LoginEnd end{.Status = v.Status, .Said = std::move(v.Shown)};
    if (v.Lost && req.VMPID) end.Error = vmEndedText(paths, *req.VMPID, clock);
    return end;
  }
}

platform::Result<LoginEnd> RunGuestLogin(const config::Paths& paths, const config::Config& cfg,
                                         int64_t port, bool terminal, const std::string& remoteCmd,
                                         const workspace::Workspace* share, int inFd, int outFd) {
  // A paused guest never answers: it is resumed when the cause has gone,
  // else the login ends at once saying what to do, rather than at ssh's
  // time limit.
  auto pause = TESK_TRY(ResumeIfPaused(paths));
  if (pause == PauseOutcome::kResumed) {
    logging::Notice(
        "Resumed the VM, which QEMU had paused when its disk could not grow: the file system "
        "of " +
        paths.StateDir + " has room again");
  }
  // Before anything reaches the VM, the master included: a VM booted with
  // the other vm.login is refused, not entered some other way.
  auto login = TESK_TRY(LoginForRunningVM(paths, cfg.VM));
  // sshpass would only report a missing ssh in words of its own.
  for (const char* program : {"sshpass", "ssh"}) {
    if (login.UsesKey() && std::string_view(program) == "sshpass") continue;
    if (!platform::FindExecutable(program)) {
      return platform::Fail(fmt::format("{} was not found on the search path (PATH)", program));
    }
  }
  TESK_TRY_VOID(CheckRemoteCommand(remoteCmd));
  LoginRequest req{.Mux = false,
                   .Port = port,
                   .Login = login,
                   .Terminal = terminal,
                   .RemoteCmd = remoteCmd,
                   .InFd = inFd,
                   .OutFd = outFd,
                   .FirstPause = cfg.VM.LoginRetryPause,
                   .RunID = remoteCmd.empty() ? "" : NewRunID(),
                   .Share = share,
                   .VMPID = RecordedProcess(paths)};
  if (cfg.VM.SSHMultiplex) {
    // A missing or dead master is made anew; when that fails too, the login
    // goes on without one.
    if (!MasterAlive(paths)) (void)StartMaster(paths, port, login);
    if (MasterAlive(paths)) {
      if (auto slot = AcquireMasterSession(paths, kMasterSessionWait); slot) {
        req.Mux = true;
        return LoginWithRetries(paths, req);
      }
    }
  }
  return LoginWithRetries(paths, req);
}

}  // namespace tesk::vm
