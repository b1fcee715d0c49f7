#include "internal/platform/process.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "internal/platform/interrupt.h"
#include "internal/platform/spawn.h"

namespace tesk::platform {
namespace {

// The interrupt signals that this process does not ignore (an ignored one
// stays ignored), and SIGCHLD.
sigset_t childWaitSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    struct sigaction now {};
    if (::sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
    sigaddset(&set, sig);
  }
  sigaddset(&set, SIGCHLD);
  return set;
}

}  // namespace

Child::Child(std::string program, pid_t pid, bool grouped, const sigset_t& old)
    : program_(std::move(program)), pid_(pid), grouped_(grouped), old_(old) {}

Child::Child(Child&& other) noexcept
    : program_(std::move(other.program_)),
      pid_(other.pid_),
      grouped_(other.grouped_),
      restore_(other.restore_),
      old_(other.old_) {
  other.pid_ = -1;
  other.restore_ = false;
}

Result<Child> Child::Start(const Command& cmd) {
  if (cmd.Timeout || cmd.In.Mode == Stream::Kind::kCapture ||
      cmd.Out.Mode == Stream::Kind::kCapture || cmd.Err.Mode == Stream::Kind::kCapture) {
    return std::unexpected(SysError("fork/exec", cmd.Program, EINVAL));
  }
  SpawnSetup setup;
  int rc = setup.Init();
  if (rc == 0) rc = ConfigureSpawn(setup, cmd, -1, cmd.OwnGroup);
  if (rc != 0) return std::unexpected(SysError("fork/exec", cmd.Program, rc));
  // Blocked before the child exists, so that none is lost; SIGCHLD wakes
  // the wait.
  const sigset_t set = childWaitSet();
  sigset_t old;
  ::sigprocmask(SIG_BLOCK, &set, &old);
  auto pid = Spawn(setup, cmd);
  if (!pid) {
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    return std::unexpected(pid.error());
  }
  return Child(cmd.Program, *pid, cmd.OwnGroup, old);
}

Child::~Child() {
  if (pid_ > 0) {
    ::kill(grouped_ ? -pid_ : pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (!restore_) return;
  // Signals that came meanwhile are taken, not left to end this process
  // once they are no longer blocked.
  const sigset_t set = childWaitSet();
  const struct timespec now = {0, 0};
  for (;;) {
    int sig = ::sigtimedwait(&set, nullptr, &now);
    if (IsInterrupt(sig)) {
      NoteInterrupt(sig);
    } else if (sig < 0 && errno != EINTR) {
      break;
    }
  }
  ::sigprocmask(SIG_SETMASK, &old_, nullptr);
}

Result<Child::Event> Child::Wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const sigset_t set = childWaitSet();
  for (;;) {
    if (pid_ <= 0) return std::unexpected(SysError("wait", program_, ECHILD));
    int status;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      Event ended;
      ended.Ended.emplace();
      FillStatus(status, *ended.Ended);
      // A signal that came with the end (one sent to the whole group) is
      // reported with it.
      sigset_t interrupts = childWaitSet();
      sigdelset(&interrupts, SIGCHLD);
      const struct timespec now = {0, 0};
      if (int sig = ::sigtimedwait(&interrupts, nullptr, &now); IsInterrupt(sig)) {
        NoteInterrupt(sig);
        ended.Signal = sig;
      }
      return ended;
    }
    if (r < 0 && errno != EINTR) return std::unexpected(SysError("wait", program_, errno));
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Event{};
    // SIGCHLD ends the pause at once; the cap covers one that another wait
    // of this process took.
    const auto pause = std::min<std::chrono::milliseconds::rep>(left.count(), 100);
    const struct timespec ts = {static_cast<time_t>(pause / 1000),
                                static_cast<long>(pause % 1000) * 1'000'000};
    const int sig = ::sigtimedwait(&set, nullptr, &ts);
    if (IsInterrupt(sig)) {
      NoteInterrupt(sig);
      return Event{.Signal = sig};
    }
  }
}

void Child::Kill(int sig) const {
  if (pid_ > 0) ::kill(grouped_ ? -pid_ : pid_, sig);
}

}  // namespace tesk::platform
