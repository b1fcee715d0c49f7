// The virtiofs daemons: their command lines, the checks of what a normal user
// needs, and their lifetime.
#include "internal/vm/virtiofs.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/config/paths.h"
#include "internal/platform/dirs.h"
#include "internal/platform/files.h"
#include "internal/platform/strings.h"
#include "internal/platform/system.h"
#include "internal/vm/pci_layout.h"
#include "tests/unit/fake_clock.h"
#include "tests/unit/support.h"
#include "tests/unit/vm/qemu_options.h"

namespace tesk::vm {
namespace {

using Args = std::vector<std::string>;
using test_support::All;
using test_support::Devices;
using test_support::One;
using test_support::Options;
using test_support::OptionsOf;
using ::testing::HasSubstr;

// As root the guard executes the daemon; as a normal user unshare execs the
// guard inside the user namespace, once the ids are mapped. Caches and
// workspaces get their own cache modes.
TEST(VirtiofsDaemonTest, CommandLines) {
  config::Paths paths;
  paths.StartDir = "/home/u";
  VirtiofsSetup root{.Program = "/usr/lib/qemu/virtiofsd",
                     .Guard = "/usr/libexec/tesk/tesk-share-guard",
                     .UserNamespace = false,
                     .FileLimit = 20000};
  auto ws = DaemonCommand(paths, root, {"ws_1", "proj,a\\b", "/r/0.sock"});
  EXPECT_EQ(ws.Program, "/usr/libexec/tesk/tesk-share-guard");
  EXPECT_EQ(ws.Args,
            (Args{"/usr/lib/qemu/virtiofsd", "--fd=3", "-o", "source=/home/u/proj\\,a\\\\b", "-o",
                  "cache=none", "-o", "sandbox=namespace", "--rlimit-nofile=20000",
                  "--thread-pool-size=0", "-f"}));
  auto cache = DaemonCommand(paths, root, {"cargo_home", "/c/cargo", "/r/1.sock", true});
  EXPECT_EQ(cache.Args, (Args{"/usr/lib/qemu/virtiofsd", "--fd=3", "-o", "source=/c/cargo", "-o",
                              "cache=always", "-o", "sandbox=namespace", "--rlimit-nofile=20000",
                              "--thread-pool-size=0", "-f"}));

  VirtiofsSetup user = root;
  user.UserNamespace = true;
  auto inNs = DaemonCommand(paths, user, {"cargo_home", "/c/cargo", "/r/1.sock", true});
  EXPECT_EQ(inNs.Program, "unshare");
  Args want = {"--map-root-user", "--map-auto", "--", "/usr/libexec/tesk/tesk-share-guard"};
  want.insert(want.end(), cache.Args.begin(), cache.Args.end());
  EXPECT_EQ(inNs.Args, want);
}

// The guard is looked for in <prefix>/libexec/tesk for <prefix>/bin/tesk,
// then beside tesk; without it the error names where it was looked for.
TEST(VirtiofsDaemonTest, ShareGuardPlaces) {
  test::ScratchDir scratch("tesk-vfs");
  const std::string installed = scratch / "usr/libexec/tesk/tesk-share-guard";
  const std::string beside = scratch / "build/tesk-share-guard";
  ASSERT_TRUE(platform::MakeDirs(scratch / "usr/libexec/tesk", 0755));
  ASSERT_TRUE(platform::MakeDirs(scratch / "build", 0755));
  ASSERT_TRUE(platform::WriteFile(installed, "#!/bin/sh\n", 0755));
  ASSERT_TRUE(platform::WriteFile(beside, "#!/bin/sh\n", 0755));
  EXPECT_EQ(FindShareGuard(scratch / "usr/bin/tesk").value_or(""), installed);
  EXPECT_EQ(FindShareGuard(scratch / "build/tesk").value_or(""), beside);
  // Not executable: not taken.
  ASSERT_EQ(chmod(installed.c_str(), 0644), 0);
  auto r = FindShareGuard(scratch / "usr/bin/tesk");
  ASSERT_FALSE(r);
  EXPECT_THAT(
      r.error().Message,
      HasSubstr("tesk-share-guard, which starts each virtiofs daemon, was found neither in " +
                scratch / "usr/libexec/tesk"));
  EXPECT_THAT(r.error().Message, HasSubstr("reinstall tesk"));
}

TEST(VirtiofsDaemonTest, FileLimitIsTheHardLimitWithinTheKernels) {
  EXPECT_EQ(DaemonFileLimit(20000), 20000u);
  EXPECT_EQ(DaemonFileLimit(UINT64_MAX), 1048576u);
}

TEST(VirtiofsDaemonTest, SubordinateRanges) {
  struct Case {
    const char* file;
    bool want;
  };
  const Case cases[] = {
      {"dev:100000:65536\n", true},
      {"other:100000:65536\n1001:200000:65536\n", true},  // by uid
      {"other:100000:65536\n", false},
      {"dev:100000:0\n", false},
      {"dev:100000\n", false},
      {"dev:x:65536\n", false},
      {"developer:100000:65536\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(HasSubordinateRange(c.file, "dev", 1001), c.want);
  }
  EXPECT_FALSE(HasSubordinateRange(":100000:65536\n", "", 1001)) << "a user without a name";
}

// A missing virtiofsd is named with the way to get it.
TEST(VirtiofsDaemonTest, MissingDaemonProgram) {
  test::ScratchDir scratch("tesk-vfs");
  config::VMConfig vm;
  vm.Virtiofsd = scratch / "none";
  auto r = FindVirtiofs(vm);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message, HasSubstr(vm.Virtiofsd));
  EXPECT_THAT(r.error().Message, HasSubstr("apt install qemu-system-common"));
}

// What a normal user's daemons need, piece by piece: the first one missing
// is named with the way to get it.
TEST(VirtiofsDaemonTest, UserNamespacePieces) {
  test::ScratchDir scratch("tesk-vfs");
  const std::string bin = scratch / "bin";
  ASSERT_TRUE(platform::MakeDirs(bin));
  test::ScopedEnv path("PATH", bin);
  const std::string me = platform::UserName(platform::EffectiveUID());
  const std::string granted =
      (me.empty() ? std::to_string(platform::EffectiveUID()) : me) + ":100000:65536\n";
  const std::string subuid = scratch / "subuid", subgid = scratch / "subgid";
  auto program = [&](const std::string& name, const std::string& body) {
    ASSERT_TRUE(platform::WriteFile(bin + "/" + name, "#!/bin/sh\n" + body + "\n", 0755));
  };
  struct Step {
    const char* name;
    std::function<void()> add;  // what this step adds to the host
    const char* want;           // in the error; "" for success
  };
  const Step steps[] = {
      {"nothing", [] {},
       "newuidmap was not found on PATH; install it (Debian: apt install uidmap)"},
      {"newuidmap", [&] { program("newuidmap", "exit 0"); },
       "newgidmap was not found on PATH; install it (Debian: apt install uidmap)"},
      {"newgidmap", [&] { program("newgidmap", "exit 0"); },
       "unshare was not found on PATH; install util-linux"},
      {"unshare that fails",
       [&] {
         program("unshare", "echo 'unshare: unshare failed: Operation not permitted' >&2; exit 1");
         ASSERT_TRUE(platform::WriteFile(subuid, "other:1:2\n"));
         ASSERT_TRUE(platform::WriteFile(subgid, granted));
       },
       "has no subordinate ids in "},
      {"subordinate uids", [&] { ASSERT_TRUE(platform::WriteFile(subuid, granted)); },
       "a user namespace with the subordinate ids could not be made (unshare: unshare failed: "
       "Operation not permitted); user namespaces may be disabled"},
      {"unshare that works", [&] { program("unshare", "exit 0"); }, ""},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.add();
    auto r = UserNamespaceUsable(subuid, subgid);
    if (*s.want == '\0') {
      EXPECT_TRUE(r) << r.error().Message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().Message, HasSubstr(s.want));
    }
  }
  // The subordinate-id message names the file and the command to run.
  ASSERT_TRUE(platform::WriteFile(subgid, ""));
  auto r = UserNamespaceUsable(subuid, subgid);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message, HasSubstr("no subordinate ids in " + subgid));
  EXPECT_THAT(r.error().Message, HasSubstr("usermod --add-subuids"));
}

