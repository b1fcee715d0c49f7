// A share added to a running VM over QMP: recorded, refused, or without a
// port left.
#include "internal/vm/qmp.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/config/config.h"
#include "internal/platform/dirs.h"
#include "internal/platform/files.h"
#include "internal/platform/process.h"
#include "internal/platform/system.h"
#include "internal/vm/hotplug.h"
#include "internal/vm/pause.h"
#include "internal/vm/pci_layout.h"
#include "internal/vm/runstate.h"
#include "internal/vm/virtiofs.h"
#include "tests/unit/fake_clock.h"
#include "tests/unit/support.h"
#include "tests/unit/vm/qmp_stand_in.h"

namespace tesk::vm {
namespace {

using namespace std::chrono_literals;
using test_support::kReturn;
using test_support::PacedClock;
using test_support::StandIn;
using ::testing::HasSubstr;

// AddWorkspaceShare on a stand-in VM (a process whose command line names
// the PID file, virtiofs and the control socket, as QEMU's does), with a
// stand-in virtiofsd and QMP socket. As root only: a normal user's daemons
// need the system's subordinate ids.
class AddShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (platform::EffectiveUID() != 0) GTEST_SKIP() << "needs root (no user namespace)";
    ASSERT_EQ(::chmod(runtime_.c_str(), 0700), 0);
    paths_ = test::PathsUnder(home_);
    ASSERT_TRUE(paths_.EnsureDirs());
    ASSERT_TRUE(platform::MakeDirs(dir_));
    ASSERT_TRUE(platform::WriteFile(stub_, "#!/bin/sh\nwhile :; do sleep 1; done\n", 0755));
    cfg_.VM.Virtiofsd = stub_;
  }
  void TearDown() override {
    if (vm_ > 0) ::kill(vm_, SIGKILL);
    EndDaemons(paths_);
  }
  // The stand-in VM, its control socket at `qmp`.
  void StartVM(const std::string& qmp) {
    paths_.QMPControlSocket = qmp;
    auto pid = platform::SpawnDetached(
        {.Program = "sh",
         .Args = {"-c", "while :; do sleep 1; done", "fake-qemu", "-pidfile", paths_.PIDFile,
                  "-fw_cfg", "name=opt/tesk/share,string=virtiofs", "-qmp",
                  "unix:" + qmp + ",server=on,wait=off"},
         .In = platform::Stream::Null(),
         .Out = platform::Stream::Null(),
         .Err = platform::Stream::Null()});
    ASSERT_TRUE(pid);
    vm_ = *pid;
    ASSERT_TRUE(platform::WriteFile(paths_.PIDFile, std::to_string(vm_)));
    for (int i = 0; i < 500 && !RunningVMTakesShares(paths_); ++i) usleep(10000);
    ASSERT_TRUE(RunningVMTakesShares(paths_));
    ASSERT_TRUE(RecordShares(paths_, {}));
  }
  std::string DaemonRecord() const { return platform::ReadFile(paths_.VirtiofsdFile).value_or(""); }
  // The stand-in daemons still running.
  // The count of daemons, looked at until it is `want` (up to 2 s): a
  // daemon's command line reads empty while it executes its program.
  int Daemons(int want) {
    int n = countDaemons();
    for (int i = 0; i < 100 && n != want; ++i) {
      ::usleep(20000);
      n = countDaemons();
    }
    return n;
  }
  int countDaemons() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = std::stoi(name);
      auto args = platform::ProcessCmdline(pid);
      if (args && args->size() > 1 && (*args)[1] == stub_ && platform::ProcessRunning(pid)) ++n;
    }
    return n;
  }

  test::ScratchDir scratch_{"tesk-add"};
  std::string home_ = scratch_ / "home";
  std::string runtime_ = scratch_.path();
  test::ScopedEnv runtimeEnv_{"XDG_RUNTIME_DIR", runtime_};
  std::string dir_ = scratch_ / "project";
  std::string stub_ = scratch_ / "virtiofsd";
  config::Paths paths_;
  config::Config cfg_;
  pid_t vm_ = -1;
  workspace::Workspace ws_{.HostPath = dir_,
                           .Hash = "0badf00d",
                           .MountTag = "ws_0badf00d",
                           .GuestPath = "/workspace/0badf00d"};
};

