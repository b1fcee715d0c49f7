// The SSH control master: started after a boot or when a login finds it
// missing, ended with the VM's other run-state files.
#include "internal/vm/master.h"

#include <signal.h>

#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "internal/config/paths.h"
#include "internal/locks/locks.h"
#include "internal/platform/files.h"
#include "internal/platform/process.h"
#include "internal/platform/system.h"
#include "internal/vm/duration.h"
#include "internal/vm/ssh.h"

namespace tesk::vm {
namespace {

using namespace std::chrono_literals;
using platform::Result;

constexpr auto kMasterExitTimeout = 10s;
// A master greets a client at once; one that says nothing within this is
// treated as dead.
constexpr std::chrono::milliseconds kMasterCheckTimeout{1000};
// How often the start of a master looks for its socket, and for the end of
// one it killed: a master answers within tens of milliseconds.
constexpr std::chrono::milliseconds kMasterPoll{10};
constexpr auto kSlotPause = 20ms;

// A socket file can outlive its master (a crash, a killed ssh) and is then
// only a name: it is asked to end when it still answers, and removed.
// A master that accepts but does not answer (stopped, or hung) cannot be
// asked: it is killed through the socket's peer PID (the socket directory is
// this user's alone). That PID is the one of whoever listened, and PIDs are
// reused: only a process whose command line is our master's is killed.
void endMasterLocked(const config::Paths& paths) {
  pid_t peer = 0;
  if (platform::UnixSocketAnswers(paths.SSHControlSocket, kMasterCheckTimeout, &peer)) {
    platform::Command cmd = MasterExitCommand(paths);
    cmd.Timeout = kMasterExitTimeout;
    (void)platform::RunCommand(cmd);
  } else if (peer > 0) {
    auto args = platform::ProcessCmdline(peer);
    if (args && IsMasterCommandLine(paths, *args)) (void)platform::SendSignal(peer, SIGKILL);
  }
  (void)platform::Remove(paths.SSHControlSocket);
}

bool socketPathTaken(const config::Paths& paths) {
  auto st = platform::Stat(paths.SSHControlSocket);
  return st || !platform::IsNotFound(st.error());
}

}  // namespace

bool MasterAlive(const config::Paths& paths) {
  return platform::UnixSocketAnswers(paths.SSHControlSocket, kMasterCheckTimeout);
}

Result<> StartMaster(const config::Paths& paths, int64_t port, const GuestLogin& login,
                     std::chrono::milliseconds timeout, platform::Clock& clock) {
  // The socket's directory first: without one there is no master to make.
  TESK_TRY(config::SocketDir(paths));
  // A directory made only now: the next invocation's layout names it.
  if (paths.SSHControlSocket.empty()) return platform::Fail("no socket directory yet");
  auto lock = TESK_TRY(locks::Acquire(paths, locks::Kind::kMaster));
  // Another invocation may have started one while this one waited.
  if (MasterAlive(paths)) return {};
  endMasterLocked(paths);
  auto pid = platform::SpawnDetached(GuestMasterCommand(paths, port, login));
  if (!pid) return platform::Wrap("failed to start the SSH master", pid.error());
  // The master is ready once its socket answers, which it opens only after
  // the login succeeded.
  const auto deadline = clock.Now() + timeout;
  while (!MasterAlive(paths)) {
    if (platform::ChildEnded(*pid)) {
      endMasterLocked(paths);
      return platform::Fail("failed to start the SSH master: it ended before its socket answered");
    }
    if (clock.Now() >= deadline) {
      // Its own session: the group holds ssh (and sshpass with a password).
      (void)platform::SendSignal(-*pid, SIGKILL);
      // The kernel's end of a killed process, not a limit: waited for in
      // real time whatever clock times the start.
      while (!platform::ChildEnded(*pid)) platform::SleepFor(kMasterPoll);
      endMasterLocked(paths);
      return platform::Fail("failed to start the SSH master: its socket did not answer within " +
                            FormatDuration(timeout));
    }
    clock.Sleep(kMasterPoll);
  }
  return {};
}

void EndMaster(const config::Paths& paths) {
  if (!socketPathTaken(paths)) return;
  // Without the lock (a state directory that cannot be made, say) the master
  // is ended all the same: a VM that is going away must not keep one.
  auto lock = locks::Acquire(paths, locks::Kind::kMaster);
  endMasterLocked(paths);
}

std::optional<locks::Held> AcquireMasterSession(const config::Paths& paths,
                                                std::chrono::milliseconds wait,
                                                platform::Clock& clock) {
  const auto deadline = clock.Now() + wait;
  for (;;) {
    auto slot = locks::TryAcquireSession(paths);
    if (!slot) return std::nullopt;
    if (*slot) return std::move(*slot);
    if (clock.Now() >= deadline) return std::nullopt;
    clock.Sleep(kSlotPause);
  }
}

}  // namespace tesk::vm
