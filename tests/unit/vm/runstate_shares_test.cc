// Run state: the share and hot-plug records, and which VM takes shares.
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
#include "tests/unit/vm/runstate_fixture.h"

namespace tesk::vm {
namespace {

using namespace std::chrono_literals;
using test_support::kEndsOnTerm;
using test_support::RunStateTest;

TEST_F(RunStateTest, RunningVMHasShareMatchesWholeTags) {
  pid_t vm = SpawnFake(
      kEndsOnTerm,
      {"-pidfile", paths_.PIDFile, "-virtfs",
       "local,path=/home/u/a,mount_tag=ws_12345678,security_model=mapped-xattr,id=ws_12345678",
       "-fsdev", "local,id=fs1,path=/home/u/xmount_tag=ws_55555555,,b,security_model=mapped-xattr",
       "-device", "virtio-9p-pci,fsdev=fs1,mount_tag=ws_87654321,bus=pcib1", "-virtfs",
       "local,path=/c,mount_tag=t,,1,security_model=mapped-xattr,id=t,,1"});
  ASSERT_GT(vm, 0);
  Put(paths_.PIDFile, std::to_string(vm));
  struct Case {
    std::string tag;
    bool want;
  } cases[] = {
      {"ws_12345678", true},
      {"ws_87654321", true},
      {"ws_1234567", false},
      {"ws_99999999", false},
      {"ws_55555555", false},
      {"", false},
      // A tag with a comma is matched in its escaped form, and not by the
      // part before the comma.
      {"t,1", true},
      {"t", false},
      {"t,,1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(RunningVMHasShare(paths_, c.tag), c.want) << c.tag;

  // The same command line without the PID file is not the VM.
  pid_t other = SpawnFake(kEndsOnTerm, {"-virtfs", "local,path=/a,mount_tag=ws_12345678,id=x"});
  ASSERT_GT(other, 0);
  Put(paths_.PIDFile, std::to_string(other));
  EXPECT_FALSE(RunningVMHasShare(paths_, "ws_12345678"));
  ASSERT_TRUE(platform::Remove(paths_.PIDFile));
  EXPECT_FALSE(RunningVMHasShare(paths_, "ws_12345678"));
}

// The share that holds a directory is found by the identity its directory
// had at the boot: the nearest one up from the directory itself, none for a
// directory outside every share or inside one whose directory was replaced.
TEST_F(RunStateTest, EnclosingShareIsTheNearestRecordedDirectory) {
  const std::string w = root_ + "/w";
  for (const std::string& d : {w + "/a/b", w + "/a/n/x", root_ + "/o", root_ + "/r/sub"}) {
    ASSERT_TRUE(platform::MakeDirs(d));
  }
  auto share = [](const std::string& tag, const std::string& path) {
    auto st = platform::Stat(path);
    EXPECT_TRUE(st) << path;
    return SharedDirectory{.Tag = tag,
                           .HostPath = path,
                           .Device = static_cast<uint64_t>(st->st_dev),
                           .Inode = static_cast<uint64_t>(st->st_ino)};
  };
  SharedDirectory replaced = share("ws_r", root_ + "/r");
  replaced.Inode = 0;  // another directory stood there at the boot
  Put(paths_.SharesFile, EncodeShares({share("ws_w", w), share("ws_n", w + "/a/n"), replaced}));
  struct Case {
    std::string dir;
    std::string tag;  // "" for none
    std::string below;
  } cases[] = {
      {w, "ws_w", ""},
      {w + "/a/b", "ws_w", "a/b"},
      {w + "/a/b/", "ws_w", "a/b"},
      {w + "/a/n/x", "ws_n", "x"},
      {w + "/a/n", "ws_n", ""},
      {root_ + "/o", "", ""},
      {root_ + "/r/sub", "", ""},
      {"/", "", ""},
      {"w/a", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    auto found = FindEnclosingShare(paths_, c.dir);
    ASSERT_TRUE(found) << found.error().Message;
    if (c.tag.empty()) {
      EXPECT_FALSE(*found) << (*found)->Share.Tag;
      continue;
    }
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->Share.Tag, c.tag);
    EXPECT_EQ((*found)->Below, c.below);
  }
  // Without a record nothing is shared; a record that does not parse is an
  // error.
  ASSERT_TRUE(platform::Remove(paths_.SharesFile));
  EXPECT_FALSE(*FindEnclosingShare(paths_, w));
  Put(paths_.SharesFile, "not a record\n");
  EXPECT_FALSE(FindEnclosingShare(paths_, w));
}

// The share record keeps any tag and path whole: blanks, line breaks and
// backslashes are escaped so that every line has exactly four fields.
TEST(ShareRecordTest, RoundTripAndRejectedTexts) {
  const std::vector<SharedDirectory> shares = {
      {.Tag = "ws_0badf00d", .HostPath = "/home/u/repo", .Device = 2049, .Inode = 10961159},
      {.Tag = "my tag\\", .HostPath = "/a b/\nc\\sd  ", .Device = 0, .Inode = UINT64_MAX},
      {.Tag = "", .HostPath = "/caf\xC3\xA9", .Device = 1, .Inode = 2},
  };
  const std::string text = EncodeShares(shares);
  EXPECT_EQ(text.substr(0, text.find('\n') + 1), "2049 10961159 ws_0badf00d /home/u/repo\n");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  EXPECT_EQ(text.substr(text.rfind('\n', text.size() - 2) + 1), "1 2  /caf\xC3\xA9\n");
  auto back = DecodeShares(text);
  ASSERT_TRUE(back) << back.error().Message;
  EXPECT_EQ(*back, shares);
  EXPECT_TRUE(DecodeShares("")->empty());

  for (const char* bad : {"1 2 t /p", "1 2 t\n", "1 2 t /p x\n", "x 2 t /p\n", "1 -2 t /p\n",
                          "1 2 t /p\\\n", "1 2 t /p\\x\n", "18446744073709551616 2 t /p\n"}) {
    EXPECT_FALSE(DecodeShares(bad)) << bad;
  }
}

// The record of shares added while the VM runs: tags kept whole as in the
// share record, every malformed line refused.
TEST(HotplugRecordTest, RoundTripAndRejectedTexts) {
  const std::vector<HotpluggedShare> shares = {{.Port = 0, .Tag = "ws_0badf00d"},
                                               {.Port = 31, .Tag = "a b\\\nc"}};
  const std::string text = EncodeHotplugged(shares);
  EXPECT_EQ(text, "0 ws_0badf00d\n31 a\\sb\\\\\\nc\n");
  auto back = DecodeHotplugged(text);
  ASSERT_TRUE(back) << back.error().Message;
  EXPECT_EQ(*back, shares);
  EXPECT_TRUE(DecodeHotplugged("")->empty());
  for (const char* bad :
       {"0 t", "0\n", "0 \n", "x t\n", "-1 t\n", "0 t u\n", "0 t\\\n", "4294967296 t\n"}) {
    EXPECT_FALSE(DecodeHotplugged(bad)) << bad;
  }
}

// A share added to a running virtiofs VM counts as shared once recorded,
// with the identity of its directory: the replaced-directory check covers
// it as it does the boot's. The boot's records stay, and every end of the
// VM removes the new ones.
TEST_F(RunStateTest, AddedSharesAreSharedWithTheirIdentity) {
  const std::string qmp = "unix:" + paths_.QMPControlSocket + ",server=on,wait=off";
  pid_t vm = SpawnFake(
      kEndsOnTerm, {"-pidfile", paths_.PIDFile, "-fw_cfg", "name=opt/tesk/share,string=virtiofs",
                    "-qmp", qmp, "-device", "vhost-user-fs-pci,chardev=vfs0,tag=ws_aaaaaaaa"});
  ASSERT_GT(vm, 0);
  Put(paths_.PIDFile, std::to_string(vm));
  EXPECT_TRUE(RunningVMTakesShares(paths_));
  const std::string bootDir = root_ + "/boot", newDir = root_ + "/new";
  ASSERT_TRUE(platform::MakeDirs(bootDir));
  ASSERT_TRUE(platform::MakeDirs(newDir));
  auto identity = [](const std::string& tag, const std::string& path) {
    auto st = platform::Stat(path);
    return SharedDirectory{.Tag = tag,
                           .HostPath = path,
                           .Device = static_cast<uint64_t>(st->st_dev),
                           .Inode = static_cast<uint64_t>(st->st_ino)};
  };
  ASSERT_TRUE(RecordShares(paths_, {identity("ws_aaaaaaaa", bootDir)}));
  const workspace::Workspace ws{
      .HostPath = newDir, .Hash = "bbbbbbbb", .MountTag = "ws_bbbbbbbb", .GuestPath = "/w/b"};
  EXPECT_EQ(CheckWorkspaceShare(paths_, ws)->State, ShareState::kNotShared);
  EXPECT_FALSE(RunningVMShareKind(paths_, ws.MountTag));

  ASSERT_TRUE(
      RecordHotplugged(paths_, {.Port = 3, .Tag = ws.MountTag}, identity(ws.MountTag, newDir)));
  EXPECT_EQ(HotpluggedShares(paths_).value(),
            (std::vector<HotpluggedShare>{{.Port = 3, .Tag = ws.MountTag}}));
  EXPECT_EQ(RunningVMShareKind(paths_, ws.MountTag), ShareKind::kVirtiofs);
  EXPECT_EQ(CheckWorkspaceShare(paths_, ws)->State, ShareState::kShared);
  const workspace::Workspace boot{
      .HostPath = bootDir, .Hash = "aaaaaaaa", .MountTag = "ws_aaaaaaaa", .GuestPath = "/w/a"};
  EXPECT_EQ(CheckWorkspaceShare(paths_, boot)->State, ShareState::kShared);

  // Another directory put at the path.
  ASSERT_TRUE(platform::Rename(newDir, root_ + "/moved"));
  ASSERT_TRUE(platform::MakeDirs(newDir));
  EXPECT_EQ(CheckWorkspaceShare(paths_, ws)->State, ShareState::kReplaced);
  EXPECT_EQ(ReplacedWorkspaces(paths_).value(), std::vector<std::string>{newDir});

  cleanupStateFiles(paths_);
  EXPECT_FALSE(platform::Exists(paths_.HotplugFile));
  EXPECT_FALSE(platform::Exists(paths_.SharesFile));
}

// Only a VM booted with virtiofs and this state directory's control socket
// takes shares while it runs.
TEST_F(RunStateTest, WhichVMTakesShares) {
  const std::string vfs = "name=opt/tesk/share,string=virtiofs";
  const std::string qmp = "unix:" + paths_.QMPControlSocket + ",server=on,wait=off";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool want;
  } cases[] = {
      {"virtiofs with the socket", {"-fw_cfg", vfs, "-qmp", qmp}, true},
      {"9p", {"-virtfs", "local,path=/a,mount_tag=ws_1,id=ws_1"}, false},
      {"virtiofs without the socket", {"-fw_cfg", vfs}, false},
      {"another socket",
       {"-fw_cfg", vfs, "-qmp", "unix:/elsewhere.sock,server=on,wait=off"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-pidfile", paths_.PIDFile};
    args.insert(args.end(), c.args.begin(), c.args.end());
    pid_t vm = SpawnFake(kEndsOnTerm, args);
    ASSERT_GT(vm, 0);
    Put(paths_.PIDFile, std::to_string(vm));
    EXPECT_EQ(RunningVMTakesShares(paths_), c.want);
  }
  ASSERT_TRUE(platform::Remove(paths_.PIDFile));
  EXPECT_FALSE(RunningVMTakesShares(paths_));
}

}  // namespace
}  // namespace tesk::vm
