// The SSH control master against stand-in sshpass and ssh programs: when a
// master is started, trusted, ended and removed, and the session slots.
// A master's socket is a listener of the test itself; the stand-in sshpass
// "starts" one by linking that listener's socket file to the control path.
#include "internal/vm/master.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/config/paths.h"
#include "internal/locks/locks.h"
#include "internal/platform/dirs.h"
#include "internal/platform/files.h"
#include "internal/platform/path.h"
#include "internal/platform/strings.h"
#include "internal/platform/system.h"
#include "internal/vm/runstate.h"
#include "internal/vm/ssh.h"
#include "internal/vm/stop.h"
#include "tests/unit/fake_clock.h"

namespace tesk::vm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A bound Unix stream socket, closed (and so no longer answering) when
// destroyed. kGreets answers every client at once with one byte, as an ssh
// master does; kSilent listens but never says anything (a stopped master);
// kBound does not even listen.
class Listener {
 public:
  enum Mode { kGreets, kSilent, kBound };
  explicit Listener(const std::string& path, Mode mode = kGreets) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
          (mode == kBound || ::listen(fd_, 64) == 0);
    if (ok_ && mode == kGreets) {
      greeter_ = std::thread([fd = fd_] {
        for (;;) {
          int c = ::accept(fd, nullptr, nullptr);
          if (c < 0) return;
          (void)!::write(c, "h", 1);
          ::close(c);
        }
      });
    }
  }
  ~Listener() { Close(); }
  void Close() {
    if (fd_ >= 0) {
      ::shutdown(fd_, SHUT_RDWR);
      if (greeter_.joinable()) greeter_.join();
      ::close(fd_);
    }
    fd_ = -1;
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::thread greeter_;
};

class MasterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Socket paths are short: keep the tree under /tmp.
    std::string tmpl = "/tmp/tesk-master-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    old_path_ = platform::GetEnv("PATH");
    ::setenv("HOME", (root_ + "/h").c_str(), 1);
    for (const char* v : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
      ::unsetenv(v);
    }
    // The sockets' directory inside the tree too, removed with it.
    ASSERT_EQ(::mkdir((root_ + "/run").c_str(), 0700), 0);
    ::setenv("XDG_RUNTIME_DIR", (root_ + "/run").c_str(), 1);
    paths_ = config::PathsFromEnvironment();
    ASSERT_TRUE(config::SocketDir(paths_));
    ASSERT_EQ(platform::DirName(paths_.SSHControlSocket), root_ + "/run/tesk");
    ASSERT_TRUE(platform::MakeDirs(paths_.StateDir));
    ASSERT_TRUE(platform::MakeDirs(root_ + "/bin"));
    listener_path_ = root_ + "/l.sock";
    // sshpass: records its call, then "starts" the master and stays, as a
    // master does, until the stand-in ssh is told `-O exit`. FAKE_MASTER:
    // "ok", "dies" (ends at once, no socket) or "mute" (stays, no socket).
    master_pid_ = root_ + "/master.pid";
    Stub("sshpass",
         "echo $$ >'" + master_pid_ +
             "'\ncase ${FAKE_MASTER:-ok} in dies) exit 5 ;; mute) exec sleep 30 ;; esac\n"
             "for a in \"$@\"; do case $a in ControlPath=*) ln '" +
             listener_path_ + "' \"${a#ControlPath=}\" || exit 9 ;; esac; done\nexec sleep 30");
    Stub("ssh", "[ \"$3\" = -O ] && kill \"$(cat '" + master_pid_ + "')\"\nexit 0");
    ::setenv("PATH", (root_ + "/bin:" + old_path_).c_str(), 1);
    ::unsetenv("FAKE_MASTER");
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("XDG_RUNTIME_DIR");
    ::unsetenv("FAKE_MASTER");
    if (auto pid = platform::ReadFile(master_pid_); pid) {
      ::kill(static_cast<pid_t>(std::stol(*pid)), SIGKILL);
      ::waitpid(static_cast<pid_t>(std::stol(*pid)), nullptr, 0);
    }
    if (!root_.empty()) (void)platform::RemoveAll(root_);
  }

  void Stub(const std::string& name, const std::string& body) {
    std::string script =
        "#!/bin/sh\n{ echo '--- call'; printf '%s\\n' \"$@\"; echo \"SSHPASS=${SSHPASS-<unset>}\"; "
        "} >>'" +
        root_ + "/" + name + ".log'\n" + body + "\n";
    ASSERT_TRUE(platform::WriteFile(root_ + "/bin/" + name, script, 0755));
  }

  // Each call of a stand-in: its arguments, then its SSHPASS line.
  std::vector<std::vector<std::string>> Calls(const std::string& name) {
    std::vector<std::vector<std::string>> calls;
    auto data = platform::ReadFile(root_ + "/" + name + ".log");
    if (!data) return calls;
    for (std::string_view line : platform::SplitLines(*data)) {
      if (line == "--- call") {
        calls.emplace_back();
      } else if (!calls.empty()) {
        calls.back().emplace_back(line);
      }
    }
    return calls;
  }

  bool SocketPathTaken() const {
    struct stat st;
    return ::lstat(paths_.SSHControlSocket.c_str(), &st) == 0;
  }

  std::string root_;
  std::string old_path_;
  std::string listener_path_;
  std::string master_pid_;
  config::Paths paths_;
};

