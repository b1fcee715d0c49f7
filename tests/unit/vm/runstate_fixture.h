// Run state against real processes: a fake VM is a shell whose command line
// carries "-pidfile PIDFile" like QEMU's. It is started detached (not our
// child), as the daemonized QEMU is not tesk's child either.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "internal/config/paths.h"
#include "internal/platform/dirs.h"
#include "internal/platform/files.h"
#include "internal/platform/path.h"
#include "internal/platform/strings.h"
#include "internal/platform/system.h"
#include "internal/vm/launch.h"
#include "internal/vm/runstate.h"
#include "internal/vm/settle.h"
#include "internal/vm/stop.h"
#include "internal/workspace/registry.h"
#include "tests/unit/fake_clock.h"
#include "tests/unit/support.h"

namespace tesk::vm::test_support {

using namespace std::chrono_literals;

using Clock = std::chrono::steady_clock;

inline constexpr const char* kEndsOnTerm = "while :; do sleep 0.1; done";
inline constexpr const char* kIgnoresTerm = "trap '' TERM; while :; do sleep 0.1; done";

inline double SecondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// True once the process is gone or is a zombie waiting to be reaped.
inline bool Ended(pid_t pid) {
  auto stat = platform::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  size_t paren = stat->rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat->size()) return true;
  char state = (*stat)[paren + 2];
  return state == 'Z' || state == 'X';
}

inline bool WaitEnded(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (!Ended(pid)) {
    if (Clock::now() >= deadline) return false;
    platform::SleepFor(20ms);
  }
  return true;
}

// Starts argv in a new session through a double fork and returns the
// grandchild's PID once it has exec'ed (its command line shows argv[3]).
inline pid_t SpawnDetached(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    pid_t g = ::fork();
    if (g == 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    (void)!::write(fds[1], &g, sizeof g);
    ::_exit(0);
  }
  ::close(fds[1]);
  pid_t g = -1;
  if (::read(fds[0], &g, sizeof g) != sizeof g) g = -1;
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  if (g <= 0) return -1;
  auto deadline = Clock::now() + 5s;
  for (;;) {
    auto args = platform::ProcessCmdline(g);
    if (args && args->size() > 3 && (*args)[3] == argv[3]) return g;
    if (Clock::now() >= deadline) return -1;
    platform::SleepFor(10ms);
  }
}

class RunStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_path_ = platform::GetEnv("PATH");
    ::setenv("HOME", (root_ + "/home").c_str(), 1);
    paths_ = config::PathsFromEnvironment();
    ASSERT_TRUE(platform::MakeDirs(paths_.StateDir));
    ASSERT_TRUE(platform::MakeDirs(paths_.ConfigDir));

    // A stand-in sshpass first on the search path records each call: its
    // arguments one per line, then its SSHPASS value.
    ASSERT_TRUE(platform::MakeDirs(root_ + "/bin"));
    sshpass_log_ = root_ + "/sshpass.log";
    SetSSHPassBody("exit 0");
    ::setenv("PATH", (root_ + "/bin:" + old_path_).c_str(), 1);
  }

  void TearDown() override {
    for (pid_t p : spawned_) ::kill(p, SIGKILL);
    ::setenv("PATH", old_path_.c_str(), 1);
  }

  void SetSSHPassBody(const std::string& body) {
    std::string script =
        "#!/bin/sh\n{ printf '%s\\n' \"$@\"; echo \"SSHPASS=${SSHPASS-<unset>}\"; } >>'" +
        sshpass_log_ + "'\n" + body + "\n";
    ASSERT_TRUE(platform::WriteFile(root_ + "/bin/sshpass", script, 0755));
  }

  // Lines recorded by the stand-in sshpass; empty when it never ran.
  std::vector<std::string> SSHPassCalls() {
    std::vector<std::string> lines;
    auto data = platform::ReadFile(sshpass_log_);
    if (!data) return lines;
    for (std::string_view line : platform::SplitLines(*data)) lines.emplace_back(line);
    return lines;
  }

  pid_t SpawnFake(const char* script) { return SpawnFake(script, {"-pidfile", paths_.PIDFile}); }
  pid_t SpawnFake(const char* script, std::vector<std::string> extra) {
    std::vector<std::string> argv = {"sh", "-c", script, "fake-qemu"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    pid_t pid = SpawnDetached(argv);
    if (pid > 0) spawned_.push_back(pid);
    return pid;
  }

  static void Put(const std::string& path, const std::string& data) {
    ASSERT_TRUE(platform::WriteFile(path, data)) << path;
  }

  // Puts `content` at `path`, or for a marker a file of another kind: "<dir>"
  // a directory, "<zero>" a symbolic link to /dev/zero, "<fifo>" a FIFO that
  // no one writes to, "<huge>" a sparse file of 1 TiB whose first bytes are
  // a PID.
  static void PutOdd(const std::string& path, const std::string& content) {
    (void)platform::RemoveAll(path);
    if (content == "<dir>") {
      ASSERT_TRUE(platform::MakeDirs(path));
    } else if (content == "<zero>") {
      ASSERT_TRUE(platform::Symlink("/dev/zero", path));
    } else if (content == "<fifo>") {
      ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    } else if (content == "<huge>") {
      Put(path, "1\n");
      ASSERT_EQ(::truncate(path.c_str(), off_t{1} << 40), 0);
    } else {
      Put(path, content);
    }
  }

  // PID file naming `pid`, and the other run-state files beside it.
  void PutStateFiles(const std::string& pid) const {
    Put(paths_.PIDFile, pid);
    Put(paths_.SSHPortFile, "2222");
    Put(paths_.QMPSocket, "");
    Put(paths_.KnownHostsFile, "[localhost]:2222 ssh-ed25519 AAAA\n");
  }

  std::vector<std::string> PresentStateFiles() const {
    std::vector<std::string> present;
    for (const std::string* f :
         {&paths_.PIDFile, &paths_.SSHPortFile, &paths_.QMPSocket, &paths_.KnownHostsFile}) {
      if (platform::Exists(*f)) present.push_back(*f);
    }
    return present;
  }

  std::vector<std::string> AllStateFiles() const {
    return {paths_.PIDFile, paths_.SSHPortFile, paths_.QMPSocket, paths_.KnownHostsFile};
  }

  test::ScopedEnv env_{"HOME",           "XDG_DATA_HOME",   "XDG_STATE_HOME",
                       "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "TESK_MEMORY",
                       "TESK_CPUS",      "SSHPASS"};
  test::ScratchDir scratch_{"tesk-runstate"};
  std::string root_ = scratch_.path();
  std::string old_path_;
  std::string sshpass_log_;
  std::vector<pid_t> spawned_;
  config::Paths paths_;
};

// A PID that was in use a moment ago and has certainly ended.
inline pid_t EndedPID() {
  pid_t p = ::fork();
  if (p == 0) ::_exit(0);
  ::waitpid(p, nullptr, 0);
  return p;
}

}  // namespace tesk::vm::test_support