// Added: the device on the first free port, the records with the
// directory's identity, the daemon running; asked again, nothing more.
TEST_F(AddShareTest, AddedAndRecorded) {
  StandIn qemu({.answers = {{kReturn}, {kReturn}, {kReturn}}});
  StartVM(qemu.socket());
  ASSERT_TRUE(platform::WriteFile(paths_.HotplugFile, "0 ws_other\n"));
  PacedClock pc;
  auto r = AddWorkspaceShare(paths_, cfg_, ws_, pc.clock);
  ASSERT_TRUE(r) << r.error().Message;
  auto requests = qemu.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_THAT(requests[2], HasSubstr(R"("bus":"tesk_hp1")"));
  EXPECT_EQ(platform::ReadFile(paths_.HotplugFile).value_or(""), "0 ws_other\n1 ws_0badf00d\n");
  EXPECT_EQ(CheckWorkspaceShare(paths_, ws_)->State, ShareState::kShared);
  EXPECT_THAT(DaemonRecord(), HasSubstr(" ws_0badf00d\n"));
  EXPECT_TRUE(GoneDaemons(paths_).empty());
  EXPECT_EQ(Daemons(1), 1);
  // The daemon's socket is gone once QEMU holds its connection.
  EXPECT_FALSE(platform::Exists(runtime_ + "/tesk/" + paths_.StateTag() + "-hp1.sock"));

  const std::string record = DaemonRecord();
  ASSERT_TRUE(AddWorkspaceShare(paths_, cfg_, ws_, pc.clock));
  EXPECT_EQ(DaemonRecord(), record);
  EXPECT_EQ(Daemons(1), 1);
}

// QEMU refuses the device: the daemon ends, the records stay as they were,
// and QEMU was asked to drop the character device.
TEST_F(AddShareTest, RefusedDeviceLeavesNothing) {
  StandIn qemu({.answers = {{kReturn},
                            {kReturn},
                            {R"({"error": {"class": "GenericError", "desc": "no slot"}})"
                             "\r\n"},
                            {kReturn}}});
  StartVM(qemu.socket());
  PacedClock pc;
  auto r = AddWorkspaceShare(paths_, cfg_, ws_, pc.clock);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message, HasSubstr("failed to share directory " + dir_));
  EXPECT_THAT(r.error().Message, HasSubstr("no slot"));
  auto requests = qemu.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_THAT(requests[3], HasSubstr("chardev-remove"));
  EXPECT_EQ(DaemonRecord(), "");
  EXPECT_FALSE(platform::Exists(paths_.HotplugFile));
  EXPECT_EQ(CheckWorkspaceShare(paths_, ws_)->State, ShareState::kNotShared);
  EXPECT_FALSE(platform::Exists(runtime_ + "/tesk/" + paths_.StateTag() + "-hp0.sock"));
  EXPECT_EQ(Daemons(0), 0);
}

// Every port taken: the reason and the way out, and no daemon started.
TEST_F(AddShareTest, NoPortLeft) {
  StandIn qemu({});
  StartVM(qemu.socket());
  std::string full;
  for (int port = 0; port < kHotplugPorts; ++port) full += fmt::format("{} ws_{}\n", port, port);
  ASSERT_TRUE(platform::WriteFile(paths_.HotplugFile, full));
  PacedClock pc;
  auto r = AddWorkspaceShare(paths_, cfg_, ws_, pc.clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message,
            "Directory " + dir_ +
                " cannot be shared with the running VM: all 32 of its ports for directories added "
                "while it runs are taken; run 'tesk stop' then 'tesk start' to share it (a boot "
                "shares every registered directory)");
  EXPECT_EQ(DaemonRecord(), "");
  EXPECT_EQ(Daemons(0), 0);
}

}  // namespace
}  // namespace tesk::vm
