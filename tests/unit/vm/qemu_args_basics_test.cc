// The QEMU vector without shares: the machine, the accelerator, the keys and the
// settings passed on.
#include "internal/vm/pause.h"
#include "internal/vm/pci_layout.h"
#include "internal/vm/qemu_args.h"
#include "internal/vm/qmp.h"
#include "internal/vm/runstate.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "internal/config/paths.h"
#include "internal/platform/dirs.h"
#include "internal/platform/path.h"
#include "internal/platform/process.h"
#include "internal/platform/strings.h"
#include "internal/platform/system.h"
#include "tests/unit/support.h"
#include "tests/unit/vm/qemu_args_fixture.h"
#include "tests/unit/vm/qemu_options.h"
#include "tests/unit/vm/stub_dir.h"

namespace tesk::vm {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;
using test_support::All;
using test_support::Devices;
using test_support::One;
using test_support::Options;
using test_support::OptionsOf;
using test_support::QEMUArgsTest;
using test_support::StubDir;

// The one test of the whole vector, in its order: QEMU gives the devices
// without an address (the disk, the network card, then the balloon and the
// shares on the root bus) the root bus's slots in the order of the command
// line, so the order fixes where the guest finds them. Every other test
// reads the options it is about from the option map.
TEST_F(QEMUArgsTest, QEMUArgsWithoutMounts) {
  EXPECT_EQ(buildQEMUArgs(paths_, Cfg("8G", 4), 2223, {}),
            (Args{"-machine",
                  "q35",
                  "-accel",
                  "kvm",
                  "-cpu",
                  "host",
                  "-m",
                  "8G",
                  "-smp",
                  "4",
                  "-display",
                  "none",
                  "-daemonize",
                  "-pidfile",
                  "/s/vm.pid",
                  "-drive",
                  "file=/s/tesk-dev.qcow2,if=virtio,format=qcow2",
                  "-netdev",
                  "user,id=n0,hostfwd=tcp:127.0.0.1:2223-:22",
                  "-device",
                  "virtio-net-pci,netdev=n0",
                  "-serial",
                  "file:/s/serial.log",
                  "-qmp",
                  "unix:/r/ab-qmp.sock,server=on,wait=off"}));
}

TEST_F(QEMUArgsTest, QEMUArgsUnderTCG) {
  config::Config cfg = Cfg("8G", 4);
  Options kvm = OptionsOf(buildQEMUArgs(paths_, cfg, 2223, Mounts(2)));
  cfg.VM.Accel = "tcg";
  Options tcg = OptionsOf(buildQEMUArgs(paths_, cfg, 2223, Mounts(2)));
  // Only the accelerator and the CPU model change.
  EXPECT_EQ(One(kvm, "-accel"), "kvm");
  EXPECT_EQ(One(kvm, "-cpu"), "host");
  Options want = kvm;
  want["-accel"] = {"tcg"};
  want["-cpu"] = {"max"};
  EXPECT_EQ(tcg, want);
}

// vm.login = "key" adds the firmware config entry with the public key, after
// everything else (many shares behind bridges included); "password" adds
// nothing. A comma in the path is doubled, as in every option value.
// Both keys go by file: the private host key is never text on QEMU's
// command line, which every account can read.
TEST_F(QEMUArgsTest, QEMUArgsHandTheKeysToTheGuest) {
  paths_.LoginKeyPub = "/d/login-key/authorized_keys";
  paths_.HostKey = "/d/host-key/ssh_host_ed25519_key";
  for (int shares : {0, 2, 60}) {
    SCOPED_TRACE(shares);
    config::Config cfg = Cfg("8G", 4);
    Args password = buildQEMUArgs(paths_, cfg, 2223, Mounts(shares));
    cfg.VM.Login = "key";
    Args key = buildQEMUArgs(paths_, cfg, 2223, Mounts(shares));
    Args want = password;
    want.insert(want.end(),
                {"-fw_cfg", "name=opt/tesk/ssh_host_key,file=/d/host-key/ssh_host_ed25519_key",
                 "-fw_cfg", "name=opt/tesk/authorized_keys,file=/d/login-key/authorized_keys"});
    EXPECT_EQ(key, want);
    for (const auto& a : password) EXPECT_EQ(a.find("fw_cfg"), std::string::npos) << a;
  }
  paths_.LoginKeyPub = "/d,e/authorized_keys";
  paths_.HostKey = "/h,k/ssh_host_ed25519_key";
  config::Config cfg = Cfg("8G", 4);
  cfg.VM.Login = "key";
  EXPECT_EQ(All(OptionsOf(buildQEMUArgs(paths_, cfg, 2223, {})), "-fw_cfg"),
            (Args{"name=opt/tesk/ssh_host_key,file=/h,,k/ssh_host_ed25519_key",
                  "name=opt/tesk/authorized_keys,file=/d,,e/authorized_keys"}));
}

TEST_F(QEMUArgsTest, QEMUArgsPassSettingsUnchecked) {
  Options o = OptionsOf(buildQEMUArgs(paths_, Cfg("lots", -3), 2222, {}));
  EXPECT_EQ(One(o, "-m"), "lots");
  EXPECT_EQ(One(o, "-smp"), "-3");
  EXPECT_EQ(One(o, "-netdev"), "user,id=n0,hostfwd=tcp:127.0.0.1:2222-:22");
}

}  // namespace
}  // namespace tesk::vm
