#include "internal/platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "internal/platform/fd.h"

extern char** environ;

namespace tesk::platform {
namespace {

// Sets up posix_spawn file actions and attributes; owns both. Init() must
// succeed before either is used.
class SpawnSetup {
 public:
  SpawnSetup() = default;
  ~SpawnSetup() {
    if (have_actions_) posix_spawn_file_actions_destroy(&actions_);
    if (have_attr_) posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // 0, or the error number of the first step that failed.
  int Init() {
    if (int rc = posix_spawn_file_actions_init(&actions_); rc != 0) return rc;
    have_actions_ = true;
    if (int rc = posix_spawnattr_init(&attr_); rc != 0) return rc;
    have_attr_ = true;
    return 0;
  }

  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attr_{};
  bool have_actions_ = false;
  bool have_attr_ = false;
};

// Starts cmd's program with its arguments, in its environment (this
// process's own where cmd.env is unset), as the set-up describes.
Result<pid_t> Spawn(SpawnSetup& setup, const Command& cmd) {
  std::vector<char*> argv;
  argv.reserve(cmd.Args.size() + 2);
  argv.push_back(const_cast<char*>(cmd.Program.c_str()));
  for (const auto& a : cmd.Args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<char*> envp;
  char** env = environ;
  if (cmd.Env) {
    envp.reserve(cmd.Env->size() + 1);
    for (const auto& e : *cmd.Env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid;
  // The child starts with this process's file-creation mask: set for the
  // spawn and put back at once (one thread of control, nothing else creates
  // files meanwhile).
  mode_t mask = 0;
  if (cmd.FileMask) {
    mask = ::umask(0);
    ::umask(mask | *cmd.FileMask);
  }
  // posix_spawnp reports its failure in the return value, not errno.
  int rc = posix_spawnp(&pid, cmd.Program.c_str(), setup.actions(), setup.attr(), argv.data(), env);
  if (cmd.FileMask) ::umask(mask);
  if (rc != 0) return std::unexpected(SysError("exec", cmd.Program, rc));
  return pid;
}

int AddStream(posix_spawn_file_actions_t* actions, const Stream& s, int target, int capture_fd) {
  switch (s.Mode) {
    case Stream::Kind::kInherit:
      return 0;
    case Stream::Kind::kNull:
      return posix_spawn_file_actions_addopen(actions, target, "/dev/null",
                                              target == 0 ? O_RDONLY : O_WRONLY, 0);
    case Stream::Kind::kFd:
      return posix_spawn_file_actions_adddup2(actions, s.FD, target);
    case Stream::Kind::kCapture:
      if (target == 0) return EINVAL;
      return posix_spawn_file_actions_adddup2(actions, capture_fd, target);
  }
  return EINVAL;
}

// Hands the child the descriptors `fds` names ({parent fd, child fd}) and
// closes every other one above the standard three, so that nothing this
// process was given or opened (a caller's lock, a pipe) stays open in a
// program that may outlive it. A posix_spawn error number, 0 when all is set.
int addDescriptors(posix_spawn_file_actions_t* actions,
                   const std::vector<std::pair<int, int>>& fds) {
  int top = 2;
  for (const auto& [from, to] : fds) {
    if (int rc = posix_spawn_file_actions_adddup2(actions, from, to); rc != 0) return rc;
    top = std::max(top, to);
  }
  for (int fd = 3; fd < top; ++fd) {
    const bool given = std::ranges::any_of(fds, [fd](const auto& p) { return p.second == fd; });
    if (given) continue;
    if (int rc = posix_spawn_file_actions_addclose(actions, fd); rc != 0) return rc;
  }
  return posix_spawn_file_actions_addclosefrom_np(actions, top + 1);
}

// The first SIGINT, SIGTERM, SIGHUP or SIGQUIT that a hold took or
// RunCommand passed on. One thread of control: no other access.
int g_received = 0;

void noteInterrupt(int sig) {
  if (g_received == 0) g_received = sig;
}

sigset_t interruptSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGQUIT);
  return set;
}

bool isInterrupt(int sig) {
  return sig == SIGINT || sig == SIGTERM || sig == SIGHUP || sig == SIGQUIT;
}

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

}  // namespace

std::string SignalText(int sig) {
  const char* text = strsignal(sig);
  std::string s = text != nullptr ? text : "signal " + std::to_string(sig);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

InterruptHold::InterruptHold() {
  sigset_t set = interruptSet();
  ::sigprocmask(SIG_BLOCK, &set, &old_);
}

InterruptHold::~InterruptHold() { ::sigprocmask(SIG_SETMASK, &old_, nullptr); }

int InterruptHold::Received() {
  sigset_t set = interruptSet();
  const struct timespec now = {0, 0};
  for (;;) {
    int sig = ::sigtimedwait(&set, nullptr, &now);
    if (sig > 0) {
      noteInterrupt(sig);
    } else if (errno != EINTR) {
      break;
    }
  }
  return g_received;
}

int ReceivedInterrupt() { return g_received; }

std::string ProcessResult::Describe() const {
  if (Exited) return "exit status " + std::to_string(ExitCode);
  return "signal: " + SignalText(Signal);
}

namespace {

// The spawn's streams, descriptors, signal dispositions and process group
// for `cmd`; output to capture goes to `captureEnd`. A posix_spawn error
// number, 0 when all is set.
int configureSpawn(SpawnSetup& setup, const Command& cmd, int captureEnd, bool grouped) {
  int rc = AddStream(setup.actions(), cmd.In, 0, -1);
  if (rc == 0) rc = AddStream(setup.actions(), cmd.Out, 1, captureEnd);
  if (rc == 0) rc = AddStream(setup.actions(), cmd.Err, 2, captureEnd);
  if (rc == 0) rc = addDescriptors(setup.actions(), cmd.FDs);
  if (rc != 0) return rc;

  // The child starts with default signal dispositions and an empty mask.
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGXFSZ);
  if (rc = posix_spawnattr_setsigmask(setup.attr(), &empty); rc != 0) return rc;
  if (rc = posix_spawnattr_setsigdefault(setup.attr(), &defaults); rc != 0) return rc;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (grouped) {
    flags |= POSIX_SPAWN_SETPGROUP;
    if (rc = posix_spawnattr_setpgroup(setup.attr(), 0); rc != 0) return rc;
  }
  return posix_spawnattr_setflags(setup.attr(), flags);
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
    if (isInterrupt(sig)) {
      noteInterrupt(sig);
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

void fillStatus(int status, ProcessResult& result) {
  if (WIFEXITED(status)) {
    result.Exited = true;
    result.ExitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.Signal = WTERMSIG(status);
  }
}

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
  if (int rc = configureSpawn(setup, cmd, write_end.get(), grouped); rc != 0) {
    return setupFailed(rc);
  }

  // Signals to pass on are blocked from before the child exists until it
  // has been waited for, so none is lost and none ends this process; the
  // child starts with an empty mask (above). SIGCHLD wakes the wait.
  std::optional<BlockedSignals> blocked;
  sigset_t waitSet = interruptSet();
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
  fillStatus(status, result);
  return result;
}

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
  if (rc == 0) rc = configureSpawn(setup, cmd, -1, cmd.OwnGroup);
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
    if (isInterrupt(sig)) {
      noteInterrupt(sig);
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
      fillStatus(status, *ended.Ended);
      // A signal that came with the end (one sent to the whole group) is
      // reported with it.
      sigset_t interrupts = childWaitSet();
      sigdelset(&interrupts, SIGCHLD);
      const struct timespec now = {0, 0};
      if (int sig = ::sigtimedwait(&interrupts, nullptr, &now); isInterrupt(sig)) {
        noteInterrupt(sig);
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
    if (isInterrupt(sig)) {
      noteInterrupt(sig);
      return Event{.Signal = sig};
    }
  }
}

void Child::Kill(int sig) const {
  if (pid_ > 0) ::kill(grouped_ ? -pid_ : pid_, sig);
}

Result<pid_t> SpawnDetached(const Command& cmd) {
  SpawnSetup setup;
  auto setupFailed = [&](int rc) {
    return std::unexpected(SysError("fork/exec", cmd.Program, rc));
  };
  int rc = setup.Init();
  if (rc == 0) rc = AddStream(setup.actions(), cmd.In, 0, -1);
  if (rc == 0) rc = AddStream(setup.actions(), cmd.Out, 1, -1);
  if (rc == 0) rc = AddStream(setup.actions(), cmd.Err, 2, -1);
  if (rc == 0) rc = addDescriptors(setup.actions(), cmd.FDs);
  if (rc != 0) return setupFailed(rc);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigfillset(&defaults);
  if (rc = posix_spawnattr_setsigmask(setup.attr(), &empty); rc != 0) return setupFailed(rc);
  if (rc = posix_spawnattr_setsigdefault(setup.attr(), &defaults); rc != 0) return setupFailed(rc);
  // A session of its own: no terminal of ours, and no signal sent to our
  // process group reaches it.
  rc = posix_spawnattr_setflags(
      setup.attr(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  if (rc != 0) return setupFailed(rc);

  return Spawn(setup, cmd);
}

bool ChildEnded(pid_t pid) {
  int status;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  return r != 0;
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