TEST_F(MasterTest, AliveOnlyWhileSomethingListens) {
  EXPECT_FALSE(MasterAlive(paths_)) << "no socket";
  ASSERT_TRUE(platform::WriteFile(paths_.SSHControlSocket, "not a socket"));
  EXPECT_FALSE(MasterAlive(paths_)) << "a plain file";
  ASSERT_TRUE(platform::Remove(paths_.SSHControlSocket));
  for (Listener::Mode mode : {Listener::kBound, Listener::kSilent}) {
    Listener quiet(paths_.SSHControlSocket, mode);
    ASSERT_TRUE(quiet.ok());
    const auto t0 = Clock::now();
    EXPECT_FALSE(MasterAlive(paths_))
        << (mode == Listener::kBound ? "bound, not listening" : "silent");
    EXPECT_LT(Clock::now() - t0, 2s) << "the check waited past its bound";
    ASSERT_TRUE(platform::Remove(paths_.SSHControlSocket));
  }
  Listener master(paths_.SSHControlSocket);
  ASSERT_TRUE(master.ok());
  EXPECT_TRUE(MasterAlive(paths_));
  master.Close();
  EXPECT_FALSE(MasterAlive(paths_)) << "its listener has gone";
}

TEST_F(MasterTest, StartLogsInOnceThroughSSHPassAndKeepsAnAnsweringMaster) {
  Listener real(listener_path_);
  ASSERT_TRUE(real.ok());
  ASSERT_TRUE(StartMaster(paths_, 2230, "pw-m"));
  EXPECT_TRUE(MasterAlive(paths_));
  auto calls = Calls("sshpass");
  ASSERT_EQ(calls.size(), 1u);
  std::vector<std::string> want = GuestMasterCommand(paths_, 2230, "pw-m").Args;
  want.push_back("SSHPASS=pw-m");
  EXPECT_EQ(calls[0], want);

  // An answering master is kept: no second login, nothing ended.
  ASSERT_TRUE(StartMaster(paths_, 2230, "pw-m"));
  EXPECT_EQ(Calls("sshpass").size(), 1u);
  EXPECT_TRUE(Calls("ssh").empty());
}

