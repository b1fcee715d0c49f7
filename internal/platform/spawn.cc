#include "internal/platform/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>

extern char** environ;

namespace tesk::platform {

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
  int rc = posix_spawnp(&pid, cmd.Program.c_str(), setup.Actions(), setup.Attr(), argv.data(), env);
  if (cmd.FileMask) ::umask(mask);
  if (rc != 0) return std::unexpected(SysError("exec", cmd.Program, rc));
  return pid;
}

namespace {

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

}  // namespace

int ConfigureSpawn(SpawnSetup& setup, const Command& cmd, int captureEnd, bool grouped) {
  int rc = AddStream(setup.Actions(), cmd.In, 0, -1);
  if (rc == 0) rc = AddStream(setup.Actions(), cmd.Out, 1, captureEnd);
  if (rc == 0) rc = AddStream(setup.Actions(), cmd.Err, 2, captureEnd);
  if (rc == 0) rc = addDescriptors(setup.Actions(), cmd.FDs);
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
  if (rc = posix_spawnattr_setsigmask(setup.Attr(), &empty); rc != 0) return rc;
  if (rc = posix_spawnattr_setsigdefault(setup.Attr(), &defaults); rc != 0) return rc;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (grouped) {
    flags |= POSIX_SPAWN_SETPGROUP;
    if (rc = posix_spawnattr_setpgroup(setup.Attr(), 0); rc != 0) return rc;
  }
  return posix_spawnattr_setflags(setup.Attr(), flags);
}

void FillStatus(int status, ProcessResult& result) {
  if (WIFEXITED(status)) {
    result.Exited = true;
    result.ExitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.Signal = WTERMSIG(status);
  }
}

Result<pid_t> SpawnDetached(const Command& cmd) {
  SpawnSetup setup;
  auto setupFailed = [&](int rc) {
    return std::unexpected(SysError("fork/exec", cmd.Program, rc));
  };
  int rc = setup.Init();
  if (rc == 0) rc = AddStream(setup.Actions(), cmd.In, 0, -1);
  if (rc == 0) rc = AddStream(setup.Actions(), cmd.Out, 1, -1);
  if (rc == 0) rc = AddStream(setup.Actions(), cmd.Err, 2, -1);
  if (rc == 0) rc = addDescriptors(setup.Actions(), cmd.FDs);
  if (rc != 0) return setupFailed(rc);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigfillset(&defaults);
  if (rc = posix_spawnattr_setsigmask(setup.Attr(), &empty); rc != 0) return setupFailed(rc);
  if (rc = posix_spawnattr_setsigdefault(setup.Attr(), &defaults); rc != 0) return setupFailed(rc);
  // A session of its own: no terminal of ours, and no signal sent to our
  // process group reaches it.
  rc = posix_spawnattr_setflags(
      setup.Attr(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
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

}  // namespace tesk::platform