// Daemons started with a stand-in program: each gets a listening socket at
// fd 3, all are recorded, one that dies is reported, and ending them
// leaves none.
TEST(VirtiofsDaemonTest, StartRecordReportEnd) {
  test::ScratchDir scratch("tesk-vfs");
  config::Paths paths;
  paths.VirtiofsdFile = scratch / "virtiofsd.pids";
  paths.VirtiofsdLog = scratch / "virtiofsd.log";
  const std::string stub = scratch / "virtiofsd";
  ASSERT_TRUE(platform::WriteFile(
      stub, "#!/bin/sh\n[ -S /dev/fd/3 ] && echo \"socket $*\" >>\"$0.calls\"\nexec sleep 60\n",
      0755));
  VirtiofsSetup setup{.Program = stub, .UserNamespace = false, .FileLimit = 1024};
  std::vector<Mount> mounts;
  for (int i = 0; i < 3; ++i) {
    mounts.push_back(
        {"ws_" + std::to_string(i), scratch.path(), scratch / (std::to_string(i) + ".sock")});
  }
  ASSERT_TRUE(StartDaemons(paths, setup, mounts));
  auto record = platform::ReadFile(paths.VirtiofsdFile);
  ASSERT_TRUE(record);
  std::vector<pid_t> pids;
  for (std::string_view line : platform::SplitLines(*record)) {
    pids.push_back(std::stoi(std::string(line.substr(0, line.find(' ')))));
  }
  ASSERT_EQ(pids.size(), 3u);
  for (const Mount& m : mounts) {
    struct stat st;
    ASSERT_EQ(stat(m.Socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_TRUE(GoneDaemons(paths).empty());
  // Each stand-in sees its socket (the shell writes before it execs sleep).
  auto lines = [&] {
    auto calls = platform::ReadFile(stub + ".calls");
    return calls ? std::count(calls->begin(), calls->end(), '\n') : 0;
  };
  for (int i = 0; i < 300 && lines() < 3; ++i) usleep(10000);
  EXPECT_EQ(lines(), 3);

  ASSERT_EQ(kill(pids[1], SIGKILL), 0);
  for (int i = 0; i < 200 && GoneDaemons(paths).empty(); ++i) usleep(10000);
  EXPECT_EQ(GoneDaemons(paths), std::vector<std::string>{"ws_1"});

  EndDaemons(paths);
  EXPECT_FALSE(platform::Exists(paths.VirtiofsdFile));
  for (pid_t p : pids) EXPECT_FALSE(platform::ProcessRunning(p)) << p;
}

// A share added while the VM runs: its daemon joins the boot's in the
// record (so every end of the VM ends it too), and ending it alone leaves
// the boot's daemons running and recorded.
TEST(VirtiofsDaemonTest, AddedDaemonJoinsTheRecordAndEndsAlone) {
  test::ScratchDir scratch("tesk-vfs");
  config::Paths paths;
  paths.VirtiofsdFile = scratch / "virtiofsd.pids";
  paths.VirtiofsdLog = scratch / "virtiofsd.log";
  const std::string stub = scratch / "virtiofsd";
  ASSERT_TRUE(platform::WriteFile(stub, "#!/bin/sh\nexec sleep 60\n", 0755));
  VirtiofsSetup setup{.Program = stub, .UserNamespace = false, .FileLimit = 1024};
  ASSERT_TRUE(StartDaemons(paths, setup,
                           {{"cargo_home", scratch.path(), scratch / "0.sock", true},
                            {"ws_1", scratch.path(), scratch / "1.sock"}}));
  auto pids = [&] {
    std::map<std::string, pid_t> out;
    auto text = platform::ReadFile(paths.VirtiofsdFile).value_or("");
    for (std::string_view line : platform::SplitLines(text)) {
      out[std::string(line.substr(line.rfind(' ') + 1))] =
          std::stoi(std::string(line.substr(0, line.find(' '))));
    }
    return out;
  };
  const Mount added{"ws_2", scratch.path(), scratch / "hp0.sock"};
  ASSERT_TRUE(AddDaemon(paths, setup, added));
  auto before = pids();
  ASSERT_EQ(before.size(), 3u);
  struct stat st;
  ASSERT_EQ(stat(added.Socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EndDaemon(paths, "ws_2");
  auto after = pids();
  EXPECT_EQ(after.size(), 2u);
  EXPECT_FALSE(after.contains("ws_2"));
  EXPECT_FALSE(platform::ProcessRunning(before["ws_2"]));
  EXPECT_TRUE(platform::ProcessRunning(before["ws_1"]));
  EXPECT_TRUE(GoneDaemons(paths).empty());

  // Added again, then the whole VM's end takes it with the others.
  ASSERT_TRUE(AddDaemon(paths, setup, added));
  const pid_t again = pids()["ws_2"];
  EndDaemons(paths);
  EXPECT_FALSE(platform::Exists(paths.VirtiofsdFile));
  for (pid_t p : {before["cargo_home"], before["ws_1"], again}) {
    EXPECT_FALSE(platform::ProcessRunning(p)) << p;
  }
}

// A daemon that cannot be started ends the ones started before it.
TEST(VirtiofsDaemonTest, FailedStartLeavesNone) {
  test::ScratchDir scratch("tesk-vfs");
  config::Paths paths;
  paths.VirtiofsdFile = scratch / "virtiofsd.pids";
  paths.VirtiofsdLog = scratch / "virtiofsd.log";
  const std::string stub = scratch / "virtiofsd";
  ASSERT_TRUE(platform::WriteFile(stub, "#!/bin/sh\nexec sleep 60\n", 0755));
  VirtiofsSetup setup{.Program = stub, .UserNamespace = false, .FileLimit = 1024};
  // The second socket's directory does not exist.
  std::vector<Mount> mounts = {{"a", scratch.path(), scratch / "a.sock"},
                               {"b", scratch.path(), scratch / "no/b.sock"}};
  auto r = StartDaemons(paths, setup, mounts);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message, HasSubstr("share b"));
  EXPECT_FALSE(platform::Exists(paths.VirtiofsdFile));
  EXPECT_FALSE(platform::Exists(scratch / "a.sock"));
  // The first daemon was a child of this process: ended and reaped, so no
  // child is left at all.
  int status;
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// A daemon that ignores SIGTERM is given a second, polled every 20 ms,
// then killed and reaped.
TEST(VirtiofsDaemonTest, DaemonThatIgnoresTermIsKilledAfterASecond) {
  using namespace std::chrono_literals;
  test::ScratchDir scratch("tesk-vfs");
  config::Paths paths;
  paths.VirtiofsdFile = scratch / "virtiofsd.pids";
  paths.VirtiofsdLog = scratch / "virtiofsd.log";
  const std::string stub = scratch / "virtiofsd";
  // The ignored SIGTERM survives the exec.
  ASSERT_TRUE(platform::WriteFile(stub, "#!/bin/sh\ntrap '' TERM\nexec sleep 60\n", 0755));
  VirtiofsSetup setup{.Program = stub, .UserNamespace = false, .FileLimit = 1024};
  ASSERT_TRUE(StartDaemons(paths, setup, {{"a", scratch.path(), scratch / "a.sock"}}));
  auto record = platform::ReadFile(paths.VirtiofsdFile).value_or("");
  const pid_t pid = std::stoi(record.substr(0, record.find(' ')));
  // Once sleep runs, the shell has set its trap.
  auto comm = [&] {
    return platform::ReadFile("/proc/" + std::to_string(pid) + "/comm").value_or("");
  };
  for (int i = 0; i < 500 && comm() != "sleep\n"; ++i) usleep(10000);
  ASSERT_EQ(comm(), "sleep\n");

  test::FakeClock clock;
  EndDaemons(paths, clock);
  EXPECT_EQ(clock.Sleeps, std::vector<std::chrono::milliseconds>(50, 20ms));
  EXPECT_FALSE(platform::Exists(paths.VirtiofsdFile));
  // Killed (SIGTERM was ignored) and reaped: no zombie is left behind.
  EXPECT_FALSE(platform::Exists("/proc/" + std::to_string(pid)));
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace tesk::vm