TEST_F(MasterTest, StaleSocketIsReplacedNotTrusted) {
  struct Case {
    const char* name;
    bool dead_socket;  // else a plain file
  } cases[] = {{"dead socket", true}, {"plain file", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Listener real(listener_path_);
      ASSERT_TRUE(real.ok());
      if (c.dead_socket) {
        Listener old(paths_.SSHControlSocket);
        ASSERT_TRUE(old.ok());
      } else {
        ASSERT_TRUE(platform::WriteFile(paths_.SSHControlSocket, ""));
      }
      ASSERT_TRUE(StartMaster(paths_, 2222, "pw"));
      EXPECT_TRUE(MasterAlive(paths_));
      // Nothing answered at the old socket, so no master was asked to end.
      EXPECT_TRUE(Calls("ssh").empty());
    }
    (void)platform::Remove(listener_path_);
    (void)platform::Remove(paths_.SSHControlSocket);
  }
  EXPECT_EQ(Calls("sshpass").size(), 2u);
}

// A master that ends is seen at once; one that never answers is killed at
// the limit (on the fake clock: 30 pauses of 10 ms, then nothing more).
TEST_F(MasterTest, FailedStartLeavesNoSocketAndNoProcess) {
  struct Case {
    const char* name;
    const char* mode;
    const char* cause;
    // On the clock when it gave up: at most the pause in which the stand-in
    // ended, or exactly the limit.
    std::chrono::milliseconds least, most;
  } cases[] = {
      {"ends before its socket answers", "dies", "it ended before its socket answered", 0ms, 10ms},
      {"never answers", "mute", "its socket did not answer within 300ms", 300ms, 300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("FAKE_MASTER", c.mode, 1);
    (void)platform::Remove(master_pid_);
    test::FakeClock clock;
    // Time stands still until the stand-in has written its PID and, for
    // "dies", ended, so that the outcome is the stand-in's and not a race.
    bool settled = false;
    clock.OnSleep = [&] {
      for (int i = 0; i < 1000 && !settled; ++i) {
        auto pid = platform::ReadFile(master_pid_);
        if (pid && !pid->empty()) {
          if (std::string(c.mode) != "dies") {
            settled = true;
            break;
          }
          // A zombie still has its /proc entry; its state there is Z.
          auto stat =
              platform::ReadFile("/proc/" + std::string(platform::TrimSpace(*pid)) + "/stat");
          if (!stat || stat->find(") Z ") != std::string::npos) settled = true;
        }
        if (!settled) ::usleep(5000);
      }
    };
    auto r = StartMaster(paths_, 2222, "pw", 300ms, clock);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message, std::string("failed to start the SSH master: ") + c.cause);
    EXPECT_GE(clock.Elapsed(), c.least);
    EXPECT_LE(clock.Elapsed(), c.most);
    for (auto d : clock.Sleeps) EXPECT_EQ(d, 10ms);
    EXPECT_FALSE(SocketPathTaken());
    auto pid = platform::ReadFile(master_pid_);
    ASSERT_TRUE(pid);
    // Reaped and gone: kill finds no such process.
    EXPECT_NE(::kill(static_cast<pid_t>(std::stol(*pid)), 0), 0) << "the master was left running";
  }
}

