#include "internal/platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "internal/platform/fd.h"
#include "internal/platform/interrupt.h"
#include "internal/platform/spawn.h"

extern char** environ;

namespace tesk::platform {
namespace {

// Blocks a set of signals for its lifetime, restoring the previous mask.
class BlockedSignals {
 public:
  explicit BlockedSignals(const sigset_t& set) { ::sigprocmask(SIG_BLOCK, &set, &old_); }
  ~BlockedSignals() { ::sigprocmask(SIG_SETMASK, &old_, nullptr); }
  BlockedSignals(const BlockedSignals&) = delete;
  BlockedSignals& operator=(const BlockedSignals&) = delete;

 private:
  sigset_t old_;
};

// Appends what can be read from fd to out until end-of-file, or until the
// deadline when there is one; false when the deadline came first.
bool readOutput(int fd, std::optional<std::chrono::steady_clock::time_point> deadline,
                std::string& out) {
  char buf[8192];
  for (;;) {
    int wait_ms = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      wait_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 60'000));
    }
    struct pollfd p = {fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, wait_ms);
    if (ready < 0 && errno != EINTR) return true;
    if (ready <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return true;
    }
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Waits for the child `pid` of `cmd` and returns its wait status. A child
// past its limit is killed with its group and marked in `result`; with
// PassSignals, the signals of `waitSet` (blocked by the caller) are passed
// on to it, and with EndOnInterrupt the first of them kills it.
//
// waitpid has no time limit and ends no wait for a signal that is blocked,
// so a limited or signal-watching child is polled: every 10 ms, which is how
// late a signal is passed on at most, at a cost no one notices. A limited
// child that watches no signals is waited for through its pidfd until the
// limit, so its end is seen at once; where the kernel gives none, it is
// polled too.
Result<int> waitChild(pid_t pid, const Command& cmd, std::chrono::steady_clock::time_point deadline,
                      const sigset_t& waitSet, bool grouped, ProcessResult& result) {
  int status;
  const bool watchSignals = cmd.PassSignals || cmd.EndOnInterrupt;
  if (!cmd.Timeout && !watchSignals) {
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return std::unexpected(SysError("wait", cmd.Program, errno));
    }
    return status;
  }
  Fd childFd;
  // Through syscall: the C library's declaration is not usable from C++ in
  // every version.
  if (!watchSignals) childFd = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return std::unexpected(SysError("wait", cmd.Program, errno));
    const auto now = std::chrono::steady_clock::now();
    if (cmd.Timeout && !result.TimedOut && now >= deadline) {
      ::kill(-pid, SIGKILL);
      result.TimedOut = true;
    }
    if (!watchSignals) {
      if (!childFd.valid()) {
        ::usleep(10000);
        continue;
      }
      // Readable once the child has ended; after the kill, no limit.
      int wait_ms = -1;
      if (!result.TimedOut) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        wait_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left, 60'000));
      }
      struct pollfd p = {childFd.get(), POLLIN, 0};
      (void)::poll(&p, 1, wait_ms);
      continue;
    }
    const struct timespec pause = {0, 10'000'000};
    int sig = ::sigtimedwait(&waitSet, nullptr, &pause);
    if (IsInterrupt(sig)) {
      NoteInterrupt(sig);
      if (cmd.EndOnInterrupt) {
        if (result.Interrupted == 0) {
          ::kill(grouped ? -pid : pid, SIGKILL);
          result.Interrupted = sig;
        }
      } else {
        ::kill(grouped ? -pid : pid, sig);
      }
    }
  }
}

}  // namespace

std::string ProcessResult::Describe() const {
  if (Exited) return "exit status " + std::to_string(ExitCode);
  return "signal: " + SignalText(Signal);
}

Result<ProcessResult> RunCommand(const Command& cmd) {
  SpawnSetup setup;
  // Every setup step reports failure in its return value, as posix_spawnp does.
  auto setupFailed = [&](int rc) {
    return std::unexpected(SysError("fork/exec", cmd.Program, rc));
  };
  if (int rc = setup.Init(); rc != 0) return setupFailed(rc);
  const bool capture =
      cmd.Out.Mode == Stream::Kind::kCapture || cmd.Err.Mode == Stream::Kind::kCapture;
  // The output is read to its end before the wait, which would leave the
  // signals unanswered meanwhile.
  if (capture && (cmd.PassSignals || cmd.EndOnInterrupt))
    return std::unexpected(SysError("fork/exec", cmd.Program, EINVAL));
  Fd read_end, write_end;
  if (capture) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(SysError("pipe", "", errno));
    read_end = Fd(fds[0]);
    write_end = Fd(fds[1]);
  }
  // A command with a time limit gets its own process group, so that the
  // whole tree it started (sshpass and its ssh) can be killed at the limit.
  const bool grouped = cmd.Timeout || cmd.OwnGroup;
  if (int rc = ConfigureSpawn(setup, cmd, write_end.get(), grouped); rc != 0) {
    return setupFailed(rc);
  }

  // Signals to pass on are blocked from before the child exists until it
  // has been waited for, so none is lost and none ends this process; the
  // child starts with an empty mask (above). SIGCHLD wakes the wait.
  std::optional<BlockedSignals> blocked;
  sigset_t waitSet = InterruptSet();
  if (cmd.PassSignals || cmd.EndOnInterrupt) {
    sigaddset(&waitSet, SIGCHLD);
    blocked.emplace(waitSet);
  }

  const pid_t pid = TESK_TRY(Spawn(setup, cmd));
  const auto deadline =
      std::chrono::steady_clock::now() + cmd.Timeout.value_or(std::chrono::milliseconds(0));

  ProcessResult result;
  if (capture) {
    write_end.Close();
    // With a time limit the output is read only until the limit: a child, or
    // anything it started that inherited the pipe, may never close it.
    if (!readOutput(read_end.get(), cmd.Timeout ? std::optional(deadline) : std::nullopt,
                    result.Output)) {
      ::kill(-pid, SIGKILL);
      result.TimedOut = true;
    }
    read_end.Close();
  }
  const int status = TESK_TRY(waitChild(pid, cmd, deadline, waitSet, grouped, result));
  FillStatus(status, result);
  return result;
}

Result<std::string> RunCommandChecked(const Command& cmd) {
  auto r = TESK_TRY(RunCommand(cmd));
  if (!r.Ok()) return Fail(r.Describe());
  return std::move(r.Output);
}

std::vector<std::string> EnvironWithout(const std::string& name) {
  std::vector<std::string> env;
  const std::string prefix = name + "=";
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) == 0) continue;
    env.emplace_back(*e);
  }
  return env;
}

std::vector<std::string> EnvironWith(const std::string& name, const std::string& value) {
  std::vector<std::string> env = EnvironWithout(name);
  env.push_back(name + "=" + value);
  return env;
}

}  // namespace tesk::platform