TEST_F(MasterTest, MasterHoldsNoStreamOfTheTool) {
  Listener real(listener_path_);
  ASSERT_TRUE(real.ok());
  ASSERT_TRUE(StartMaster(paths_, 2222, "pw"));
  auto pid = platform::ReadFile(master_pid_);
  ASSERT_TRUE(pid);
  const std::string proc = "/proc/" + std::string(platform::TrimSpace(*pid));
  for (int fd : {0, 1, 2}) {
    char target[256] = {};
    ASSERT_GT(::readlink((proc + "/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1),
              0);
    EXPECT_STREQ(target, "/dev/null") << "fd " << fd;
  }
  // Its own session, away from the tool's terminal and process group.
  EXPECT_EQ(::getsid(static_cast<pid_t>(std::stol(*pid))), static_cast<pid_t>(std::stol(*pid)));
}

TEST_F(MasterTest, EndAsksOnlyAnAnsweringMasterToExitAndRemovesTheSocket) {
  EndMaster(paths_);
  EXPECT_TRUE(Calls("ssh").empty()) << "no socket: nothing to end";

  {
    Listener dead(paths_.SSHControlSocket);
    ASSERT_TRUE(dead.ok());
  }
  EndMaster(paths_);
  EXPECT_TRUE(Calls("ssh").empty()) << "a dead socket is only removed";
  EXPECT_FALSE(SocketPathTaken());

  Listener master(paths_.SSHControlSocket);
  ASSERT_TRUE(master.ok());
  EndMaster(paths_);
  auto calls = Calls("ssh");
  ASSERT_EQ(calls.size(), 1u);
  std::vector<std::string> want = MasterExitCommand(paths_).Args;
  want.push_back("SSHPASS=<unset>");
  EXPECT_EQ(calls[0], want);
  EXPECT_FALSE(SocketPathTaken());
}

// A master that accepts but does not answer (a stopped ssh) cannot be asked
// to exit: it is killed, and its socket removed. The socket's peer PID may
// since name another process (PIDs are reused): one whose command line is
// not our master's is left alone.
TEST_F(MasterTest, EndKillsAMasterThatDoesNotAnswer) {
  for (bool master : {true, false}) {
    SCOPED_TRACE(master ? "our master" : "another process at the peer's PID");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The listener's process, as the master's arguments make it one or not.
    std::vector<std::string> argv = {
        "sh", "-c", fmt::format("printf y >&{}; while :; do sleep 1; done", ready[1]), "sh"};
    if (master) {
      for (const std::string& a : GuestMasterCommand(paths_, 2230, "pw-m").Args) argv.push_back(a);
    }
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Listener silent(paths_.SSHControlSocket, Listener::kSilent);
      if (!silent.ok()) ::_exit(1);
      ::execv("/bin/sh", cargv.data());
      ::_exit(1);
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(c, 'y');
    EXPECT_FALSE(MasterAlive(paths_));
    EndMaster(paths_);
    // A SIGKILL sent before takes effect whatever comes after it: the
    // SIGTERM ends only a process that was left alone.
    ::kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), master ? SIGKILL : SIGTERM);
    EXPECT_TRUE(Calls("ssh").empty()) << "a silent master was asked to exit";
    EXPECT_FALSE(SocketPathTaken());
  }
}

TEST_F(MasterTest, StoppedVMTakesTheMasterWithIt) {
  Listener master(paths_.SSHControlSocket);
  ASSERT_TRUE(master.ok());
  ASSERT_TRUE(platform::WriteFile(paths_.PIDFile, "1"));
  cleanupStateFiles(paths_);
  EXPECT_EQ(Calls("ssh").size(), 1u);
  EXPECT_FALSE(SocketPathTaken());
  EXPECT_FALSE(platform::Exists(paths_.PIDFile));
}

// With every slot held, a login waits the whole limit in 20 ms pauses and
// gets none; a slot freed during the wait is taken after the next pause.
TEST_F(MasterTest, SessionSlotsAreLimitedAndFreedAgain) {
  // One process stands in for eight logins here.
  std::list<locks::Held> held;
  for (int i = 0; i < kMasterSessions; ++i) {
    auto slot = AcquireMasterSession(paths_, 0ms);
    ASSERT_TRUE(slot) << "slot " << i;
    held.push_back(std::move(*slot));
  }
  {
    test::FakeClock clock;
    EXPECT_FALSE(AcquireMasterSession(paths_, 200ms, clock));
    EXPECT_EQ(clock.Elapsed(), 200ms) << "gave up before the wait was over, or after it";
    EXPECT_EQ(clock.Sleeps, std::vector<std::chrono::milliseconds>(10, 20ms));
  }
  {
    test::FakeClock clock;
    clock.OnSleep = [&] {
      if (clock.Sleeps.size() == 3) held.erase(std::next(held.begin(), 3));
    };
    auto slot = AcquireMasterSession(paths_, 200ms, clock);
    EXPECT_TRUE(slot);
    EXPECT_EQ(clock.Sleeps.size(), 3u);
    ASSERT_TRUE(slot);
    held.push_back(std::move(*slot));
  }
  held.erase(held.begin());
  EXPECT_TRUE(AcquireMasterSession(paths_, 0ms));
}

}  // namespace
}  // namespace tesk::vm
